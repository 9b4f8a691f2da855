/*
 * Turns the environment settings and the stored device key into an endpoint builder, and binds it.
 * bind_endpoint calls endpoint_builder with the port, adds the DNS servers and binds; when that
 * bind fails, it goes through the same steps once more without a port. The builder is moved from
 * step to step, and the first setting that can't be used ends the start with its error before
 * anything is bound.
 */
#include "serve/endpoint_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <string>

#include "base/stamp.h"
#include "base/store.h"
#include "serve/lookup_settings.h"
#include "serve/protocols.h"
#include "serve/relay_settings.h"
#include "support/log.h"
#include "varrow/endpoint/default_relays.h"
#include "varrow/endpoint/presets.h"

namespace qiv_p2p::serve {

namespace {

using varrow::endpoint::Builder;

// The text of a PEM file of certificates, every one of which must parse;
// the file must hold at least one.
support::Result<std::string> read_certificates(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    return support::fail(support::Error::from_errno(errno).context("can't read " + path));
  }
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) text.append(chunk, n);
  if (std::ferror(file.get())) return support::fail(support::Error::from_errno(errno).context("can't read " + path));
  // The BIO reads `text` in place, without a copy, so `text` must stay unchanged and outlive it;
  // declared later, the BIO is freed first.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  int count = 0;
  // Errors that earlier calls left on this thread's OpenSSL queue would otherwise be read below as
  // faults of this file.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  unsigned long last = ERR_peek_last_error();
  // The loop ends the same way at the end of the file and at a broken certificate; the queued
  // error tells them apart. After two good certificates and nothing more, `count` is 2 and the
  // last error is "no start line", the normal end. A good one followed by one with a damaged body
  // leaves a different error, and the whole file is refused.
  bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (count == 0 || (last != 0 && !clean_end)) {
    char reason[256] = "no certificate found";
    if (last != 0 && !clean_end) ERR_error_string_n(last, reason, sizeof reason);
    ERR_clear_error();
    return support::fail(fmt::format("{}: {}", path, reason));
  }
  ERR_clear_error();
  return text;
}

// The own relays as a relay map, each URL once, with the default settings
// of a relay and the access token when one is set.
support::Result<varrow::RelayMap> own_relay_map(const std::vector<varrow::RelayUrl>& own) {
  auto token = qiv_p2p_base::store::env_text("QIV_P2P_RELAY_TOKEN");
  if (token) {
    // Checked before the map is built, so a token that can't be used fails with the setting's name
    // in front of the reason.
    if (auto ok = varrow::check_relay_access_token(*token); !ok)
      return std::unexpected(std::move(ok).error().context("QIV_P2P_RELAY_TOKEN"));
  }
  std::vector<varrow::RelayConfig> configs;
  for (const auto& url : own) {
    configs.push_back(varrow::RelayConfig{url, varrow::defaults::kDefaultRelayQuicPort,
                                          token ? std::optional<std::string>(*token) : std::nullopt});
  }
  return varrow::RelayMap::from_configs(std::move(configs));
}

}  // namespace

support::Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return support::fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // Only one sign is taken off; in "++1" the second one then fails as a digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return support::fail("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return support::fail("invalid digit found in string");
    // Past the limit the value stops growing, so a long number can't wrap around, but the scan
    // goes on: "70000x" is an invalid digit, not a number too large. The highest value reached is
    // 65535 * 10 + 9 = 655359, which fits in 32 bits.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) return support::fail("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

support::Result<Builder> endpoint_builder(std::optional<std::uint16_t> port) {
  Builder builder = varrow::endpoint::Ostrel().apply(Builder::empty());
  QIV_TRY(builder, with_lookup_settings(std::move(builder)));
  auto secret = qiv_p2p_base::store::key();
  if (!secret) return std::unexpected(std::move(secret.error()));
  builder = std::move(builder).secret_key(qiv_p2p_base::store::endpoint_key(*secret));
  builder = std::move(builder).alpns(alpn::all());

  auto own = own_relays();
  if (!own) return std::unexpected(std::move(own.error()));
  if (!own->empty()) {
    // Strict mode has an effect only together with own relays. It is applied after the preset and
    // the lookup settings, so lookups they added go too.
    if (relay_strict()) builder = std::move(builder).clear_address_lookup();
    QIV_TRY(auto map, own_relay_map(*own));
    builder = std::move(builder).relay_mode(varrow::endpoint::RelayMode::custom(std::move(map)));
  }
  if (auto ca = qiv_p2p_base::store::env_text("QIV_P2P_RELAY_CA")) {
    // A file that can't be read or parsed ends the start here, whether or not own relays are set.
    QIV_TRY(auto pem, read_certificates(*ca));
    varrow::socket::transports::relay::CaRootsConfig roots;
    roots.extra_roots_pem.push_back(std::move(pem));
    builder = std::move(builder).ca_roots_config(std::move(roots));
  }
  // Relays only: no UDP socket at all, whatever the port.
  if (qiv_p2p_base::store::env_text("QIV_P2P_RELAY_ONLY")) return std::move(builder).clear_ip_transports();

  if (port) {
    // Each bind call uses up the builder and returns a new one or an error, so the IPv6 address is
    // added to the IPv4 result. Without a port both calls are skipped and the builder keeps the IP
    // transports it has.
    auto v4 = std::move(builder).bind_addr_with_opts(fmt::format("0.0.0.0:{}", *port), {true, std::nullopt, 0});
    if (!v4) return std::unexpected(std::move(v4.error()));
    auto v6 = std::move(*v4).bind_addr_with_opts(fmt::format("[::]:{}", *port), {true, std::nullopt, 0});
    if (!v6) return std::unexpected(std::move(v6.error()));
    return std::move(*v6);
  }
  return builder;
}

Task<support::Result<varrow::endpoint::Endpoint>> bind_endpoint(std::uint16_t port) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto builder = endpoint_builder(port);
  if (builder) builder = with_dns_servers(std::move(*builder), executor);
  // An unusable setting returns here, since another port would not cure it; only a failed bind
  // leads to the second attempt.
  if (!builder) co_return std::unexpected(std::move(builder.error()));
  auto bound = co_await std::move(*builder).bind();
  if (bound) co_return std::move(*bound);
  support::log::print_err("{} port {} is taken ({}); a random one instead\n", qiv_p2p_base::stamp::stamp(),
             port, bound.error().to_string());
  // bind() used up the first builder, so a new one is made, with the key and the settings read
  // again. If this bind fails too, its error goes to the caller.
  auto again = endpoint_builder(std::nullopt);
  if (again) again = with_dns_servers(std::move(*again), executor);
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return co_await std::move(*again).bind();
}

}  // namespace qiv_p2p::serve
