/*
 * Renders tags for people and orders them by their raw bytes; debug wraps what display returns, so
 * both show the same form.
 */
#include "varrow-blobs/tag.h"

#include <algorithm>

#include "support/encoding.h"
#include "support/utf8.h"

namespace varrow_blobs {

std::string Tag::display() const {
  std::string_view text(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  // The bytes 61 62 give ab in quotes; a lone ff is not UTF-8 and gives ff without quotes.
  if (support::is_utf8(text)) return fmt::format("\"{}\"", text);
  return support::hex_encode(bytes_.span());
}

std::string Tag::debug(bool pretty) const {
  return pretty ? fmt::format("Tag(\n    {},\n)", display()) : fmt::format("Tag({})", display());
}

std::strong_ordering operator<=>(const Tag& a, const Tag& b) {
  return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.end(), b.bytes_.begin(), b.bytes_.end());
}

}  // namespace varrow_blobs
