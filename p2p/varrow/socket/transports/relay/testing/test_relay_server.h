// A small relay server for tests: listens on 127.0.0.1 (plain TCP, URL
// "http://127.0.0.1:PORT/", or with `tls` TLS under a fresh self-signed
// certificate for 127.0.0.1, URL "https://127.0.0.1:PORT/"), speaks the relay protocol of FORMAT.md, checks
// each client's signed challenge, and forwards datagram frames between the
// authenticated clients by endpoint id. When a client leaves, every client
// that sent it datagrams is told that it is gone.
//
// It runs on a thread and io_context of its own; its controls may be
// called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "varrow/addr/relay_url.h"
#include "varrow/key.h"
#include "varrow/socket/transports/relay/frames.h"

namespace varrow::socket::transports::relay::testing {

class TestRelayServer {
 public:
  struct Options {
    // A refusal reason for a client, or none to admit it.
    std::function<std::optional<std::string>(const EndpointId&, const std::optional<std::string>& token)> admit;
    bool tls = false;
  };
  TestRelayServer();
  explicit TestRelayServer(Options o);
  ~TestRelayServer();
  TestRelayServer(const TestRelayServer&) = delete;
  TestRelayServer& operator=(const TestRelayServer&) = delete;

  const RelayUrl& url() const { return *url_; }
  std::uint16_t port() const { return port_; }
  // The certificate clients must trust (PEM); empty without TLS.
  const std::string& ca_pem() const { return ca_pem_; }

  // Closes every client connection (the listener stays).
  void drop_all();
  // Whether pings are answered (they are by default).
  void set_answer_pings(bool yes) { answer_pings_ = yes; }
  // Stops reading from clients (their sends then back up) when false.
  void set_reading(bool yes);
  // When true, a client that closes its sending direction gets no answer:
  // the server keeps its end open (a TLS close then waits for its bound).
  void set_hold_on_close(bool yes) { hold_on_close_ = yes; }
  // Sends `f` to the connected client `to`; false when it is not connected.
  bool send_to(const EndpointId& to, const Frame& f);

  std::size_t clients() const;            // authenticated and connected
  std::size_t accepted() const { return accepted_; }  // connections ever accepted
  std::size_t pings() const { return pings_; }        // pings received
  bool is_connected(const EndpointId& id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::optional<RelayUrl> url_;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
  std::atomic<bool> answer_pings_{true};
  std::atomic<bool> hold_on_close_{false};
  std::atomic<std::size_t> accepted_{0}, pings_{0};
  std::thread thread_;
};

}  // namespace varrow::socket::transports::relay::testing
