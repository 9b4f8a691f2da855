// Caller lines: who is asking when this device hands a request on to a local
// service. The line is the compact JSON object with the members v, from,
// role, name, circle, pass_by in that order (an absent one written as null)
// and a line feed, at most 4096 bytes in all.
//
// Role rules: a guest has pass_by and no circle; a device or member has a
// non-empty circle and no pass_by. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "identity/access.h"
#include "identity/key.h"
#include "support/error.h"

namespace qiv_identity::caller {

inline constexpr std::size_t kMaxLine = 4096;

struct Caller {
  std::uint32_t v = 1;
  Key from;
  access::Role role = access::Role::Guest;
  std::optional<std::string> name;
  std::optional<std::string> circle;
  std::optional<Key> pass_by;

  // BadLine "version {} (this reader knows 1)", "a guest has pass_by and no
  // circle" or "a device or member has a circle and no pass_by", in that order.
  support::Status check() const;
  // The line with its line feed; check()'s error, or BadLine "{} bytes, over
  // 4096" when it would be longer. Nothing is ever cut short.
  support::Result<std::string> to_line() const;

  // The Caller of a browser that a home door paired: the pass must check for
  // `aud` at `now` (its error unchanged) and be signed by `door_key`
  // (NotKnown otherwise). The result speaks as the door's own key, a member
  // of "home" named "a paired browser".
  static support::Result<Caller> from_token(std::string_view pass_text, std::string_view aud, std::uint64_t now,
                                            const Key& door_key);
};

}  // namespace qiv_identity::caller
