// A small relay server for tests, a stand-in for a real relay service:
// listens on 127.0.0.1 (plain TCP, URL "http://127.0.0.1:PORT/", or with
// TLS under a certificate of a test certificate authority, URL
// "https://127.0.0.1:PORT/"), speaks the relay protocol of FORMAT.md,
// checks each client's signed challenge against its own relay name (a login
// signed for another relay is refused), may ask an access service whether
// to let a client in, and forwards datagram frames between the
// authenticated clients by endpoint id. When a client leaves, every client
// that sent it datagrams is told that it is gone. Plain HTTP requests get
// the answers of http_answers.h.
//
// It runs on a thread and io_context of its own; its controls may be
// called from any thread. `bin/test-relay` runs one as a program.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "varrow/addr/relay_url.h"
#include "varrow/key.h"
#include "varrow/socket/transports/relay/frames.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

namespace varrow::socket::transports::relay::testing {

class TestRelayServer {
 public:
  struct Options {
    // A refusal reason for a client, or none to admit it.
    std::function<std::optional<std::string>(const EndpointId&, const std::optional<std::string>& token)> admit;
    // TLS with a certificate of a fresh test CA (`ca_pem()` gives its root).
    bool tls = false;
    // TLS with this certificate instead (the caller's CA; `ca_pem()` empty).
    std::optional<IssuedCertificate> certificate;
    // An access service asked about every login that `admit` let pass.
    std::optional<RelayUrl> access;
    // The relay names logins may be signed for; none: the server's URL's.
    std::vector<std::string> names;
    // Where to listen: an IP address and a port (0: any free one).
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    // How long each step before the login may take (the TLS handshake, the
    // upgrade request's head, the login itself); a connection that overruns
    // one is closed, so that idle or half-open ones cannot pile up.
    std::chrono::milliseconds tls_limit{10'000}, head_limit{10'000}, login_limit{10'000};
    // How many destinations of one client are remembered, to tell it when
    // they leave.
    std::size_t max_destinations = 1024;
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
  std::size_t open_connections() const;   // logged in or not
  // The destinations remembered for the connected client `id`.
  std::size_t destinations_of(const EndpointId& id) const;
  std::size_t accepted() const { return accepted_; }  // connections ever accepted
  std::size_t pings() const { return pings_; }        // pings received
  std::size_t refused() const { return refused_; }    // logins refused
  std::size_t timed_out() const { return timed_out_; }  // closed for overrunning a step
  bool is_connected(const EndpointId& id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::optional<RelayUrl> url_;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
  std::atomic<bool> answer_pings_{true};
  std::atomic<bool> hold_on_close_{false};
  std::atomic<std::size_t> accepted_{0}, pings_{0}, refused_{0}, timed_out_{0};
  std::thread thread_;
};

}  // namespace varrow::socket::transports::relay::testing
