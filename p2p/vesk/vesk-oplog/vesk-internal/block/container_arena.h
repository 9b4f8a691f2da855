// The container table of encoded history: one `EncodedContainer` record per
// container id (is_root, kind code, creator peer index, and the counter or
// the index of the root's name in the key table), built from ids with the
// peer and key registers, written as a LEB128 count followed by the records,
// and read back with every index checked against the block's tables.
//
// Readers refuse malformed bytes with the columnar codec's error (fewer than
// four fields, an is_root byte other than 0 or 1, a bad varint, too few
// bytes); a record that declares more than four fields is read as four. An
// index outside its table is DecodeDataCorruptionError. Plain values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-common/error.h"
#include "vesk-internal/block/value_register.h"

namespace vesk_internal::encoding {

using vesk_common::ContainerID;
using vesk_common::InternalString;
using vesk_common::PeerID;

struct EncodedContainer {
  bool is_root = false;
  std::uint8_t kind = 0;       // the container-type code (Map 0 ... Counter 5)
  std::uint64_t peer_idx = 0;  // normal ids: the creator's index in the peer table
  std::int32_t key_idx_or_counter = 0;

  // The id this record names, given the block's key and peer tables.
  vesk_common::VeskResult<ContainerID> as_container_id(std::span<const InternalString> keys,
                                                       std::span<const PeerID> peers) const;
  friend bool operator==(const EncodedContainer&, const EncodedContainer&) = default;
};

class ContainerArena {
 public:
  // One record per id in order; registers creator peers and root names.
  static ContainerArena from_containers(std::span<const ContainerID> ids,
                                        ValueRegister<PeerID>& peers,
                                        ValueRegister<InternalString>& keys);
  std::vector<std::uint8_t> encode() const;
  static vesk_common::VeskResult<ContainerArena> decode(std::span<const std::uint8_t> bytes);

  const std::vector<EncodedContainer>& containers() const { return containers_; }

 private:
  std::vector<EncodedContainer> containers_;
};

}  // namespace vesk_internal::encoding
