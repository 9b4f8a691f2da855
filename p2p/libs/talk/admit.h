// The checks a line passes before it joins a talk, shared by the talk held
// as a value and the talk held in step with its file: either gives the tip
// of the line's feed and a way to the id of an earlier line of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "talk/line.h"

namespace qiv_p2p_talk::admit {

struct Tip {
  std::uint64_t seq = 0;
  std::string id;
  std::uint64_t at = 0;
};

// The id of the feed's line at a seq no higher than the tip's, none when
// the feed holds none there; errors are the holder's own (a failed read).
using IdAt = std::function<support::Result<std::optional<std::string>>(std::uint64_t)>;

// True when `line` is new to the talk `id` (start line `start`, null when
// it has none), false when exactly this line is already there. `tip` is
// the last line of the author's feed, null for an empty feed. Errors: those
// of Talk::insert.
support::Result<bool> check(const Line& line, std::string_view id, const Line* start,
                            const std::vector<std::string>& members, const Tip* tip, const IdAt& id_at);

}  // namespace qiv_p2p_talk::admit
