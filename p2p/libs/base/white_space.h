// The Unicode White_Space set for the texts that users and peers hand us
// (invite lines, talk names, log lines): tab, line feed, vertical tab, form
// feed, carriage return, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000. Pure functions.
#pragma once

#include <string_view>

namespace qiv_p2p_base {

bool is_white_space(char32_t c);
// Without white space at both ends. Invalid UTF-8 is left as it is.
std::string_view trim_white_space(std::string_view text);
bool has_white_space(std::string_view text);

}  // namespace qiv_p2p_base
