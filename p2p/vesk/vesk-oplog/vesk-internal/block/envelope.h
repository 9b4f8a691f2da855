// The envelope of one encoded change block (`EncodedBlock`): five range
// numbers (counter start and length, Lamport start and length, change
// count) as unsigned LEB128 u32s, then eight length-prefixed byte
// sections: header, change_meta, cids, keys, positions, ops,
// delete_id_starts, values. And the ops section's columnar table
// (`EncodedOp` rows: container index and prop delta run-length, value type
// and length run-length), written whole and read lazily row by row.
//
// A read block keeps views into the input bytes, which must outlive it.
// Pure functions and plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "strevel/columnar.h"
#include "vesk-common/error.h"

namespace vesk_internal {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

struct EncodedBlock {
  std::uint32_t counter_start = 0;
  std::uint32_t counter_len = 0;
  std::uint32_t lamport_start = 0;
  std::uint32_t lamport_len = 0;
  std::uint32_t n_changes = 0;
  ByteView header;
  ByteView change_meta;
  ByteView cids;
  ByteView keys;
  ByteView positions;
  ByteView ops;
  ByteView delete_id_starts;
  ByteView values;

  void serialize(Bytes& out) const;
  Bytes serialize() const {
    Bytes out;
    serialize(out);
    return out;
  }
  // Fails with the reason ("failed to fill whole buffer" and the like);
  // bytes after the last section are not looked at.
  static std::expected<EncodedBlock, std::string> deserialize(ByteView bytes);
};

struct EncodedOp {
  std::uint32_t container_index = 0;
  std::int32_t prop = 0;
  std::uint8_t value_type = 0;
  std::uint32_t len = 0;

  using Columns = strevel::Columns<strevel::DeltaRleColumn<&EncodedOp::container_index>,
                                   strevel::DeltaRleColumn<&EncodedOp::prop>,
                                   strevel::RleColumn<&EncodedOp::value_type>, strevel::RleColumn<&EncodedOp::len>>;
  friend bool operator==(const EncodedOp&, const EncodedOp&) = default;
};

// The ops section: field count 1, column count 4, the four columns.
Bytes encode_ops(std::span<const EncodedOp> rows);

// Lazy reader of the ops section.
class EncodedOpsIter {
 public:
  // Checks the field and column counts (more than four columns: the first
  // four are read).
  static vesk_common::VeskResult<EncodedOpsIter> open(ByteView ops);
  // The next row, nothing at the end, or the first column error (a delta
  // sum outside its column's type: "<sum> cannot be safely converted from
  // i128").
  vesk_common::VeskResult<std::optional<EncodedOp>> next();

 private:
  explicit EncodedOpsIter(strevel::TableIter<EncodedOp> it) : it_(std::move(it)) {}
  strevel::TableIter<EncodedOp> it_;
};

}  // namespace vesk_internal
