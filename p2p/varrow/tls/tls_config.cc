/*
 * Turns a secret key and a provider's priority text into credentials that TLS sessions share, and
 * hands out client and server configurations built on them. TlsConfig::create() builds the
 * credentials once and lets a priority text that GnuTLS refuses pass; make_client_config() and
 * make_server_config() report it through check_provider() before giving anything out. The
 * credential state also records the early-data keys already seen, which sessions on several
 * threads may touch at once, so that record has its own mutex.
 */
#include "varrow/tls/tls_config.h"

#include <cstring>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "support/log.h"
#include "varrow/tls/session.h"
#include "varrow/tls/session_store.h"

namespace varrow::tls {

namespace {

class TlsConfigCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::tls::config"; }
  std::string message(int code) const override {
    switch (static_cast<TlsConfigError>(code)) {
      case TlsConfigError::CryptoProviderNoInitialCipherSuite:
        return "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required "
               "for QUIC initial packets.";
      case TlsConfigError::CryptoProviderIncompatible:
        return "The configured crypto provider is incompatible with varrow and QUIC encryption";
    }
    return "TLS configuration error";
  }
};

class VerifyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::tls::verify"; }
  std::string message(int code) const override {
    switch (static_cast<VerifyError>(code)) {
      case VerifyError::UnsupportedNameType: return "unsupported name type";
      case VerifyError::NotValidForName: return "invalid peer certificate: NotValidForName";
      case VerifyError::UnknownIssuer: return "invalid peer certificate: UnknownIssuer";
      case VerifyError::BadEncoding: return "invalid peer certificate: BadEncoding";
      case VerifyError::NotRawPublicKey: return "peer sent no raw public key";
      case VerifyError::ResumedKeyMismatch: return "resumed session belongs to another key";
    }
    return "peer key refused";
  }
};

// Releases the parsed priority on each return path of the functions that hold one.
struct Priority {
  gnutls_priority_t p = nullptr;
  ~Priority() {
    if (p) gnutls_priority_deinit(p);
  }
};

// GnuTLS calls this when a client tries early data, with ptr being the credential state that the
// sessions share. A key already in the map gives GNUTLS_E_DB_ENTRY_EXISTS, which makes GnuTLS
// treat the early data as a replay.
int anti_replay_add(void* ptr, time_t exp_time, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* state = static_cast<CredentialState*>(ptr);
  std::lock_guard lock(state->replay_mu);
  const time_t now = time(nullptr);
  // Expired keys are swept on each call, so the map does not grow with every key ever seen. The
  // comparison is strict: an entry that expires at 100 still counts at 100 and goes at 101.
  for (auto it = state->replay_seen.begin(); it != state->replay_seen.end();) {
    it = it->second < now ? state->replay_seen.erase(it) : std::next(it);
  }
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  if (!state->replay_seen.emplace(std::move(k), exp_time).second) return GNUTLS_E_DB_ENTRY_EXISTS;
  return 0;
}

}  // namespace

// Error categories are compared by address, so the program needs a single instance, which the
// function-local static gives.
const std::error_category& tls_config_category() {
  static const TlsConfigCategory c;
  return c;
}
const std::error_category& verify_error_category() {
  static const VerifyCategory c;
  return c;
}

// The prefix fills bytes 0 to 11 and the key bytes 12 to 43, the layout that
// Session::read_peer_key() checks on the other side.
std::array<std::uint8_t, 44> spki_of(const PublicKey& key) {
  std::array<std::uint8_t, 44> out;
  std::memcpy(out.data(), kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(out.data() + 12, key.bytes().data(), 32);
  return out;
}

std::shared_ptr<const CryptoProvider> CryptoProvider::default_provider() {
  static const auto p = std::make_shared<const CryptoProvider>(CryptoProvider{
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
      "+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
      "%DISABLE_TLS13_COMPAT_MODE"});
  return p;
}

// The first cipher recognised in the list decides. With the default text that is AES-256-GCM; a
// text that puts AES-128-GCM first gives none, even if a cipher with 32-byte keys follows, and so
// does one that does not parse.
std::optional<TokenAead> CryptoProvider::first_suite_aead() const {
  Priority prio;
  if (gnutls_priority_init2(&prio.p, priority.c_str(), nullptr, GNUTLS_PRIORITY_INIT_DEF_APPEND) < 0 &&
      gnutls_priority_init(&prio.p, priority.c_str(), nullptr) < 0) {
    return std::nullopt;
  }
  const unsigned* list = nullptr;
  int n = gnutls_priority_cipher_list(prio.p, &list);
  for (int i = 0; i < n; ++i) {
    if (list[i] == GNUTLS_CIPHER_AES_256_GCM) return TokenAead::Aes256Gcm;
    if (list[i] == GNUTLS_CIPHER_CHACHA20_POLY1305) return TokenAead::ChaCha20Poly1305;
    if (list[i] == GNUTLS_CIPHER_AES_128_GCM) return std::nullopt;  // 16-byte keys
  }
  return std::nullopt;
}

// Each handle is tested because make_credentials() can return part-way and leave the later ones
// null.
CredentialState::~CredentialState() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (priority) gnutls_priority_deinit(priority);
  if (ticket_key.data) gnutls_free(ticket_key.data);
  if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
}

support::Result<std::shared_ptr<CredentialState>> make_credentials(
    const SecretKey& secret, const CryptoProvider& provider, std::optional<std::array<std::uint8_t, 32>> presented) {
  auto state = std::make_shared<CredentialState>();
  state->public_key = secret.public_key();
  state->priority_text = provider.priority;
  // A priority GnuTLS refuses is reported when a configuration is made.
  if (gnutls_priority_init(&state->priority, provider.priority.c_str(), nullptr) < 0) state->priority = nullptr;
  if (gnutls_certificate_allocate_credentials(&state->cred) < 0) {
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  // Until gnutls_certificate_set_key() succeeds, the private key and the certificate belong to
  // this function, so each error return up to there has to release what exists so far.
  gnutls_privkey_t priv = nullptr;
  gnutls_privkey_init(&priv);
  auto pub_bytes = secret.public_key().bytes();
  auto seed = secret.to_bytes();
  gnutls_datum_t x{pub_bytes.data(), 32};
  gnutls_datum_t k{seed.data(), 32};
  int rc = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  std::fill(seed.begin(), seed.end(), 0);
  if (rc < 0) {
    gnutls_privkey_deinit(priv);
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  auto spki = spki_of(secret.public_key());
  if (presented) std::memcpy(spki.data() + 12, presented->data(), 32);
  auto* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
  gnutls_datum_t raw{spki.data(), static_cast<unsigned>(spki.size())};
  if (gnutls_pcert_import_rawpk_raw(pcert, &raw, GNUTLS_X509_FMT_DER, 0, 0) < 0) {
    gnutls_free(pcert);
    gnutls_privkey_deinit(priv);
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  // The credentials take over the certificate and the key.
  if (gnutls_certificate_set_key(state->cred, nullptr, 0, pcert, 1, priv) < 0) {
    gnutls_pcert_deinit(pcert);
    gnutls_free(pcert);
    gnutls_privkey_deinit(priv);
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  gnutls_free(pcert);  // the array itself is copied; its contents now belong to the credentials
  if (gnutls_session_ticket_key_generate(&state->ticket_key) < 0 || gnutls_anti_replay_init(&state->anti_replay) < 0) {
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  gnutls_anti_replay_set_add_function(state->anti_replay, anti_replay_add);
  // A raw pointer is enough here: the state owns the anti-replay handle, cannot be copied or moved
  // elsewhere, and so exists as long as the callback can run.
  gnutls_anti_replay_set_ptr(state->anti_replay, state.get());
  return state;
}

std::shared_ptr<const TlsConfig> TlsConfig::create(const SecretKey& secret, std::size_t session_capacity,
                                                   std::shared_ptr<const CryptoProvider> provider) {
  // One store serves the client configurations made from this object, so a ticket received under
  // one can be used under another.
  auto sessions = std::make_shared<SessionStore>(session_capacity);
  auto creds = make_credentials(secret, *provider);
  // A key that GnuTLS cannot load is a broken invariant: every 32-byte seed
  // is a valid Ed25519 key.
  if (!creds) {
    support::log::print_err("raw-key credentials could not be built: {}\n", creds.error());
    std::abort();
  }
  return std::make_shared<const TlsConfig>(std::move(*creds), std::move(sessions), std::move(provider));
}

const PublicKey& TlsConfig::public_key() const { return *creds_->public_key; }

support::Status TlsConfig::check_provider() const {
  Priority prio;
  const char* err = nullptr;
  if (gnutls_priority_init(&prio.p, provider_->priority.c_str(), &err) < 0) {
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  const unsigned* protos = nullptr;
  int np = gnutls_priority_protocol_list(prio.p, &protos);
  bool tls13 = false;
  for (int i = 0; i < np; ++i) tls13 |= protos[i] == GNUTLS_TLS1_3;
  if (!tls13) return support::fail(TlsConfigError::CryptoProviderIncompatible);
  const unsigned* ciphers = nullptr;
  int nc = gnutls_priority_cipher_list(prio.p, &ciphers);
  bool aes128 = false;
  // QUIC protects its Initial packets with AES-128-GCM whichever suite is negotiated later. A text
  // offering only AES-256-GCM therefore ends in CryptoProviderNoInitialCipherSuite, although TLS
  // 1.3 alone could run with it.
  for (int i = 0; i < nc; ++i) aes128 |= ciphers[i] == GNUTLS_CIPHER_AES_128_GCM;
  if (!aes128) return support::fail(TlsConfigError::CryptoProviderNoInitialCipherSuite);
  return {};
}

support::Result<ClientConfig> TlsConfig::make_client_config() const {
  QIV_TRY_VOID(check_provider());
  return ClientConfig{creds_, sessions_, {}};
}

support::Result<ServerConfig> TlsConfig::make_server_config() const {
  QIV_TRY_VOID(check_provider());
  // QUIC fixes the early-data size in tickets at 0xffffffff and limits early data through its own
  // flow control instead.
  return ServerConfig{creds_, {}, 0xffffffff};
}

}  // namespace varrow::tls
