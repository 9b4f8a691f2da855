/*
 * Turns three environment variables into changes on an endpoint builder. Each reader parses one
 * variable and gives an empty result when it is unset or empty, which the two with_ functions take
 * to mean there is nothing to override. A value that does not parse travels up through QIV_TRY
 * before the builder is changed, so the caller gets the error and no half-configured builder.
 * Nothing is remembered between calls.
 */
#include "serve/lookup_settings.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "base/store.h"
#include "base/white_space.h"
#include "support/utf8.h"
#include "varrow/address_lookup/dns_address_lookup.h"
#include "varrow/address_lookup/pkarr_publisher.h"
#include "varrow/address_lookup/pkarr_resolver.h"
#include "varrow/endpoint/default_relays.h"

namespace qiv_p2p::serve {
namespace {

namespace al = varrow::address_lookup;

constexpr const char* kDnsServer = "QIV_P2P_DNS_SERVER";
constexpr const char* kDnsOrigin = "QIV_P2P_DNS_ORIGIN";
constexpr const char* kPkarrRelay = "QIV_P2P_PKARR_RELAY";

}  // namespace

support::Result<std::vector<varrow::SocketAddr>> dns_servers() {
  std::vector<varrow::SocketAddr> servers;
  auto text = qiv_p2p_base::store::env_text(kDnsServer);
  if (!text) return servers;
  std::string_view rest = *text;
  // At the last entry comma is npos: substr(0, npos) then yields all that is left, and the loop
  // must end before comma + 1 wraps round to 0.
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = qiv_p2p_base::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      auto addr = varrow::SocketAddr::parse(piece);
      if (!addr) {
        return support::fail(fmt::format("{}: {} is not a socket address", kDnsServer,
                                         support::debug_quoted(piece)));
      }
      servers.push_back(*addr);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return servers;
}

support::Result<std::optional<std::string>> dns_origin() {
  auto text = qiv_p2p_base::store::env_text(kDnsOrigin);
  if (!text || text->empty()) return std::optional<std::string>();
  if (!varrow::defaults::is_host_name(*text)) {
    return support::fail(
        fmt::format("{}: {} is not a host name", kDnsOrigin, support::debug_quoted(*text)));
  }
  std::string origin = *text;
  // The zone ends up in one form, "dns.test" and "dns.test." both giving "dns.test."; back() needs
  // the non-empty text ensured above.
  if (origin.back() != '.') origin.push_back('.');
  return std::optional<std::string>(std::move(origin));
}

support::Result<std::optional<varrow::RelayUrl>> pkarr_relay() {
  auto text = qiv_p2p_base::store::env_text(kPkarrRelay);
  if (!text || text->empty()) return std::optional<varrow::RelayUrl>();
  auto url = varrow::RelayUrl::parse(*text);
  if (!url) return support::fail(std::move(url.error()).context(kPkarrRelay));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return support::fail(fmt::format("{}: {} is not an http or https URL", kPkarrRelay,
                                     support::debug_quoted(*text)));
  }
  return std::optional<varrow::RelayUrl>(std::move(*url));
}

support::Result<varrow::endpoint::Builder> with_lookup_settings(varrow::endpoint::Builder builder) {
  QIV_TRY(auto origin, dns_origin());
  QIV_TRY(auto relay, pkarr_relay());
  // One setting is enough to rebuild the three lookups, because the clear below drops the default
  // ones too. With just an origin, publisher and resolver come from ostrel_dns() again; with just
  // a relay, the zone is the default one.
  if (origin || relay) {
    auto publisher = relay ? al::PkarrPublisherBuilder(*relay) : al::PkarrPublisher::ostrel_dns();
    auto resolver = relay ? al::PkarrResolverBuilder(*relay) : al::PkarrResolver::ostrel_dns();
    std::string zone = origin ? *origin
                              : (varrow::endpoint::force_staging_infra()
                                     ? varrow::defaults::staging::default_dns_origin_domain()
                                     : varrow::defaults::prod::default_dns_origin_domain());
    // Clearing comes first, or the defaults would stay in force beside the replacements.
    builder = std::move(builder)
                  .clear_address_lookup()
                  .address_lookup(std::make_unique<al::PkarrPublisherBuilder>(std::move(publisher)))
                  .address_lookup(std::make_unique<al::PkarrResolverBuilder>(std::move(resolver)))
                  .address_lookup(std::make_unique<al::DnsAddressLookupBuilder>(std::move(zone)));
  }
  return builder;
}

support::Result<varrow::endpoint::Builder> with_dns_servers(varrow::endpoint::Builder builder,
                                                            boost::asio::any_io_executor executor) {
  QIV_TRY(auto servers, dns_servers());
  if (!servers.empty()) {
    varrow::dns::ResolverConfig config;
    config.name_servers = std::move(servers);
    QIV_TRY(auto resolver,
            varrow::dns::DnsResolver::create(std::move(executor), std::move(config)));
    builder = std::move(builder).dns_resolver(std::move(resolver));
  }
  return builder;
}

}  // namespace qiv_p2p::serve
