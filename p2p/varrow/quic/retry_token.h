// The address-validation tokens a server hands out in Retry packets: sealed
// with the endpoint's token key, they carry the client's first destination
// connection id and bind it to the client's address, the connection id the
// Retry gave the client, the QUIC version and the time they were made, so a
// token proves that the Initial bearing it came from an address that can
// receive what the server sends there. Nothing is kept per token.
//
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varrow/quic/detail/quic_core.h"
#include "varrow/quic/net_path.h"
#include "varrow/tls/keys.h"

namespace varrow::quic::retry_token {

using detail::Cid;
using detail::Nanos;

// The first byte of every token we make; an Initial whose token starts
// otherwise did not get it from us.
inline constexpr std::uint8_t kMagic = 0xb7;
// How long a token stays good: a client answers a Retry within one round
// trip, and one that took longer dials again.
inline constexpr Nanos kLifetime = 10'000'000'000ull;

bool is_ours(std::span<const std::uint8_t> token);

// A token for a Retry to `client`, whose first Initial went to `odcid`,
// telling it to use `retry_scid`. Errors: the key cannot seal.
support::Result<std::vector<std::uint8_t>> make(const tls::TlsTokenKey& key, const UdpAddr& client, const Cid& odcid,
                                                const Cid& retry_scid, std::uint32_t version, Nanos now);

// The original destination connection id in `token`, if the token is ours,
// unaltered, younger than kLifetime at `now`, and was made for `client`,
// `version` and an Initial sent to `dcid`.
std::optional<Cid> open(const tls::TlsTokenKey& key, std::span<const std::uint8_t> token, const UdpAddr& client,
                        const Cid& dcid, std::uint32_t version, Nanos now);

}  // namespace varrow::quic::retry_token
