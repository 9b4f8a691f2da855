// The pairing pages under "/pair": the page that shows a visitor a code,
// the state its page keeps asking for (with the visitor pass once the code
// was approved), and the approval page for this computer and own devices.
#pragma once

#include <optional>
#include <string_view>

#include "home/config.h"
#include "host/door/door.h"

namespace qiv_p2p_host::door {

struct PairAsk {
  std::string_view path;
  std::string_view host_name;  // the pass's audience
  std::string_view host;       // the Host value, port included
  qiv_home::config::Reach standing;
  std::optional<std::string_view> cookies;
  bool secure = false;  // reached through a public name
};

Task<Response> pair_pages(const Door& door, Request& request, const PairAsk& ask);

}  // namespace qiv_p2p_host::door
