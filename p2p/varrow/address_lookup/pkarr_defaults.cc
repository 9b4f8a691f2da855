/*
 * Reads the environment on each call and keeps nothing, so a variable changed between two calls
 * changes the answer. The function at the end picks the production or staging setting by asking
 * the endpoint code whether staging is forced.
 */
#include "varrow/address_lookup/pkarr_defaults.h"

#include <cstdlib>
#include <string>

#include "support/log.h"
#include "support/utf8.h"
#include "varrow/endpoint/default_relays.h"

namespace varrow::defaults {
namespace {
constexpr std::string_view kTarget = "varrow::address_lookup";
}

RelayUrl resolve_pkarr_relay(const PkarrRelaySetting& setting) {
  std::string variable(setting.variable);
  // An unset variable and an empty one both go to the placeholder, without a log line.
  if (const char* value = std::getenv(variable.c_str()); value && *value) {
    auto url = RelayUrl::parse(value);
    if (url && (url->scheme() == "http" || url->scheme() == "https")) return std::move(*url);
    QIV_ERROR(kTarget, "ignoring {}: {} is not an http or https URL; using {}", setting.variable,
              support::debug_quoted(value), setting.placeholder);
  }
  // The placeholder has to parse, since its value is taken without a check.
  return RelayUrl::parse(setting.placeholder).value();
}

namespace prod {
RelayUrl default_pkarr_relay() {
  return resolve_pkarr_relay(kPkarrRelay);
}
}  // namespace prod
namespace staging {
RelayUrl default_pkarr_relay() {
  return resolve_pkarr_relay(kPkarrRelay);
}
}  // namespace staging

RelayUrl pkarr_relay_in_force() {
  return endpoint::force_staging_infra() ? staging::default_pkarr_relay()
                                         : prod::default_pkarr_relay();
}

}  // namespace varrow::defaults
