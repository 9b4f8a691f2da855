// The prefix of every human log line the node writes to standard error:
// the UTC time of day and the seconds since the process started,
// "09:05:03 +12.3s". A log line is the stamp, a blank and the message.
//
// The start instant is fixed once (the program's entry does it first);
// everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiv_p2p_base::stamp {

// Fixes the process start instant unless it is already fixed.
void fix_start();

// "{:02}:{:02}:{:02} +{:.1}s" for now.
std::string stamp();

// The same text for a wall clock of `unix_seconds` (negative: before 1970)
// and `elapsed` seconds since the start.
std::string stamp_at(std::int64_t unix_seconds, float elapsed);

// Writes one log line to standard error: the stamp, a blank and `line`.
void say(std::string_view line);

}  // namespace qiv_p2p_base::stamp
