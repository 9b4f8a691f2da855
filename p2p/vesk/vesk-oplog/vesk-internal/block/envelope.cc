/*
 * Writes and reads the outer frame of an encoded block and wraps the columnar reader for its ops.
 * Sections are passed as views and not interpreted here.
 */
#include "vesk-internal/block/envelope.h"

#include "support/record/record.h"
#include "vesk-internal/block/leb128.h"

namespace vesk_internal {

void EncodedBlock::serialize(Bytes& out) const {
  support::record::Writer w(out);
  w.u32(counter_start);
  w.u32(counter_len);
  w.u32(lamport_start);
  w.u32(lamport_len);
  w.u32(n_changes);
  // The sections carry no tags, so this order must match the list in deserialize exactly.
  for (ByteView s : {header, change_meta, cids, keys, positions, ops, delete_id_starts, values}) w.bytes(s);
}

std::expected<EncodedBlock, std::string> EncodedBlock::deserialize(ByteView bytes) {
  EncodedBlock b;
  ByteView in = bytes;
  for (std::uint32_t* field : {&b.counter_start, &b.counter_len, &b.lamport_start, &b.lamport_len, &b.n_changes}) {
    // Each read also moves the view forward, so the fields must be read in the order they were
    // written.
    auto v = block::read_uleb32(in);
    if (!v) return std::unexpected(std::string(v.error()));
    *field = *v;
  }
  for (ByteView* section : {&b.header, &b.change_meta, &b.cids, &b.keys, &b.positions, &b.ops, &b.delete_id_starts,
                            &b.values}) {
    auto n = block::read_uleb64(in);
    if (!n) return std::unexpected(std::string(n.error()));
    // Compared in 64 bits before the casts below, so an oversized length is refused and not cut
    // down to a smaller one.
    if (*n > in.size()) return std::unexpected(std::string(block::kFillWholeBuffer));
    *section = in.first(static_cast<std::size_t>(*n));
    in = in.subspan(static_cast<std::size_t>(*n));
  }
  return b;
}

Bytes encode_ops(std::span<const EncodedOp> rows) { return strevel::to_vec(rows); }

vesk_common::VeskResult<EncodedOpsIter> EncodedOpsIter::open(ByteView ops) {
  auto it = strevel::iter_from_bytes<EncodedOp>(ops);
  if (!it) return std::unexpected(it.error().to_vesk());
  return EncodedOpsIter(std::move(*it));
}

vesk_common::VeskResult<std::optional<EncodedOp>> EncodedOpsIter::next() {
  auto row = it_.next();
  if (!row) return std::unexpected(row.error().to_vesk());
  // An empty optional is the normal end of the rows, distinct from an error.
  return *row;
}

}  // namespace vesk_internal
