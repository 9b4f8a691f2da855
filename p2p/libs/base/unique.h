// Free file names in a folder, the way received files avoid overwriting what
// is already there: "report.pdf", then "report (1).pdf", "report (2).pdf".
//
// `unique` claims the name it picks: it creates the file exclusively in the
// same step that finds the name free, so two writers at once never get the
// same name, and a link there (even one to nothing) counts as taken, so a
// claimed file is never created somewhere else through a link. A caller
// that has its bytes elsewhere (a part file moved into place) walks the
// same names with `numbered` and moves without replacing. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_p2p_base::unique {

// The longest name of one folder entry the file systems we write to take.
inline constexpr std::size_t kNameMax = 255;

// The name of candidate `n`: the name itself for 0, else "stem (n).ext",
// the extension after the last dot unless that dot starts the name; text
// that is not UTF-8 replaced in stem and extension. A candidate that would
// pass kNameMax has its stem cut (never inside a character), or, when the
// extension leaves too little of it, is numbered as a name without one.
std::string numbered(std::string_view name, std::uint64_t n);

// The hidden name a file or folder named `name` is written under until it
// is whole: ".{name}.qiv-part". Where that, numbered, could pass kNameMax,
// the name is cut (never inside a character) and a part of its hash kept
// after a "~", so two long names that share their beginning still get
// names of their own.
std::string part_name(std::string_view name);

// Whether a folder entry is named as part_name (or a numbered candidate of
// one) names it: a hidden name ending in ".qiv-part".
bool is_part_name(std::string_view entry);

// Creates an empty file (mode 0666 before the umask) at folder/numbered(name,
// n) for the first n at which nothing exists, and gives its path. Errors:
// the system's error for anything but a taken name (a missing folder, no
// permission, a name too long).
support::Result<std::filesystem::path> unique(const std::filesystem::path& folder,
                                              std::string_view name);

// Moves `from` (a file or a folder) to folder/numbered(name, n) for the
// first n at which nothing exists, never replacing an entry, not even one
// another writer put there a moment before; the path it went to. Errors:
// the system's.
support::Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                         const std::filesystem::path& folder,
                                                         std::string_view name);

}  // namespace qiv_p2p_base::unique
