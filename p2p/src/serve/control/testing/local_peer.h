// Test helper: another device in the test's own process, beside a
// `LocalService`: a bare endpoint (answer/testing/raw_peer.h) offering the
// protocols a test names. Given a handler, it hands every connection it
// accepts to it, each on a strand of its own of the service's context;
// without one, the test dials from it or accepts on it itself. Closed
// (waiting at most 3 s for its connections) when it goes; make and drop it
// on the test's thread, never on the service's context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/answer/testing/raw_peer.h"
#include "serve/control/testing/local_service.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve::testing {

class LocalPeer {
 public:
  LocalPeer(LocalService& node, std::vector<std::string> protocols) : node_(node) {
    auto bound = node.run(bind_raw_peer(std::move(protocols)));
    if (!bound) {
      ADD_FAILURE() << "bind: " << bound.error().to_string();
      return;
    }
    endpoint_ = std::move(*bound);
  }
  // `handler(connection)` gives the Task<void> that answers one connection.
  template <class Handler>
  LocalPeer(LocalService& node, std::vector<std::string> protocols, Handler handler)
      : LocalPeer(node, std::move(protocols)) {
    if (!endpoint_) return;
    boost::asio::co_spawn(boost::asio::make_strand(node.io()), serve(*endpoint_, std::move(handler)),
                          boost::asio::detached);
  }
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;
  ~LocalPeer() {
    if (!endpoint_) return;
    node_.run([](varrow::endpoint::Endpoint e) -> Task<void> {
      auto closed = co_await support::async::timeout(std::chrono::seconds(3), e.close());
      (void)closed;
    }(*endpoint_));
  }

  // Whether the endpoint was bound (a failed bind has failed the test).
  bool bound() const { return endpoint_.has_value(); }
  // REQUIRES: bound().
  const varrow::endpoint::Endpoint& endpoint() const { return *endpoint_; }

 private:
  template <class Handler>
  static Task<void> serve(varrow::endpoint::Endpoint endpoint, Handler handler) {
    auto executor = co_await boost::asio::this_coro::executor;
    while (true) {
      auto incoming = co_await endpoint.accept().wait();
      if (!incoming) co_return;
      auto connection = co_await std::move(*incoming).wait();
      if (!connection) continue;
      boost::asio::co_spawn(boost::asio::make_strand(executor), handler(std::move(*connection)),
                            boost::asio::detached);
    }
  }

  LocalService& node_;
  std::optional<varrow::endpoint::Endpoint> endpoint_;
};

}  // namespace qiv_p2p::serve::testing
