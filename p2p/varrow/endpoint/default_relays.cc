/*
 * Builds the default relay configurations, relay maps and DNS origins from environment variables,
 * with placeholder hosts as the fallback. For a relay, relay_of first tries the variable as a
 * whole URL, told apart by "://", and otherwise asks resolve_host for a host name; DNS origins go
 * straight to resolve_host. Nothing is cached, so each call reads the environment again.
 */
#include "varrow/endpoint/default_relays.h"

#include <cstdlib>

#include "support/log.h"
#include "support/utf8.h"

namespace varrow::defaults {
namespace {

constexpr std::string_view kLogTarget = "varrow::endpoint";

// The relay a setting names as a whole URL, when it does.
std::optional<RelayUrl> relay_url_setting(const RelayHostSetting& setting) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string variable(setting.variable);
  const char* value = std::getenv(variable.c_str());
  if (!value || !std::string_view(value).contains("://")) return std::nullopt;
  auto url = RelayUrl::parse(value);
  if (url && (url->scheme() == "https" || url->scheme() == "http")) return *url;
  QIV_ERROR(kLogTarget, "ignoring {}: {} is not an http or https URL; using {}", setting.variable,
            support::debug_quoted(value), setting.placeholder);
  return RelayUrl::parse("https://" + std::string(setting.placeholder) + "/").value();
}

RelayConfig relay_of(const RelayHostSetting& setting) {
  if (auto url = relay_url_setting(setting)) return RelayConfig{*url, kDefaultRelayQuicPort, std::nullopt};
  auto host = resolve_host(setting);
  auto url = RelayUrl::parse("https://" + host + "/");
  if (!url) {
    // Unreachable for a checked host name; keep the placeholder rather than fail.
    QIV_ERROR(kLogTarget, "relay host {:?} does not make a URL: {}", host, url.error().to_string());
    url = RelayUrl::parse("https://" + std::string(setting.placeholder) + "/");
  }
  return RelayConfig{*url, kDefaultRelayQuicPort, std::nullopt};
}

}  // namespace

bool is_host_name(std::string_view name) {
  // Only one final dot is dropped: "a.." becomes "a." and fails at the end on its empty last
  // label.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      // The label counter grows only for accepted characters; the 63rd passes and the 64th fails.
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  // No dot follows the last label, so its checks are repeated here.
  return label > 0 && prev != '-';
}

std::string resolve_host(const RelayHostSetting& setting) {
  std::string variable(setting.variable);
  // An empty variable counts as unset and logs nothing.
  if (const char* value = std::getenv(variable.c_str()); value && *value && !std::string_view(value).contains("://")) {
    std::string_view text(value);
    if (is_host_name(text)) {
      std::string host(text);
      if (host.back() != '.') host.push_back('.');
      return host;
    }
    QIV_ERROR(kLogTarget, "ignoring {}: {} is not a host name; using {}", setting.variable,
              support::debug_quoted(text), setting.placeholder);
  }
  return std::string(setting.placeholder);
}

namespace prod {
RelayConfig default_na_east_relay() {
  return relay_of(kNaEast);
}
RelayConfig default_na_west_relay() {
  return relay_of(kNaWest);
}
RelayConfig default_eu_relay() {
  return relay_of(kEu);
}
RelayConfig default_ap_relay() {
  return relay_of(kAp);
}
RelayMap default_relay_map() {
  return RelayMap::from_configs(
      {default_na_east_relay(), default_na_west_relay(), default_eu_relay(), default_ap_relay()});
}
std::string default_dns_origin_domain() {
  return resolve_host(kDnsOrigin);
}
}  // namespace prod

namespace staging {
RelayConfig default_na_east_relay() {
  return relay_of(kNaEast);
}
RelayConfig default_eu_relay() {
  return relay_of(kEu);
}
RelayMap default_relay_map() {
  return RelayMap::from_configs({default_na_east_relay(), default_eu_relay()});
}
std::string default_dns_origin_domain() {
  return resolve_host(kDnsOrigin);
}
}  // namespace staging

}  // namespace varrow::defaults

namespace varrow::endpoint {

bool force_staging_infra() {
  const char* value = std::getenv(std::string(kForceStagingRelaysVariable).c_str());
  // The text is not interpreted: "0" or "false" switches staging on just as "1" does.
  return value && *value && support::is_utf8(value);
}

}  // namespace varrow::endpoint
