// The default infrastructure's signed-record (pkarr) relays, production and
// staging. Like the relay hosts (endpoint/default_relays.h) they are
// settings of a deployment: the values built in are placeholders under the
// reserved ".invalid" domain, and each is replaced by the environment
// variable named beside it (an http or https URL). A value that is not such
// a URL is refused with an error line and the placeholder is kept.
//
// Thread-safety: pure functions of the environment; any thread.
#pragma once

#include <string_view>

#include "varrow/addr/relay_url.h"

namespace varrow::defaults {

struct PkarrRelaySetting {
  std::string_view variable;
  std::string_view placeholder;
};

namespace prod {
inline constexpr PkarrRelaySetting kPkarrRelay{"VARROW_PKARR_RELAY",
                                               "https://pkarr.qiv-p2p.invalid./pkarr"};
RelayUrl default_pkarr_relay();
}  // namespace prod

namespace staging {
inline constexpr PkarrRelaySetting kPkarrRelay{"VARROW_STAGING_PKARR_RELAY",
                                               "https://staging-pkarr.qiv-p2p.invalid./pkarr"};
RelayUrl default_pkarr_relay();
}  // namespace staging

// The setting's URL: the variable's value when it is an http or https URL,
// else the placeholder.
RelayUrl resolve_pkarr_relay(const PkarrRelaySetting& setting);
// The staging relay when VARROW_FORCE_STAGING_RELAYS selects staging.
RelayUrl pkarr_relay_in_force();

}  // namespace varrow::defaults
