// Test helper: a bare endpoint of the connection layer on loopback, offering
// only the protocols a test names, to play the other device of one exchange
// with a `LocalService` (control/testing/local_service.h); and the device
// records and addresses that let the two find each other on 127.0.0.1.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/devices.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/endpoint/e2e/fixture.h"
#include "varrow/endpoint/endpoint.h"

namespace qiv_p2p::serve::testing {

// The runtime of a test's bare peers when no `LocalService` holds them (the
// node is a real process): one thread of its own.
class PeerRuntime {
 public:
  PeerRuntime() : thread_([this] { io_.run(); }) {}
  ~PeerRuntime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  PeerRuntime(const PeerRuntime&) = delete;
  PeerRuntime& operator=(const PeerRuntime&) = delete;

  // Runs one step to its end. Every step has bounds of its own; one that
  // still does not end is a fault of the test, not a wait. (Results of the
  // connection layer have no empty state: each comes boxed.)
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto boxed = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto done = boost::asio::co_spawn(boost::asio::make_strand(io_), boxed(std::move(task)), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(200)) != std::future_status::ready) {
      std::fprintf(stderr, "a bare peer's step did not end within 200 s\n");
      std::abort();
    }
    return *done.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
};

inline boost::asio::awaitable<support::Result<varrow::endpoint::Endpoint>> bind_raw_peer(
    std::vector<std::string> alpns, std::optional<varrow::SecretKey> key = std::nullopt) {
  varrow::endpoint::e2e::EndpointOptions options;
  options.alpns = std::move(alpns);
  options.key = std::move(key);
  // Two seconds without a packet can pass on a machine running the whole
  // suite at once; the node's own endpoints wait far longer.
  options.idle_timeout = std::chrono::seconds(10);
  co_return co_await varrow::endpoint::e2e::bind_endpoint(std::move(options));
}

// The endpoint's id with 127.0.0.1 on each port it bound (the wildcard
// addresses a node binds are not dialable as they are).
inline varrow::EndpointAddr loopback_addr(const varrow::endpoint::Endpoint& endpoint) {
  varrow::EndpointAddr addr(endpoint.id());
  for (const auto& socket : endpoint.bound_sockets()) {
    if (socket.ip().is_v4())
      addr.addrs.insert(
          varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, socket.port())));
  }
  return addr;
}

inline qiv_p2p_base::store::Device device_record(const varrow::endpoint::Endpoint& endpoint,
                                                 std::string name) {
  qiv_p2p_base::store::Device device;
  device.id = endpoint.id().to_string();
  device.name = std::move(name);
  device.kind = "laptop";
  device.addr = loopback_addr(endpoint);
  device.added = 1;
  return device;
}

}  // namespace qiv_p2p::serve::testing
