/*
 * Joins already formatted entries into one bracketed text, on a single line or one per line.
 */
#include "vesk-delta/debug_form.h"

namespace vesk_delta::detail {

std::string debug_list(std::span<const std::string> entries, bool pretty) {
  std::string out = "[";
  if (entries.empty()) return out + "]";
  bool first = true;
  for (const std::string& e : entries) {
    if (pretty) {
      out.append("\n    ");
      for (char c : e) {
        out.push_back(c);
        // An entry may itself span several lines, so its later lines are indented too.
        if (c == '\n') out.append("    ");
      }
      out.push_back(',');
    } else {
      if (!first) out.append(", ");
      out.append(e);
    }
    first = false;
  }
  out.append(pretty ? "\n]" : "]");
  return out;
}

}  // namespace vesk_delta::detail
