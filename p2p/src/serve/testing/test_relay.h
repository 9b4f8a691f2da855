// Test fixture: the test relay (`bin/test-relay`, beside the qiv-p2p the
// node tests run) as a process of its own, a stand-in for a relay service,
// started by the connection layer's launcher (relay/testing/relay_process.h):
// TLS under a test certificate authority made for it (`ca_file()` is what
// nodes trust through QIV_P2P_RELAY_CA), optionally asking a node's relay
// access service about every login.
//
// Start it inside the test's network namespace (NodesTest's SetUp enters
// it), so that it listens there. Belongs to the test's main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "varrow/socket/transports/relay/testing/relay_process.h"

namespace qiv_p2p::serve::testing {

class TestRelay {
 public:
  struct Options {
    // The port of a node's relay access service on 127.0.0.1 to ask.
    std::optional<std::uint16_t> access_port;
    // Also answer the network report as a real relay does: QUIC address
    // discovery on UDP 7842 and the captive portal check on TCP 80.
    bool report_answers = false;
  };
  // Makes the CA and starts the relay; check `url()` (empty when it did not
  // start, with the reason in `failure()`).
  explicit TestRelay(Options options);
  TestRelay() : TestRelay(Options{}) {}
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;
  ~TestRelay() = default;  // stops the relay and removes its folder

  // "https://127.0.0.1:PORT/"
  const std::string& url() const { return url_; }
  const std::string& failure() const { return failure_; }
  // The root certificate clients trust.
  std::filesystem::path ca_file() const { return process_ ? process_->ca_file() : std::filesystem::path(); }
  // Stops the relay (SIGTERM) and waits for it.
  void stop();

 private:
  std::unique_ptr<varrow::socket::transports::relay::testing::RelayProcess> process_;
  std::string url_, failure_;
};

}  // namespace qiv_p2p::serve::testing
