// Raw-public-key TLS 1.3 for the QUIC transport: every endpoint presents its
// endpoint id (an Ed25519 key, as a 44-byte SubjectPublicKeyInfo) as its only
// certificate and signs the handshake with its secret key. The dialling side
// expects the id named in the server name; the accepting side requires a key
// from every client and accepts any well-formed one.
//
// `TlsConfig` is made once per endpoint and is immutable; the client and
// server configurations it makes are shared read-only by every handshake.
// The session store locks internally. All of it is safe to share between
// threads. GnuTLS stays behind these types (see session.h for the per-
// connection side, used by the QUIC adapter only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/key.h"
#include "varrow/tls/keys.h"

namespace varrow::tls {

// The SubjectPublicKeyInfo prefix of an Ed25519 key (RFC 8410).
inline constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
std::array<std::uint8_t, 44> spki_of(const PublicKey& key);

// The cipher suites, groups and signature schemes a handshake may use, as a
// GnuTLS priority string. The default lists the TLS 1.3 suites in the order
// AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305 with X25519 and P-256.
struct CryptoProvider {
  std::string priority;
  static std::shared_ptr<const CryptoProvider> default_provider();
  // The AEAD of the first TLS 1.3 suite, when it takes 32-byte keys.
  std::optional<TokenAead> first_suite_aead() const;
};

enum class TlsConfigError {
  CryptoProviderNoInitialCipherSuite = 1,
  CryptoProviderIncompatible,
};
const std::error_category& tls_config_category();
inline std::error_code make_error_code(TlsConfigError e) { return {static_cast<int>(e), tls_config_category()}; }

// Why a handshake's peer key was refused (the text of the local error).
enum class VerifyError {
  UnsupportedNameType = 1,  // "unsupported name type"
  NotValidForName,          // "invalid peer certificate: NotValidForName"
  UnknownIssuer,            // "invalid peer certificate: UnknownIssuer"
  BadEncoding,              // "invalid peer certificate: BadEncoding"
  NotRawPublicKey,          // "peer sent no raw public key"
  ResumedKeyMismatch,       // "resumed session belongs to another key"
};
const std::error_category& verify_error_category();
inline std::error_code make_error_code(VerifyError e) { return {static_cast<int>(e), verify_error_category()}; }

class SessionStore;
struct CredentialState;

// What a client handshake needs: the credentials, the provider, the offered
// protocols and the session store for resumption tickets.
struct ClientConfig {
  std::shared_ptr<const CredentialState> creds;
  std::shared_ptr<SessionStore> sessions;
  std::vector<std::string> alpn_protocols;
};

// What a server handshake needs: the credentials, the accepted protocols,
// the ticket key and the anti-replay window for early data.
struct ServerConfig {
  std::shared_ptr<const CredentialState> creds;
  std::vector<std::string> alpn_protocols;
  std::uint32_t max_early_data = 0xffffffff;
};

class TlsConfig {
 public:
  // Cannot fail: problems with the provider surface when configurations are made.
  static std::shared_ptr<const TlsConfig> create(const SecretKey& secret, std::size_t session_capacity,
                                                 std::shared_ptr<const CryptoProvider> provider);

  // Errors: CryptoProviderIncompatible (the priority string is refused or
  // allows no TLS 1.3), CryptoProviderNoInitialCipherSuite (no AES-128-GCM).
  support::Result<ClientConfig> make_client_config() const;
  support::Result<ServerConfig> make_server_config() const;

  const PublicKey& public_key() const;
  const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }
  const std::shared_ptr<SessionStore>& sessions() const { return sessions_; }

  TlsConfig(std::shared_ptr<const CredentialState> creds, std::shared_ptr<SessionStore> sessions,
            std::shared_ptr<const CryptoProvider> provider)
      : creds_(std::move(creds)), sessions_(std::move(sessions)), provider_(std::move(provider)) {}

 private:
  support::Status check_provider() const;
  std::shared_ptr<const CredentialState> creds_;
  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<const CryptoProvider> provider_;
};

}  // namespace varrow::tls

template <>
struct std::is_error_code_enum<varrow::tls::TlsConfigError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::tls::VerifyError> : std::true_type {};
