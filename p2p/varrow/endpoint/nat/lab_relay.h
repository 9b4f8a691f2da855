// The relay side of a NAT lab, in its outside namespace at 10.80.0.1: the
// test relay (`bin/test-relay`) as a process of its own, with TLS under a
// test certificate authority made for it, and QUIC address discovery on UDP
// port 7842 (on a thread of this process in the outside namespace), so
// that endpoints learn the address their NAT gives them.
//
// Thread-safety: one owner thread.
#pragma once

#include <filesystem>

#include <memory>
#include <optional>
#include <string>

#include "support/error.h"
#include "varrow/addr/relay_url.h"
#include "varrow/endpoint/nat/lab.h"
#include "varrow/endpoint/nat/ns_thread.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/transports/relay/client.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/socket/transports/relay/testing/relay_process.h"

namespace varrow::endpoint::nat {

class LabRelay {
 public:
  static constexpr std::uint16_t kRelayPort = 8443;
  static constexpr std::uint16_t kQadPort = 7842;

  // Errors: the relay did not start or say its URL within 30 s.
  static support::Result<std::unique_ptr<LabRelay>> start(const Lab& lab);
  ~LabRelay();  // stops both
  LabRelay(const LabRelay&) = delete;
  LabRelay& operator=(const LabRelay&) = delete;

  const RelayUrl& url() const { return *url_; }
  RelayMap relay_map() const;
  socket::transports::relay::CaRootsConfig roots() const;
  // The root certificate clients trust, as a PEM file.
  std::filesystem::path ca_file() const { return process_->ca_file(); }

  // Stops the relay process (SIGTERM, waited for) and starts it again on
  // the same port; its clients lose their connections meanwhile.
  void stop();
  support::Status start_again();

 private:
  LabRelay() = default;

  std::unique_ptr<socket::transports::relay::testing::RelayProcess> process_;
  std::string ca_pem_;
  std::optional<RelayUrl> url_;
  std::unique_ptr<NsThread> thread_;
  std::shared_ptr<quic::Endpoint> qad_;
};

}  // namespace varrow::endpoint::nat
