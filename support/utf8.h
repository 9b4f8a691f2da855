// UTF-8 checks for text that arrives from outside (environment variables,
// file names, peers' JSON): validation, the lossy form that replaces every
// invalid sequence with U+FFFD, and removal of control characters before text
// reaches a terminal. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace support {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// `bytes` with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without C0 controls, DEL and C1 controls (U+0080..U+009F), so that a
// peer's text cannot move the cursor or send escape sequences. Invalid
// sequences are replaced as by utf8_lossy first.
std::string without_controls(std::string_view text);

// Unicode code points of valid UTF-8 text (invalid bytes count one each).
std::size_t code_points(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters
// escaped ("\n", "\u{1b}"), so it prints on one line whatever it holds.
std::string debug_quoted(std::string_view text);

}  // namespace support
