// The giver page's server: plain HTTP/1.1 on a listening socket handed to
// it, one answer per connection, every route under the Gift's path.
//
// Each request is told on the event channel as "{ip} {status} {what}". A
// connection that fails is reported on standard error and ends alone; the
// server and the other connections go on. Stopping the awaiting task (abort
// or cancellation) closes the listener and ends every connection it started.
//
// Thread-safety: run `serve` as a task of its own (it starts one strand per
// connection); the Gift is read-only and may be shared freely.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/give.h"
#include "support/async/channel.h"

namespace qiv_p2p_base::give {

// Bounds on one connection's waits, so that a silent or stalled client only
// ever holds its own connection, and that for a while.
struct ServeLimits {
  std::chrono::steady_clock::duration head = std::chrono::seconds(20);   // the request head
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);  // each piece of the answer
  std::chrono::steady_clock::duration event = std::chrono::seconds(10);  // room for the event
};

// Serves for ever (until stopped); an accept error is skipped.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener,
                                   std::shared_ptr<const Gift> gift,
                                   support::async::Sender<std::string> events,
                                   ServeLimits limits = {});

}  // namespace qiv_p2p_base::give
