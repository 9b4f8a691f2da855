/*
 * Turns container ids into compact records that point into shared peer and key tables, and back.
 * On the way out, from_containers fills the registers and encode writes the records; on the way
 * in, decode checks the form of each record, and as_container_id checks its indexes once the
 * tables are known.
 */
#include "vesk-internal/block/container_arena.h"

#include <algorithm>
#include <string>

#include "strevel/error.h"
#include "support/record/record.h"

namespace vesk_internal::encoding {

namespace {

using vesk_common::ContainerType;
using vesk_common::VeskError;

constexpr std::uint64_t kFields = 4;
// The stated count is the input's word; room grows as records arrive.
constexpr std::size_t kMaxReserve = 65'536;
// Field count, is_root, kind, and one byte for each of the two varints.
constexpr std::size_t kMinRecordBytes = 5;

std::unexpected<VeskError> malformed(std::string why) {
  return std::unexpected(strevel::ColumnarError::ColumnarDecode(std::move(why)).to_vesk());
}

}  // namespace

vesk_common::VeskResult<ContainerID> EncodedContainer::as_container_id(
    std::span<const InternalString> keys, std::span<const PeerID> peers) const {
  // The kind is not checked here; decode has already refused codes above the highest known one.
  const ContainerType type = ContainerType::from_code(kind);
  if (is_root) {
    // Widened with its sign and compared as unsigned: a negative index fails.
    const auto idx = static_cast<std::uint64_t>(static_cast<std::int64_t>(key_idx_or_counter));
    if (idx >= keys.size()) return std::unexpected(VeskError::DecodeDataCorruptionError());
    return ContainerID::root(keys[idx], type);
  }
  // The index is compared at its full 64-bit width before use, so a value from the input cannot
  // reach past the peer table.
  if (peer_idx >= peers.size()) return std::unexpected(VeskError::DecodeDataCorruptionError());
  return ContainerID::new_normal({peers[peer_idx], key_idx_or_counter}, type);
}

ContainerArena ContainerArena::from_containers(std::span<const ContainerID> ids,
                                               ValueRegister<PeerID>& peers,
                                               ValueRegister<InternalString>& keys) {
  ContainerArena a;
  a.containers_.reserve(ids.size());
  for (const ContainerID& id : ids) {
    EncodedContainer e;
    e.kind = id.container_type().to_code();
    if (id.is_root()) {
      e.is_root = true;
      // The record stores only the index, so the key and peer tables must be written out after
      // this loop has registered its values.
      e.key_idx_or_counter = static_cast<std::int32_t>(keys.register_value(id.name()));
    } else {
      e.peer_idx = peers.register_value(id.peer());
      e.key_idx_or_counter = id.counter();
    }
    a.containers_.push_back(e);
  }
  return a;
}

std::vector<std::uint8_t> ContainerArena::encode() const {
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  w.usize(containers_.size());
  for (const EncodedContainer& e : containers_) {
    // The count goes before each record because decode reads it first. The four values after it
    // must keep the order in which decode reads them.
    w.u64(kFields);
    w.u8(e.is_root ? 1 : 0);
    w.u8(e.kind);
    w.u64(e.peer_idx);
    w.i32(e.key_idx_or_counter);
  }
  return out;
}

vesk_common::VeskResult<ContainerArena> ContainerArena::decode(
    std::span<const std::uint8_t> bytes) {
  support::record::Reader r(bytes);
  auto n = r.seq_len(kMinRecordBytes);
  if (!n) return malformed(n.error().message());
  ContainerArena a;
  a.containers_.reserve(std::min(*n, kMaxReserve));
  for (std::size_t i = 0; i < *n; ++i) {
    auto fields = r.u64();
    if (!fields) return malformed(fields.error().message());
    if (*fields < kFields) return malformed("invalid container record");
    auto is_root = r.u8();
    if (!is_root) return malformed(is_root.error().message());
    if (*is_root > 1) return malformed("invalid container record");
    auto kind = r.u8();
    if (!kind) return malformed(kind.error().message());
    if (*kind > ContainerType::kMaxCode) return malformed("invalid container kind");
    auto peer_idx = r.u64();
    if (!peer_idx) return malformed(peer_idx.error().message());
    // Any sign is accepted, since the key table is not at hand: for a root this is an index
    // checked later, for other ids a counter.
    auto value = r.i32();
    if (!value) return malformed(value.error().message());
    a.containers_.push_back({*is_root == 1, *kind, *peer_idx, *value});
  }
  return a;
}

}  // namespace vesk_internal::encoding
