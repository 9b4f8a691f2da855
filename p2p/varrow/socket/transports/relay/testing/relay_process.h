// The test relay (`bin/test-relay`) as a process of its own, a stand-in for
// a relay service: TLS under a test certificate authority made for it
// (`test-relay make-ca`, so callers need no certificate code of their
// own), optionally inside a named network namespace (entered with nsenter,
// which works inside a chroot where `ip netns exec` does not), stopped with
// SIGTERM and started again with the same certificate and arguments.
//
// Test-only. Belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

namespace varrow::socket::transports::relay::testing {

class RelayProcess {
 public:
  struct Options {
    // Names the certificate covers beside the loopback ones (IP addresses
    // or host names).
    std::vector<std::string> names;
    // Further arguments of the relay (--address, --port, --access,
    // --qad-port, --portal-port, --name).
    std::vector<std::string> args;
    // The network namespace to run in (a name under /run/netns); none: the
    // caller's.
    std::optional<std::string> netns;
    // The program; empty: `default_program()`.
    std::filesystem::path program;
  };

  // Makes the CA, starts the relay and reads its URL (30 s at most).
  // Errors: the program is missing, make-ca failed, or the relay ended or
  // stayed silent before saying its URL.
  static support::Result<std::unique_ptr<RelayProcess>> start(Options options);
  ~RelayProcess();  // stops the relay and removes its folder
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The URL the relay printed, "https://HOST:PORT/".
  const std::string& url() const { return url_; }
  // The root certificate clients trust: its file and its PEM text.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::string ca_pem() const;
  // The certificate the relay serves, for stand-ins beside it.
  IssuedCertificate certificate() const;

  // Stops the relay (SIGTERM) and waits for it; its clients lose their
  // connections.
  void stop();
  // Starts it again as it was started first. Errors: as `start`'s.
  support::Status start_again();

  // bin/test-relay of the build the running program belongs to: beside it
  // (bin/), else in ../bin (the test programs' tests/ folder).
  static std::filesystem::path default_program();

 private:
  RelayProcess() = default;
  support::Status launch();

  Options options_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace varrow::socket::transports::relay::testing
