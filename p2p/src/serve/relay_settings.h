// The relay settings of the environment, shared by the endpoint set-up,
// dialing and tickets: the own relays (QIV_P2P_RELAY, comma-separated URLs)
// and the strict setting (QIV_P2P_RELAY_STRICT exactly "1").
//
// Read afresh on every call; safe from any thread.
#pragma once

#include <vector>

#include "support/error.h"
#include "varrow/addr/relay_url.h"

namespace qiv_p2p::serve {

// The own relays in their order; empty when unset or only commas and
// blanks. Error: the first entry that is not a relay URL, with its parse
// error.
support::Result<std::vector<varrow::RelayUrl>> own_relays();

bool relay_strict();

}  // namespace qiv_p2p::serve
