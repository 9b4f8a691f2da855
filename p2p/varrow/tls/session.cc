/*
 * Builds GnuTLS sessions for either end of a QUIC connection and decides which peer key each
 * accepts. During the handshake GnuTLS calls the static hooks, which find their Session through
 * the anchor set as the session pointer. verify_callback() and finish_handshake() both judge the
 * peer through read_peer_key(), so finish_handshake() must follow each handshake to cover resumed
 * ones. Tickets a client receives go to the shared SessionStore, where a later client() for that
 * endpoint takes them. Web PKI credentials follow a path of their own.
 */
#include "varrow/tls/session.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "support/error.h"
#include "support/log.h"
#include "varrow/tls/name.h"

namespace varrow::tls {

namespace {

// The client never sends early data (a dial completes its handshake before
// any stream opens), so only the server enables it.
constexpr unsigned kClientFlags = GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
// GnuTLS's own bound on the protocols one session holds.
constexpr std::size_t kMaxAlpnProtocols = 8;
constexpr unsigned kAlpnExtension = 16;

// With automatic sending off, tickets leave only through send_ticket().
constexpr unsigned kServerFlags = GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_ENABLE_EARLY_DATA |
                                  GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET;

bool looks_like_ip(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return true;  // IPv6 literal
  if (name.empty()) return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

support::Error gnutls_error(std::string_view what, int rc) {
  return support::Error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

}  // namespace

Session::~Session() {
  // This runs before the members are destroyed, so the credentials, anchor and protocol strings
  // still exist while GnuTLS releases the session.
  if (session_) gnutls_deinit(session_);
}

// Sets up a client for X.509 servers. It leaves expected_ and sessions_ empty, so no endpoint key
// is compared and no ticket is offered or kept; web_pki_verify() judges the server by its chain
// and host name.
support::Result<std::unique_ptr<Session>> Session::web_pki_client(const ClientConfig& config,
                                                                   std::string_view server_name) {
  std::unique_ptr<Session> s(new Session());
  s->client_ = true;
  s->creds_ = config.creds;
  s->alpn_storage_ = config.alpn_protocols;
  if (int rc = gnutls_init(&s->session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rc < 0) {
    return support::fail(gnutls_error("gnutls_init", rc));
  }
  if (!s->creds_->priority || gnutls_priority_set(s->session_, s->creds_->priority) < 0) {
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(s->session_) != 0) {
    return support::fail("ngtcp2 could not configure the client session");
  }
  // The session pointer has two readers: ngtcp2's helper takes it for an ngtcp2_crypto_conn_ref,
  // the hooks here for an Anchor. Both work because ref is Anchor's first member. The Session is
  // on the heap and cannot be copied, so the address holds for its lifetime.
  s->anchor_.self = s.get();
  gnutls_session_set_ptr(s->session_, &s->anchor_);
  gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->creds_->cred);
  std::string name(server_name);
  // The server name extension carries DNS names only, so an address is left out here but still
  // matched against the certificate.
  if (!looks_like_ip(name)) gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, name.data(), name.size());
  // GnuTLS checks the chain and matches the name (DNS or IP) against it.
  s->verify_name_ = name;
  gnutls_session_set_verify_function(s->session_, &Session::web_pki_verify);
  for (auto& p : s->alpn_storage_) {
    s->alpn_datums_.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  }
  if (!s->alpn_datums_.empty()) {
    gnutls_alpn_set_protocols(s->session_, s->alpn_datums_.data(), s->alpn_datums_.size(), 0);
  }
  return s;
}

support::Result<std::unique_ptr<Session>> Session::client(const ClientConfig& config, std::string_view server_name) {
  // Web PKI comes first because its names are ordinary hosts or addresses, which the checks below
  // would refuse.
  if (config.creds && config.creds->web_pki) return web_pki_client(config, server_name);
  if (looks_like_ip(server_name)) return support::fail(VerifyError::UnsupportedNameType);
  auto expected = name::decode(server_name);
  if (!expected) return support::fail(VerifyError::NotValidForName);

  std::unique_ptr<Session> s(new Session());
  s->client_ = true;
  s->creds_ = config.creds;
  s->sessions_ = config.sessions;
  s->expected_ = *expected;
  s->alpn_storage_ = config.alpn_protocols;
  if (int rc = gnutls_init(&s->session_, kClientFlags); rc < 0) return support::fail(gnutls_error("gnutls_init", rc));
  QIV_TRY_VOID([&]() -> support::Status {
    if (!s->creds_->priority || gnutls_priority_set(s->session_, s->creds_->priority) < 0) {
      return support::fail(TlsConfigError::CryptoProviderIncompatible);
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(s->session_) != 0) {
      return support::fail("ngtcp2 could not configure the client session");
    }
    return {};
  }());
  if (s->sessions_) {
    // take() removes the ticket, so it is spent even if this dial fails, and a parallel dial to
    // the same endpoint finds none unless another was stored meanwhile.
    if (auto ticket = s->sessions_->take(*expected)) {
      gnutls_session_set_data(s->session_, ticket->data(), ticket->size());
    }
    gnutls_handshake_set_hook_function(s->session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       &Session::ticket_hook);
  }
  s->anchor_.self = s.get();
  gnutls_session_set_ptr(s->session_, &s->anchor_);
  gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->creds_->cred);
  gnutls_session_set_verify_function(s->session_, &Session::verify_callback);
  // The datums hold bare pointers into alpn_storage_, so its strings must stay unchanged once this
  // loop has run.
  for (auto& p : s->alpn_storage_) {
    s->alpn_datums_.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  }
  if (!s->alpn_datums_.empty()) {
    gnutls_alpn_set_protocols(s->session_, s->alpn_datums_.data(), s->alpn_datums_.size(), 0);
  }
  return s;
}

support::Result<std::unique_ptr<Session>> Session::server(const ServerConfig& config) {
  std::unique_ptr<Session> s(new Session());
  s->creds_ = config.creds;
  s->alpn_storage_ = config.alpn_protocols;
  const unsigned flags = config.creds && config.creds->web_pki
                             ? GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET
                             : kServerFlags;
  if (int rc = gnutls_init(&s->session_, flags); rc < 0) return support::fail(gnutls_error("gnutls_init", rc));
  if (!s->creds_->priority || gnutls_priority_set(s->session_, s->creds_->priority) < 0) {
    return support::fail(TlsConfigError::CryptoProviderIncompatible);
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(s->session_) != 0) {
    return support::fail("ngtcp2 could not configure the server session");
  }
  // The ticket key belongs to the shared credentials, so a session can resume from a ticket that
  // another session with the same credentials issued.
  gnutls_session_ticket_enable_server(s->session_, &s->creds_->ticket_key);
  if (s->creds_->anti_replay) gnutls_anti_replay_enable(s->session_, s->creds_->anti_replay);
  gnutls_record_set_max_early_data_size(s->session_, config.max_early_data);
  s->anchor_.self = s.get();
  gnutls_session_set_ptr(s->session_, &s->anchor_);
  gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->creds_->cred);
  // A raw-key server demands a client key, which becomes peer_. A web PKI server asks for none,
  // and finish_handshake() returns early for it.
  if (!s->creds_->web_pki) {
    gnutls_certificate_server_set_request(s->session_, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(s->session_, &Session::verify_callback);
  }
  for (auto& p : s->alpn_storage_) {
    s->alpn_datums_.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  }
  if (s->alpn_datums_.size() <= kMaxAlpnProtocols) {
    gnutls_alpn_set_protocols(s->session_, s->alpn_datums_.data(), s->alpn_datums_.size(), GNUTLS_ALPN_MANDATORY);
  } else {
    // GnuTLS holds at most eight protocols (it refuses a longer list and
    // then negotiates none): the client's hello decides which one to hold.
    gnutls_handshake_set_hook_function(s->session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                       &Session::alpn_hook);
  }
  return s;
}

// Runs before GnuTLS processes the client hello, so its own negotiation then sees the single
// protocol set here. The views in offered point into msg and are used only within this call.
int Session::alpn_hook(gnutls_session_t s, unsigned, unsigned, unsigned incoming, const gnutls_datum_t* msg) {
  if (!incoming || msg == nullptr) return 0;
  auto* anchor = static_cast<Anchor*>(gnutls_session_get_ptr(s));
  Session* self = anchor->self;
  std::vector<std::string_view> offered;
  auto on_extension = [](void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) -> int {
    if (tls_id != kAlpnExtension) return 0;
    auto* out = static_cast<std::vector<std::string_view>*>(ctx);
    if (size < 2) return 0;
    // A two-byte list length comes first, then each name after its own length byte. For the bytes
    // 0 3 2 'h' '3', end is 2 + 3 = 5, the name at offset 2 has length 2, and at moves to 5, which
    // ends the loop. Taking the smaller of stated and real size keeps reads inside the extension;
    // an empty or overlong name stops the scan but keeps the names before it.
    std::size_t end = std::min<std::size_t>(size, 2 + ((std::size_t{data[0]} << 8) | data[1]));
    for (std::size_t at = 2; at < end;) {
      std::size_t len = data[at];
      if (len == 0 || at + 1 + len > end) break;
      out->emplace_back(reinterpret_cast<const char*>(data + at + 1), len);
      at += 1 + len;
    }
    return 0;
  };
  gnutls_ext_raw_parse(&offered, on_extension, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  // The client's first protocol that this side knows, as GnuTLS itself
  // would pick; none known: the first of ours, which the client did not
  // offer, so the handshake fails as it must.
  const gnutls_datum_t* pick = &self->alpn_datums_.front();
  for (auto want : offered) {
    auto it = std::find_if(self->alpn_datums_.begin(), self->alpn_datums_.end(), [&](const gnutls_datum_t& d) {
      return d.size == want.size() && std::memcmp(d.data, want.data(), d.size) == 0;
    });
    if (it != self->alpn_datums_.end()) {
      pick = &*it;
      break;
    }
  }
  gnutls_alpn_set_protocols(s, pick, 1, GNUTLS_ALPN_MANDATORY);
  return 0;
}

// Reads the peer's raw key and holds it against expected_ if that is set; a server has none and
// accepts any valid key. for_verify changes only which error a mismatch gives.
support::Result<EndpointId> Session::read_peer_key(bool for_verify) {
  if (gnutls_certificate_type_get2(session_, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return support::fail(VerifyError::NotRawPublicKey);
  }
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session_, &n);
  if (peers == nullptr || n == 0) return support::fail(VerifyError::NotRawPublicKey);
  // A chain with anything beyond the end-entity key has intermediates.
  if (n != 1) return support::fail(VerifyError::UnknownIssuer);
  // The SPKI form is a 12-byte prefix and 32 key bytes, 44 in all. Testing the size first keeps
  // the compare and the read at offset 12 in bounds.
  if (peers[0].size != 44 || std::memcmp(peers[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    return support::fail(VerifyError::BadEncoding);
  }
  const std::uint8_t* key = peers[0].data + 12;
  // The key the name asks for passed the point check when the name was
  // read, and the key the handshake's check accepted passed it then.
  const std::optional<EndpointId>& known = expected_ ? expected_ : peer_;
  if (known && std::memcmp(key, known->bytes().data(), 32) == 0) return *known;
  // Refuses non-points and small-order points alike.
  auto id = name::checked_key(std::span<const std::uint8_t, 32>(key, 32));
  if (!id) return support::fail(VerifyError::BadEncoding);
  // An equal key has already returned above, so with expected_ set this is a mismatch:
  // UnknownIssuer during the handshake, ResumedKeyMismatch when finish_handshake() asks.
  if (expected_ && *id != *expected_) {
    return support::fail(for_verify ? VerifyError::UnknownIssuer : VerifyError::ResumedKeyMismatch);
  }
  return *id;
}

int Session::verify_callback(gnutls_session_t s) {
  auto* anchor = static_cast<Anchor*>(gnutls_session_get_ptr(s));
  Session* self = anchor->self;
  auto id = self->read_peer_key(true);
  if (!id) {
    // GnuTLS reports only a general failure for the -1 below, so the exact reason is kept here.
    // The cast relies on read_peer_key() failing with VerifyError codes alone.
    self->failure_ = static_cast<VerifyError>(id.error().code().value());
    return -1;
  }
  self->peer_ = *id;
  return 0;
}

int Session::web_pki_verify(gnutls_session_t s) {
  auto* anchor = static_cast<Anchor*>(gnutls_session_get_ptr(s));
  Session* self = anchor->self;
  unsigned status = 0;
  // A size of 0 tells GnuTLS that the text ends in a null byte, which std::string::data()
  // provides.
  gnutls_typed_vdata_st data{GNUTLS_DT_DNS_HOSTNAME,
                             reinterpret_cast<unsigned char*>(self->verify_name_.data()), 0};
  gnutls_typed_vdata_st purpose{GNUTLS_DT_KEY_PURPOSE_OID,
                                reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  gnutls_typed_vdata_st both[] = {data, purpose};
  if (gnutls_certificate_verify_peers(s, both, 2, &status) < 0 || status != 0) {
    gnutls_datum_t text{nullptr, 0};
    gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
    QIV_DEBUG("varrow::tls", "server certificate for {} refused: {}", self->verify_name_,
              text.data ? reinterpret_cast<const char*>(text.data) : "no certificate");
    gnutls_free(text.data);
    self->failure_ = VerifyError::UnknownIssuer;
    return -1;
  }
  return 0;
}

// On a resumed handshake peer_ is filled only by finish_handshake(), so a ticket processed before
// that call is not stored. Each path returns 0: a ticket not kept costs a later resumption, not
// this connection.
int Session::ticket_hook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* anchor = static_cast<Anchor*>(gnutls_session_get_ptr(s));
  Session* self = anchor->self;
  // Only a server whose key was checked may leave a ticket behind.
  if (!self->sessions_ || !self->expected_ || !self->peer_ || *self->peer_ != *self->expected_) return 0;
  gnutls_datum_t data{nullptr, 0};
  if (gnutls_session_get_data2(s, &data) == 0) {
    self->sessions_->put(*self->expected_, std::vector<std::uint8_t>(data.data, data.data + data.size));
    gnutls_free(data.data);
  }
  return 0;
}

support::Status Session::finish_handshake() {
  if (creds_->web_pki) return {};
  // After a full handshake the key equals expected_ or the recorded peer_, so the point check is
  // skipped. A server resuming a session has neither and goes through checked_key().
  auto id = read_peer_key(false);
  if (!id) {
    failure_ = static_cast<VerifyError>(id.error().code().value());
    return std::unexpected(std::move(id).error());
  }
  peer_ = *id;
  return {};
}

std::string Session::alpn() const {
  gnutls_datum_t p{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session_, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

bool Session::resumed() const { return gnutls_session_is_resumed(session_) != 0; }

// No context is passed. TLS 1.3 mixes the output length into the derivation, so both ends must use
// the same label and size: a 16-byte export is not the first half of a 32-byte one.
support::Status Session::export_keying_material(std::string_view label, std::span<std::uint8_t> out) const {
  int rc = gnutls_prf_rfc5705(session_, label.size(), label.data(), 0, nullptr, out.size(),
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return support::fail(gnutls_error("keying material export failed", rc));
  return {};
}

void Session::send_ticket() { gnutls_session_ticket_send(session_, 1, 0); }

}  // namespace varrow::tls
