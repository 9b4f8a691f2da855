// Test helper of the control tests: one `Service` in the test's own process,
// over a real endpoint bound in a network namespace of the test's own (only
// `lo` up), with a fresh data folder, on an io_context served by two
// threads as the node's runtime is. Handlers and sessions run against it
// through `run`, which waits for a coroutine on a strand of that context.
//
// One LocalService at a time per process (it sets QIV_P2P_HOME). The
// namespace is the node fixture's (enter_own_network), entered by the first
// one and kept for the process; make it on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "base/testing/env_guard.h"
#include "base/testing/temp_home.h"
#include "serve/endpoint_setup.h"
#include "serve/service.h"
#include "serve/testing/nodes.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve::testing {

class LocalService {
 public:
  explicit LocalService(std::string name = "here") {
    env_.set("QIV_P2P_NAME", name);
    env_.unset("QIV_P2P_RELAY");
    env_.unset("QIV_P2P_RELAY_CA");
    env_.unset("QIV_P2P_RELAY_ONLY");
    std::string outside = enter_own_network();
    if (!outside.empty()) {
      ADD_FAILURE() << "can't make a network namespace of the test's own: " << outside;
      return;
    }
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto bound = run(bind_endpoint(0));
    if (!bound) {
      ADD_FAILURE() << "bind: " << bound.error().to_string();
      return;
    }
    node_ = std::make_shared<Service>(std::move(*bound), io_.get_executor());
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  ~LocalService() {
    if (node_) {
      auto endpoint = node_->endpoint;
      run([](varrow::endpoint::Endpoint e) -> Task<bool> {
        auto closed = co_await support::async::timeout(std::chrono::seconds(3), e.close());
        co_return closed.has_value();
      }(std::move(endpoint)));
    }
    node_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  const std::shared_ptr<Service>& node() const { return node_; }
  Service& operator*() const { return *node_; }
  Service* operator->() const { return node_.get(); }
  const qiv_p2p_base::testing::TempHome& home() const { return home_; }
  boost::asio::io_context& io() { return io_; }

  // Runs `task` on a strand of the service's context and waits for it.
  template <class T>
  T run(Task<T> task) {
    std::promise<std::optional<T>> out;
    auto done = out.get_future();
    auto boxed = [](Task<T> t) -> Task<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(t));
    };
    boost::asio::co_spawn(boost::asio::make_strand(io_), boxed(std::move(task)),
                          [&out](std::exception_ptr e, std::optional<T> value) {
                            if (e) {
                              out.set_exception(e);
                            } else {
                              out.set_value(std::move(value));
                            }
                          });
    return std::move(*done.get());
  }
  void run(Task<void> task) {
    std::promise<void> out;
    auto done = out.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                          [&out](std::exception_ptr e) {
                            if (e) {
                              out.set_exception(e);
                            } else {
                              out.set_value();
                            }
                          });
    done.get();
  }

 private:
  qiv_p2p_base::testing::TempHome home_;
  qiv_p2p_base::testing::EnvGuard env_;
  boost::asio::io_context io_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<Service> node_;
};

}  // namespace qiv_p2p::serve::testing
