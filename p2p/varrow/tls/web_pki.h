// X.509 (web PKI) credentials for the QUIC connections the endpoint makes
// to services that are named by host, not by endpoint id: the relays'
// QUIC address discovery. A client verifies the server's chain against the
// system's roots and any extra roots, and the server name against the
// chain; it presents no certificate of its own. A server presents its
// chain and asks for no client certificate. Peer connections keep the
// raw-public-key credentials of tls_config.h.
//
// Thread-safety: the configurations are immutable and shared read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "varrow/tls/tls_config.h"

namespace varrow::tls {

struct WebPkiRoots {
  bool system_roots = true;
  std::vector<std::string> extra_pem;  // PEM certificates trusted besides
};

// Errors: the roots cannot be loaded (a PEM that does not parse).
support::Result<ClientConfig> make_web_pki_client_config(const WebPkiRoots& roots,
                                                         std::vector<std::string> alpn_protocols);
// Errors: the chain or key does not load.
support::Result<ServerConfig> make_web_pki_server_config(std::string_view chain_pem, std::string_view key_pem,
                                                         std::vector<std::string> alpn_protocols);

}  // namespace varrow::tls
