// A DNS server for tests: dnsmasq on 127.0.0.1 at a free port, serving the
// TXT and address records the test gives it and nothing else (no upstream
// servers, no hosts file). Stopped (SIGTERM, then waited for) when the
// object goes.
//
// Test-only. Thread-safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "varrow/addr/socket_addr.h"

namespace varrow::dns::testing {

struct Zone {
  // (name, text): one TXT record each; several may share a name.
  std::vector<std::pair<std::string, std::string>> txt;
  // (name, address): A or AAAA records.
  std::vector<std::pair<std::string, std::string>> hosts;
};

class Dnsmasq {
 public:
  // Starts the server and waits until it answers on its port. Errors:
  // dnsmasq is not installed, did not start, or never answered.
  static support::Result<std::unique_ptr<Dnsmasq>> start(const Zone& zone);
  ~Dnsmasq();

  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }

 private:
  Dnsmasq(pid_t pid, std::uint16_t port, std::string dir)
      : pid_(pid), port_(port), dir_(std::move(dir)) {}
  pid_t pid_;
  std::uint16_t port_;
  std::string dir_;
};

// A UDP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_udp_port();

}  // namespace varrow::dns::testing
