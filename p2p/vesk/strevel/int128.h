// Signed 128-bit helpers of the delta strategies: saturating arithmetic,
// range-checked narrowing and decimal text. Pure functions.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string>

#include "support/record/record.h"

namespace strevel {

using i128 = support::record::i128;
using u128 = support::record::u128;

// All bits but the sign bit, 2^127 - 1. The minimum is derived from it because +2^127 has no i128
// form to negate.
inline constexpr i128 kI128Max = static_cast<i128>(~u128{0} >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

inline i128 saturating_add(i128 a, i128 b) {
  i128 r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI128Max : kI128Min;
  return r;
}

inline i128 saturating_sub(i128 a, i128 b) {
  i128 r;
  // Subtracting a negative b can only overflow upwards.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI128Max : kI128Min;
  return r;
}

template <std::integral T>
std::optional<T> narrow(i128 v) {
  if (v < static_cast<i128>(std::numeric_limits<T>::min()) || v > static_cast<i128>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

std::string to_string(i128 v);

}  // namespace strevel
