// `Tag`: the persistent name of a root that keeps a blob or a hash sequence
// alive in the store. Any byte string (the empty one too) names a tag; text
// names are their UTF-8 bytes. Tags compare and order by their bytes, a
// prefix before every longer name it starts. Immutable and shared: copies
// share one buffer; any thread.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/shared_bytes.h"

namespace varrow_blobs {

class Tag {
 public:
  Tag() = default;
  explicit Tag(std::string_view text)
      : bytes_(support::SharedBytes::copy_of(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {}
  explicit Tag(support::SharedBytes bytes) : bytes_(std::move(bytes)) {}
  static Tag from_bytes(std::span<const std::uint8_t> bytes) { return Tag(support::SharedBytes::copy_of(bytes)); }

  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  const support::SharedBytes& shared() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

  // The text between double quotes when the bytes are UTF-8, else the bytes
  // in lower-case hex.
  std::string display() const;
  // "Tag(<display>)"; the pretty form puts the display form on its own line.
  std::string debug(bool pretty = false) const;

  friend bool operator==(const Tag& a, const Tag& b) { return a.bytes_ == b.bytes_; }
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b);

 private:
  support::SharedBytes bytes_;
};

}  // namespace varrow_blobs

template <>
struct fmt::formatter<varrow_blobs::Tag> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const varrow_blobs::Tag& t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", t.display());
  }
};
