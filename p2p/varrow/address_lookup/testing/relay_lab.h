// A small network of the test's own for endpoint tests that need what a
// real relay service gives: the test process moves into a new network
// namespace with `lo` and a veth interface holding 10.77.0.1/24 (a
// regular address, so the endpoints see IPv4 as available), and runs
// `bin/test-relay` there as a process of its own, with TLS under a fresh
// test certificate authority, QUIC address discovery on UDP 7842 and the
// captive portal answer on TCP 80 of 127.0.0.1.
//
// Test-only. Call `enter_lab_network` from the test's main thread before
// any thread starts; everything here belongs to that thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace varrow::address_lookup::testing {

inline constexpr const char* kLabInterface = "lab0";

// "" when the process is in its own namespace now, else why it is not.
std::string enter_lab_network();

// Runs `ip ARGS` in the current namespace; whether it succeeded.
bool ip_command(const std::string& args);

class RelayProcess {
 public:
  // Makes the CA and starts the relay; `url()` is empty when it did not
  // start, with the reason in `failure()`.
  RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess();  // stops the relay and removes its folder

  const std::string& url() const { return url_; }
  const std::string& failure() const { return failure_; }
  // The root certificate clients trust (PEM text).
  std::string ca_pem() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string url_, failure_;
};

}  // namespace varrow::address_lookup::testing
