// The human face of the command line: turns one event of the node into the
// words a person sees on standard output. Unknown events are written as one
// JSON line; results that match no known shape are not written at all.
// Texts that come from other devices are cleaned of control characters.
//
// Never fails, never reads input, remembers nothing between calls; used by
// one exchange at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <ostream>

namespace qiv_p2p {

void show(const nlohmann::json& event, std::ostream& out);

// The same, with the wall-clock time (milliseconds since 1970) that the ages
// of offline devices are measured from.
void show_at(const nlohmann::json& event, std::ostream& out, std::uint64_t now_ms);

}  // namespace qiv_p2p
