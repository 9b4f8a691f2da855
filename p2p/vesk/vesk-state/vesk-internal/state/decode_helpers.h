// The small readers that every container snapshot decoder shares: the peer
// table (a LEB128 count and 8-byte little-endian peer ids), one LEB128
// integer, a peer looked up by index and a Lamport time rebuilt from a
// counter and its difference. Each takes the caller's context (its error
// prefix, such as "Decode map state failed") and fails with
// VeskError::DecodeError "<context>: <reason>". Pure functions over a
// moving byte cursor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/id.h"

namespace vesk_internal::state {

using ByteView = std::span<const std::uint8_t>;
using vesk_common::PeerID;
using vesk_common::VeskResult;

vesk_common::VeskError state_decode_error(std::string message);

// ": invalid peer table length", ": peer table byte length overflow",
// ": truncated peer table".
VeskResult<std::vector<PeerID>> decode_peer_table(ByteView& cursor, std::string_view context);
// ": invalid integer".
VeskResult<std::uint64_t> read_state_leb_u64(ByteView& cursor, std::string_view context);
// ": peer index out of range".
VeskResult<PeerID> decode_peer_from_table(std::span<const PeerID> peers, std::uint64_t index,
                                          std::string_view context);
// ": negative counter". The Lamport time is the counter plus the
// difference, modulo 2^32.
VeskResult<vesk_common::Lamport> decode_lamport_from_delta(std::int32_t counter, std::int32_t delta,
                                                           std::string_view context);

// The peer table in the form the readers above take.
void encode_peer_table(std::span<const PeerID> peers, std::vector<std::uint8_t>& out);

}  // namespace vesk_internal::state
