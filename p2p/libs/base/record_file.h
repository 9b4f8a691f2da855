// The node's own record files that nothing else can rebuild (the people it
// knows, their grants, held asks, whom notes are shared with, the Circle
// log): each written whole and durably, then the same bytes again to its
// last-good copy "NAME.good".
//
// A file that is there but does not read (cut short, empty, not the record,
// a folder, a file this user may not read) is an error, never an empty
// value: readers take its good copy, writes fail naming it and leave it as
// it is, and at the node's start `mend` moves it aside as "NAME.damaged"
// (numbered when that name is taken) and puts its good copy in its place.
//
// No lock: the modules that own the files serialise their read-modify-write
// cycles. Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_p2p_base::record_file {

// Whether the bytes read as the record; the reason when not.
using Check = std::function<support::Status(std::string_view bytes)>;

// "NAME.good" beside the file.
std::filesystem::path good_path(const std::filesystem::path& path);

// The bytes of the file when they read, else those of its good copy when
// they read; none when neither is there. Error: "{path} doesn't read"
// over the reason, when one of them is there and neither reads.
support::Result<std::optional<std::string>> read(const std::filesystem::path& path, const Check& check);

// The bytes a change starts from: the file's, or its good copy's when only
// that is there; none when neither is. Error: "{path} doesn't read: kept as
// it is, nothing written over it" over the reason, when the one there does
// not read.
support::Result<std::optional<std::string>> to_change(const std::filesystem::path& path, const Check& check);

// The file, then its good copy, each through store::write_whole (mode 0600).
support::Status write(const std::filesystem::path& path, std::string_view bytes);

// At the node's start, before anything reads or writes the file: one that
// is there and doesn't read goes aside as "NAME.damaged", and its good copy,
// when that reads, takes its place (so does a good copy of a missing file:
// a crash between the two steps leaves that). The line that tells the user
// what was done, naming the file; none when nothing was. `without` says
// what a set-aside file with no good copy means, e.g. "it starts empty".
std::optional<std::string> mend(const std::filesystem::path& path, const Check& check, std::string_view without);

}  // namespace qiv_p2p_base::record_file
