// One connection's TLS session (GnuTLS, configured for QUIC through
// ngtcp2's GnuTLS helper) and the shared credential state behind the
// configurations. Used by the QUIC adapter only. A session belongs to its
// connection's strand; CredentialState is immutable after creation except
// for the anti-replay store, which locks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "varrow/tls/session_store.h"
#include "varrow/tls/tls_config.h"

namespace varrow::tls {

struct CredentialState {
  CredentialState() = default;
  CredentialState(const CredentialState&) = delete;
  CredentialState& operator=(const CredentialState&) = delete;
  ~CredentialState();

  std::optional<PublicKey> public_key;
  // X.509 credentials (web_pki.h) instead of the endpoint's raw key.
  bool web_pki = false;
  std::string priority_text;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticket_key{nullptr, 0};
  gnutls_anti_replay_t anti_replay = nullptr;
  // Parsed once: parsing the priority text per handshake costs more than
  // the rest of session set-up.
  gnutls_priority_t priority = nullptr;

  // Seen early-data keys for the anti-replay window.
  std::mutex replay_mu;
  std::unordered_map<std::string, time_t> replay_seen;
};

// Builds the credential state; errors are CryptoProviderIncompatible.
// `presented` replaces the key put in the certificate (only tests use it, to
// play a peer presenting a key it cannot sign for).
support::Result<std::shared_ptr<CredentialState>> make_credentials(
    const SecretKey& secret, const CryptoProvider& provider,
    std::optional<std::array<std::uint8_t, 32>> presented = std::nullopt);

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The client side. `server_name` names the endpoint id the client expects
  // (VerifyError::UnsupportedNameType for an IP address,
  // VerifyError::NotValidForName for any other name that names no id).
  static support::Result<std::unique_ptr<Session>> client(const ClientConfig& config, std::string_view server_name);
  static support::Result<std::unique_ptr<Session>> server(const ServerConfig& config);

  gnutls_session_t native() const { return session_; }
  // ngtcp2's helper finds the connection through this; the adapter fills in
  // get_conn and user_data.
  ngtcp2_crypto_conn_ref* conn_ref() { return &anchor_.ref; }

  bool is_client() const { return client_; }
  const std::optional<EndpointId>& expected() const { return expected_; }
  // The refusal recorded by the peer-key check, if it refused.
  std::optional<VerifyError> verify_failure() const { return failure_; }

  // After the handshake: checks the peer's key once more (a resumed
  // handshake skips the verify callback) and records it. A web PKI
  // session has no peer key: GnuTLS verified its chain during the
  // handshake.
  support::Status finish_handshake();
  const std::optional<EndpointId>& peer_id() const { return peer_; }
  std::string alpn() const;
  bool resumed() const;
  // RFC 5705 keying material; fails before the handshake completed.
  support::Status export_keying_material(std::string_view label, std::span<std::uint8_t> out) const;
  // Server: hands the client one resumption ticket.
  void send_ticket();

 private:
  struct Anchor {
    ngtcp2_crypto_conn_ref ref;
    Session* self;
  };
  Session() = default;
  static int verify_callback(gnutls_session_t s);
  static int web_pki_verify(gnutls_session_t s);
  static int alpn_hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                       const gnutls_datum_t* msg);
  static int ticket_hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                         const gnutls_datum_t* msg);
  support::Result<EndpointId> read_peer_key(bool for_verify);
  static support::Result<std::unique_ptr<Session>> web_pki_client(const ClientConfig& config,
                                                                  std::string_view server_name);

  gnutls_session_t session_ = nullptr;
  Anchor anchor_{};
  std::shared_ptr<const CredentialState> creds_;
  std::shared_ptr<SessionStore> sessions_;
  bool client_ = false;
  std::string verify_name_;  // the host a web PKI server must be named
  std::optional<EndpointId> expected_;
  std::optional<EndpointId> peer_;
  std::optional<VerifyError> failure_;
  std::vector<gnutls_datum_t> alpn_datums_;
  std::vector<std::string> alpn_storage_;
};

}  // namespace varrow::tls
