/*
 * Converts between full positions and rows of shared prefix length plus remaining bytes. Building
 * and decoding only collect rows that view the caller's bytes; the prefixes are not checked until
 * try_parse_to_positions, which copies each position out in table order because each one needs the
 * expanded one before it.
 */
#include "vesk-internal/block/position_arena.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "strevel/columnar.h"

namespace vesk_internal::encoding {

namespace {

using vesk_common::VeskError;

struct Row {
  std::uint64_t common_prefix_length = 0;
  ByteView rest;
  using Columns = strevel::Columns<strevel::RleColumn<&Row::common_prefix_length>,
                                   strevel::GenericColumn<&Row::rest>>;
};

std::unexpected<VeskError> fail(std::string_view why) {
  return std::unexpected(
      VeskError::DecodeError(fmt::format("Decode position arena failed: {}", why)));
}

}  // namespace

PositionArena PositionArena::from_positions(std::span<const ByteView> positions) {
  PositionArena a;
  a.deltas_.reserve(positions.size());
  ByteView prev;
  for (ByteView p : positions) {
    const std::size_t n = std::min(prev.size(), p.size());
    // For 80 followed by 80 40 80 (hex), the rows are {0, 80} and {1, 40 80}.
    std::size_t common = 0;
    while (common < n && prev[common] == p[common]) ++common;
    a.deltas_.push_back({common, p.subspan(common)});
    // Remaining bytes plus one per row stand in for the encoded size, which is not known before
    // encoding but which the expansion limit needs.
    a.encoded_size_ += p.size() - common + 1;
    prev = p;
  }
  return a;
}

std::vector<std::uint8_t> PositionArena::encode() const {
  std::vector<Row> rows;
  rows.reserve(deltas_.size());
  for (const PositionDelta& d : deltas_) rows.push_back({d.common_prefix_length, d.rest});
  return strevel::to_vec(std::span<const Row>(rows));
}

vesk_common::VeskResult<PositionArena> PositionArena::decode(ByteView bytes) {
  auto rows = strevel::iter_from_bytes<Row>(bytes);
  if (!rows) return std::unexpected(rows.error().to_vesk());
  PositionArena a;
  a.encoded_size_ = bytes.size();
  for (;;) {
    auto next = rows->next();
    // An error is a damaged row; a result holding no row is the normal end of the table.
    if (!next) return std::unexpected(next.error().to_vesk());
    if (!*next) break;
    a.deltas_.push_back({(*next)->common_prefix_length, (*next)->rest});
  }
  return a;
}

vesk_common::VeskResult<std::vector<std::vector<std::uint8_t>>>
PositionArena::try_parse_to_positions() const {
  // The row count takes over when it exceeds the byte size. For 100 bytes and 10 rows the limit is
  // 100 * 64 + 65536 = 71936 bytes.
  const std::size_t budget = std::max(encoded_size_, deltas_.size()) * 64 + (std::size_t{1} << 16);
  std::size_t total = 0;
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(deltas_.size());
  for (const PositionDelta& d : deltas_) {
    if (out.empty() && d.common_prefix_length != 0) return fail("first common prefix is nonzero");
    if (!out.empty() && d.common_prefix_length > out.back().size())
      return fail("common prefix out of range");
    const auto common = static_cast<std::size_t>(d.common_prefix_length);
    if (d.rest.size() >= std::numeric_limits<std::size_t>::max() - common)
      return fail("position length overflow");
    const std::size_t len = common + d.rest.size();
    total += len;
    // Tested before the reserve, so a row that passes the limit is refused before its memory is
    // taken.
    if (total > budget) return fail("position length overflow");
    std::vector<std::uint8_t> p;
    p.reserve(len);
    if (!out.empty())
      p.insert(p.end(), out.back().begin(),
               out.back().begin() + static_cast<std::ptrdiff_t>(common));
    p.insert(p.end(), d.rest.begin(), d.rest.end());
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vesk_internal::encoding
