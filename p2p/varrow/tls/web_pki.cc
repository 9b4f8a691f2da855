#include "varrow/tls/web_pki.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "varrow/tls/session.h"

namespace varrow::tls {

namespace {

// TLS 1.3 only, as every QUIC connection; X.509 certificates of any common
// signature scheme.
constexpr const char* kWebPkiPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

support::Result<std::shared_ptr<CredentialState>> base_state() {
  auto state = std::make_shared<CredentialState>();
  state->web_pki = true;
  state->priority_text = kWebPkiPriority;
  if (gnutls_priority_init(&state->priority, kWebPkiPriority, nullptr) < 0) state->priority = nullptr;
  if (!state->priority || gnutls_certificate_allocate_credentials(&state->cred) < 0) {
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  return state;
}

gnutls_datum_t datum(std::string_view s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

// Client credentials by the roots they trust, shared while any holds them:
// the system's roots alone take some 3 MiB parsed (and tens of
// milliseconds to parse), and every endpoint that binds an IP socket makes
// a client of them, so each endpoint of a process holding its own copy
// made that much of every endpoint's memory. Credentials are immutable
// once made. Entries of credentials no longer held go at the next miss,
// so the map holds no more than the root sets in use and one.
struct SharedRoots {
  std::mutex mutex;
  std::map<std::pair<bool, std::vector<std::string>>, std::weak_ptr<const CredentialState>> by_roots;
};

SharedRoots& shared_roots() {
  static SharedRoots s;
  return s;
}

support::Result<std::shared_ptr<const CredentialState>> client_credentials(const WebPkiRoots& roots) {
  auto& shared = shared_roots();
  std::lock_guard lock(shared.mutex);
  auto key = std::make_pair(roots.system_roots, roots.extra_pem);
  if (auto it = shared.by_roots.find(key); it != shared.by_roots.end()) {
    if (auto held = it->second.lock()) return held;
  }
  QIV_TRY(auto state, base_state());
  // A machine without a system store still trusts the extra roots.
  if (roots.system_roots) (void)gnutls_certificate_set_x509_system_trust(state->cred);
  for (const auto& pem : roots.extra_pem) {
    auto d = datum(pem);
    int n = gnutls_certificate_set_x509_trust_mem(state->cred, &d, GNUTLS_X509_FMT_PEM);
    if (n <= 0) return support::fail(fmt::format("extra root certificates do not load: {}", gnutls_strerror(n)));
  }
  std::erase_if(shared.by_roots, [](const auto& e) { return e.second.expired(); });
  std::shared_ptr<const CredentialState> made = std::move(state);
  shared.by_roots[std::move(key)] = made;
  return made;
}

}  // namespace

support::Result<ClientConfig> make_web_pki_client_config(const WebPkiRoots& roots,
                                                         std::vector<std::string> alpn_protocols) {
  QIV_TRY(auto creds, client_credentials(roots));
  return ClientConfig{std::move(creds), nullptr, std::move(alpn_protocols)};
}

support::Result<ServerConfig> make_web_pki_server_config(std::string_view chain_pem, std::string_view key_pem,
                                                         std::vector<std::string> alpn_protocols) {
  QIV_TRY(auto state, base_state());
  auto c = datum(chain_pem);
  auto k = datum(key_pem);
  if (int rc = gnutls_certificate_set_x509_key_mem(state->cred, &c, &k, GNUTLS_X509_FMT_PEM); rc < 0) {
    return support::fail(fmt::format("certificate and key do not load: {}", gnutls_strerror(rc)));
  }
  if (gnutls_session_ticket_key_generate(&state->ticket_key) < 0) {
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  // No early data: a server named by host has no use for it here.
  return ServerConfig{std::move(state), std::move(alpn_protocols), 0};
}

}  // namespace varrow::tls
