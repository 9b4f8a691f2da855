/*
 * Escapes in one pass over the input, so the "&" of an entity just written is not escaped again.
 */
#include "base/markup.h"

namespace qiv_p2p_base {

std::string markup_escaped(std::string_view text, Apostrophe apostrophe) {
  std::string out;
  // A lower bound: each escaped character takes more, "<" four bytes for one.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        if (apostrophe == Apostrophe::Escaped) out += "&apos;";
        else out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qiv_p2p_base
