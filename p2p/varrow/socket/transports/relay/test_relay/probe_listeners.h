// The test relay's answers to the network report, beside its relay
// protocol: QUIC address discovery ("varrow/qad/1") on a UDP port, under
// the relay's own certificate, and the captive portal answer (plain HTTP,
// "GET /generate_204" with its challenge echoed) on a TCP port. The HTTPS
// latency probe ("GET /ping") is answered on the relay's own port.
//
// The listeners run on a thread and io_context of their own from `start`
// until the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

namespace varrow::socket::transports::relay::testing {

class ProbeListeners {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    // UDP port of QUIC address discovery; none: not served.
    std::optional<std::uint16_t> qad_port;
    // TCP port of the captive portal answer; none: not served.
    std::optional<std::uint16_t> portal_port;
  };
  // Binds every listener asked for. Errors: a port that cannot be bound,
  // QAD without a certificate.
  static support::Result<std::unique_ptr<ProbeListeners>> start(
      const Options& options, const std::optional<IssuedCertificate>& certificate);
  ~ProbeListeners();

  struct Impl;
  explicit ProbeListeners(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varrow::socket::transports::relay::testing
