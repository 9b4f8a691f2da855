// What the connection layer's coroutine tests share: runners that drive one
// test coroutine on a fresh io_context under a wall-clock bound, and a pair
// of fresh keys with their TLS configurations. Test-only; each runner owns
// its io_context for the length of the call and runs it on the calling
// thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varrow/key.h"
#include "varrow/tls/tls_config.h"

namespace varrow::testing {

inline constexpr std::chrono::seconds kDefaultLimit{20};

// Runs body(executor) until it ends; a body still running after `limit`
// fails the test. An exception the body throws is rethrown here.
template <class F>
void run(F body, std::chrono::seconds limit = kDefaultLimit) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "test timed out";
}

// The same on a strand, for code that must run on one. Once the body has
// ended, what its end set going (cancelled waits) still runs before the
// context goes away.
template <class F>
void run_on_strand(F body, std::chrono::seconds limit = kDefaultLimit) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  bool done = false;
  boost::asio::co_spawn(strand, body(boost::asio::any_io_executor(strand)), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  io.restart();
  io.poll();
  ASSERT_TRUE(done) << "test timed out";
}

// A client and a server key, each with its TLS configuration; the configs
// offer "test/1" unless told otherwise.
struct Keys {
  SecretKey client = SecretKey::generate();
  SecretKey server = SecretKey::generate();
  std::shared_ptr<const tls::TlsConfig> ctls =
      tls::TlsConfig::create(client, 8, tls::CryptoProvider::default_provider());
  std::shared_ptr<const tls::TlsConfig> stls =
      tls::TlsConfig::create(server, 8, tls::CryptoProvider::default_provider());
  // No default arguments: g++ 12 cannot evaluate a braced default inside a coroutine.
  tls::ClientConfig client_config() const { return client_config(std::vector<std::string>{"test/1"}); }
  tls::ServerConfig server_config() const { return server_config(std::vector<std::string>{"test/1"}); }
  tls::ClientConfig client_config(std::vector<std::string> alpn) const {
    auto c = ctls->make_client_config().value();
    c.alpn_protocols = std::move(alpn);
    return c;
  }
  tls::ServerConfig server_config(std::vector<std::string> alpn) const {
    auto s = stls->make_server_config().value();
    s.alpn_protocols = std::move(alpn);
    return s;
  }
};

}  // namespace varrow::testing
