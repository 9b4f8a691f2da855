// The entries of one folder under their names as text, where a name that
// isn't UTF-8 has its invalid sequences replaced: two names that differ
// only in such bytes come out as one text, and only one of them can be
// kept under it. The entry whose name is already that text keeps it, else
// the first in byte order; every other is told as lost, never dropped
// silently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qiv_p2p_base::lossy_names {

// What follows the path of an entry that could not be kept.
inline constexpr std::string_view kNotUtf8 = " (a name that isn't UTF-8)";

struct Named {
  std::string raw;   // the name on disk
  std::string text;  // as UTF-8 text
};

struct Names {
  std::vector<Named> kept;        // in byte order of `raw`
  std::vector<std::string> lost;  // their texts, in byte order of their raw names
};

// `raws`: one folder's entry names, in any order.
Names resolve(std::vector<std::string> raws);

}  // namespace qiv_p2p_base::lossy_names
