/*
 * Appends each write as its own piece beside the set of covered ranges; to_vec replays the pieces
 * in arrival order, so later bytes overwrite earlier ones.
 */
#include "varrow-blobs/store/util/sparse_mem_file.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace varrow_blobs::store::util {

support::Status SparseMemFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // The subtraction keeps the test itself from wrapping: at offset UINT64_MAX - 2, two bytes pass
  // and three fail.
  if (bytes.size() > UINT64_MAX - offset) {
    return support::fail(support::Error(std::make_error_code(std::errc::invalid_argument), "offset overflow"));
  }
  if (bytes.empty()) return {};
  ranges_ |= support::RangeSet::range(offset, offset + bytes.size());
  pieces_.push_back({offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  return {};
}

std::vector<std::uint8_t> SparseMemFile::to_vec(std::uint64_t len) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len), 0);
  for (const auto& p : pieces_) {
    // Skipped first, since len - p.offset would wrap for a piece that starts past len.
    if (p.offset >= len) continue;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p.bytes.size(), len - p.offset));
    std::memcpy(out.data() + p.offset, p.bytes.data(), n);
  }
  return out;
}

}  // namespace varrow_blobs::store::util
