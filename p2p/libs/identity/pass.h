// Relay passes: a short signed text by which one key vouches for a bearer,
// naming the signer ("by"), the service it is meant for ("aud") and the last
// second it is good for ("exp").
//
// Text form: "qivrp1", the body in base32, ".", the signature in base32.
// The body is the compact JSON object {"by":..,"aud":..,"exp":..} in that
// member order; the signature is Ed25519 by `by` over exactly those bytes.
// base32 here is the RFC 4648 alphabet without padding, written lower case
// and read in either case.
//
// The checker says whether a pass is sound; whether its signer is one the
// caller trusts is the caller's to decide. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/key.h"
#include "support/error.h"

namespace qiv_identity::pass {

inline constexpr std::string_view kPrefix = "qivrp1";

struct Pass {
  std::string by;   // the signer's key text
  std::string aud;  // the audience, compared byte for byte
  std::uint64_t exp = 0;
  bool operator==(const Pass&) const = default;
};

// The pass text; exp is now + lifetime (held at the largest second rather
// than wrapping). Cannot fail.
std::string make(const Secret& secret, std::string_view aud, std::uint64_t now, std::uint64_t lifetime);

// Checks in order, the first failure deciding: the prefix (Malformed "not a
// relay pass"), the full stop ("damaged pass"), the base32 of both parts,
// the signature length ("damaged signature"), the body ("damaged pass
// body"), the signer's key (its own parse error), the signature
// (BadSignature), the time (Expired, good through the second exp names) and
// the audience (WrongAudience with the pass's own aud).
support::Result<Pass> check(std::string_view text, std::string_view expected_aud, std::uint64_t now);

// Lower-case base32 without padding.
std::string b32(std::span<const std::uint8_t> bytes);
// Either case; Malformed "the pass isn't base32 (damaged or cut short?)" for
// a foreign character (padding included), an impossible length or non-zero
// spare bits.
support::Result<std::vector<std::uint8_t>> unb32(std::string_view text);

}  // namespace qiv_identity::pass
