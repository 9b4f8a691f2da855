/*
 * Walks the text once with a counter instead of recursion, so deep input costs no stack, and stops
 * at the first bracket past the limit.
 */
#include "host/json_depth.h"

namespace qiv_p2p::host {

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // Skips the next character, so the quote in "a\"[" doesn't end the string and expose the
        // bracket.
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is passed over, since the unsigned count would wrap.
      --depth;
    }
  }
  return true;
}

}  // namespace qiv_p2p::host
