// The data folder at the node's start: made 0700 as its owner's alone (an
// existing folder or anything in it that other local users could read is
// narrowed to its owner, one log line says how much), a folder the node
// can't use named in the error with what to do, and what killed writers
// left tidied before any task reads or writes there.
#pragma once

#include <cstddef>
#include <filesystem>

#include "support/error.h"

namespace qiv_p2p::serve {

// Makes the folder (its parents as usual, the folder itself 0700) when it
// is not there.
support::Status make_private_folder(const std::filesystem::path& folder);

// Takes the group and other bits off the folder and everything under it
// (links are left alone, never followed) when the folder itself was open
// to others; how many entries changed.
std::size_t narrow_to_owner(const std::filesystem::path& folder);

// `why` (a failure to make, lock or write in the data folder) as the user
// reads it: the folder named and what to do, e.g. "the disk of the data
// folder {path} is full: free some space on it and start again" over the
// system's error.
support::Error unusable(const std::filesystem::path& folder, support::Error why);

// Whether the bytes of "circle.log" read as a Circle log.
support::Status circle_log_reads(std::string_view bytes);

// Before any task reads or writes the data folder: removes the temporaries
// of writes a kill cut short (stale_temps) in it, "talks", "notes", the
// versions store and each kept folder's place there, and mends the record
// files (record_file::mend: people.h's four and the Circle log), one line
// each on standard error for what was done.
void tidy_at_start(const std::filesystem::path& folder);

}  // namespace qiv_p2p::serve
