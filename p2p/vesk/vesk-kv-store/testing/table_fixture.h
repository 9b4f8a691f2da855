// Test helpers: byte strings from text, and a table assembled by hand from
// stored block bodies, so that tests can lay out blocks (malformed ones,
// frames written by other tools) that the builder would never produce.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk-kv-store/compression.h"
#include "vesk-kv-store/sstable.h"

namespace vesk_kv_store::testing {

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline SharedBytes shared(std::string_view s) { return SharedBytes(bytes(s)); }
inline std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

struct RawBlock {
  Bytes body;  // as stored, before the checksum
  std::string first_key;
  std::optional<std::string> last_key;  // none: a large block
  std::uint8_t compression = 0;
  bool fix_checksum = true;
};

// "VESK", 0, the blocks with their checksums, then the metas, their
// checksum and the meta offset.
Bytes assemble_table(const std::vector<RawBlock>& blocks);

// A normal block's plain body from its entries (prefix lengths computed as
// the writer does not: the caller gives them).
struct RawEntry {
  std::uint8_t prefix = 0;
  std::string suffix;
  std::string value;
};
Bytes normal_body(const std::vector<RawEntry>& entries);

void put_u32(Bytes& out, std::uint32_t v);

}  // namespace vesk_kv_store::testing
