// Relay passes signed with this device's own key, good from now for a
// lifetime in seconds (see identity/pass.h for the pass itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varrow/key.h"

namespace qiv_p2p_base::pass {

std::string make(const varrow::SecretKey& key, std::string_view aud, std::uint64_t lifetime);

}  // namespace qiv_p2p_base::pass
