/*
 * Reads the relay settings from the environment on each call and keeps nothing between calls.
 */
#include "serve/relay_settings.h"

#include <string>
#include <string_view>

#include "base/store.h"
#include "base/white_space.h"

namespace qiv_p2p::serve {

support::Result<std::vector<varrow::RelayUrl>> own_relays() {
  std::vector<varrow::RelayUrl> relays;
  auto text = qiv_p2p_base::store::env_text("QIV_P2P_RELAY");
  if (!text) return relays;
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma this takes all that is left, so the last entry is handled before the
    // loop ends.
    std::string_view piece = qiv_p2p_base::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      auto url = varrow::RelayUrl::parse(piece);
      // One bad entry fails the whole call, and the relays parsed before it are dropped.
      if (!url) return std::unexpected(std::move(url.error()));
      relays.push_back(std::move(*url));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return relays;
}

bool relay_strict() {
  auto text = qiv_p2p_base::store::env_text("QIV_P2P_RELAY_STRICT");
  return text && *text == "1";
}

}  // namespace qiv_p2p::serve
