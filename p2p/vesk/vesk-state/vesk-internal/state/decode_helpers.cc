/*
 * Reads and writes the small pieces shared by container snapshots. The readers consume bytes from
 * the front of a cursor the caller passes along, so they must be called in the order the parts
 * were written. Lookups by peer index need the table from decode_peer_table first.
 */
#include "vesk-internal/state/decode_helpers.h"

#include <fmt/format.h>

#include "support/record/record.h"
#include "vesk-internal/block/leb128.h"

namespace vesk_internal::state {

using vesk_common::VeskError;

namespace {

std::unexpected<VeskError> fail(std::string_view context, std::string_view reason) {
  return std::unexpected(state_decode_error(fmt::format("{}: {}", context, reason)));
}

}  // namespace

VeskError state_decode_error(std::string message) {
  return VeskError::DecodeError(std::move(message));
}

VeskResult<std::vector<PeerID>> decode_peer_table(ByteView& cursor, std::string_view context) {
  auto n = block::read_uleb64(cursor);
  if (!n) return fail(context, "invalid peer table length");
  // Eight bytes per peer: a count of 2^61 would make the byte length 2^64, which no longer fits 64
  // bits.
  if (*n >= (std::uint64_t{1} << 61)) return fail(context, "peer table byte length overflow");
  // Dividing avoids that multiplication, and the test precedes the allocation, so a huge count
  // cannot reserve memory. With 20 bytes left, 20 / 8 = 2 and a count of 3 is refused.
  if (cursor.size() / 8 < *n) return fail(context, "truncated peer table");
  std::vector<PeerID> peers(static_cast<std::size_t>(*n));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    PeerID p = 0;
    for (int b = 0; b < 8; ++b) p |= PeerID{cursor[i * 8 + b]} << (8 * b);
    peers[i] = p;
  }
  cursor = cursor.subspan(peers.size() * 8);
  return peers;
}

VeskResult<std::uint64_t> read_state_leb_u64(ByteView& cursor, std::string_view context) {
  auto n = block::read_uleb64(cursor);
  if (!n) return fail(context, "invalid integer");
  return *n;
}

VeskResult<PeerID> decode_peer_from_table(std::span<const PeerID> peers, std::uint64_t index,
                                          std::string_view context) {
  if (index >= peers.size()) return fail(context, "peer index out of range");
  // The narrowing is lossless, as the index was compared at full width.
  return peers[static_cast<std::size_t>(index)];
}

VeskResult<vesk_common::Lamport> decode_lamport_from_delta(std::int32_t counter, std::int32_t delta,
                                                           std::string_view context) {
  if (counter < 0) return fail(context, "negative counter");
  // The difference wraps at 32 bits as the writers take it, so that every
  // Lamport time a change may carry (all 32 bits) reads back as written.
  return static_cast<vesk_common::Lamport>(static_cast<std::uint32_t>(counter) +
                                           static_cast<std::uint32_t>(delta));
}

void encode_peer_table(std::span<const PeerID> peers, std::vector<std::uint8_t>& out) {
  support::record::Writer(out).varint(peers.size());
  for (PeerID p : peers) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(p >> (8 * b)));
  }
}

}  // namespace vesk_internal::state
