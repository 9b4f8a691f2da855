// The home door's servers: the answer to one request on either road (TCP
// from a browser, or a "brannoc/home/1" stream of a peer the node has
// admitted), the routing that decides it, and the HTTP/1.1 connections
// that carry them.
//
// Every answer passes `answer`, which sets "cache-control: no-store" and
// "x-content-type-options: nosniff" over whatever the routing gave. The
// routing keeps no state between requests; a visitor's standing is worked
// out anew for every request.
//
// Thread-safety: a Door is shared read-only by every connection; the
// Home's names and pairing guard their own changing parts. One task per
// connection, requests answered one after another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <variant>

#include "base/http_body_time.h"
#include "home/door.h"
#include "host/door/http.h"
#include "identity/caller.h"

namespace qiv_p2p_host::door {

struct Limits {
  // One request head, from the moment the connection waits for it (an
  // idle kept-alive connection is closed after as long).
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
  // Each write of an answer, and each read of a request body.
  std::chrono::steady_clock::duration io = std::chrono::seconds(30);
  // A request body as a whole.
  qiv_p2p_base::http::BodyTime body;
  // A passed-through program: the connect and its answer's head.
  std::chrono::steady_clock::duration program = std::chrono::seconds(60);
};

struct Door {
  std::shared_ptr<qiv_home::door::Home> home;
  // Where file look-ups run, off the connections' own threads.
  boost::asio::any_io_executor blocking;
  Limits limits;
};

// Who sent a request: a TCP peer, or a peer of the node with its checked
// caller line.
using Visitor = std::variant<boost::asio::ip::tcp::endpoint, std::shared_ptr<const qiv_identity::caller::Caller>>;

// The routing's answer with the door's two common fields set.
Task<Response> answer(const Door& door, Request& request, const Visitor& visitor);

// What one request gets; never fails.
Task<Response> route(const Door& door, Request& request, const Visitor& visitor);

}  // namespace qiv_p2p_host::door
