/*
 * Parses operation ids from text and builds the compact ids, refusing the one value whose stored
 * bits would be zero.
 */
#include "vesk-common/id.h"

#include <fmt/format.h>

#include "vesk-common/decimal.h"
#include "vesk-common/error.h"
#include "vesk-common/panic.h"

namespace vesk_common {

std::expected<ID, VeskError> ID::try_from(std::string_view text) {
  auto fail = [] { return std::unexpected(VeskError::DecodeError("Invalid ID format")); };
  std::size_t at = text.find('@');
  // Exactly one '@' is accepted: "127" and "12@7@8" both fail here.
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return fail();
  auto counter = parse_decimal<std::int32_t>(text.substr(0, at));
  auto peer = parse_decimal<std::uint64_t>(text.substr(at + 1));
  if (!counter || !peer) return fail();
  // The text puts the counter first, the struct the peer: "12@7" becomes {7, 12}.
  return ID{*peer, *counter};
}

// Counter 0 is stored as 0x7FFFFFFF and -1 as 0x80000000.
CompactId::CompactId(PeerID peer, Counter counter)
    : peer_(peer), bits_(static_cast<std::uint32_t>(counter) ^ static_cast<std::uint32_t>(kExcluded)) {
  if (counter == kExcluded) panic(fmt::format("CompactId cannot hold counter {}", kExcluded));
}

std::optional<CompactId> CompactId::try_from(ID id) {
  // Tested before construction, because the constructor would panic.
  if (id.counter == kExcluded) return std::nullopt;
  return CompactId(id.peer, id.counter);
}

CompactIdLp::CompactIdLp(PeerID peer, Lamport lamport) : peer_(peer), bits_(~lamport) {
  if (lamport == kExcluded) panic(fmt::format("CompactIdLp cannot hold lamport {}", kExcluded));
}

std::optional<CompactIdLp> CompactIdLp::try_from(IdLp id) {
  if (id.lamport == kExcluded) return std::nullopt;
  return CompactIdLp(id.peer, id.lamport);
}

}  // namespace vesk_common
