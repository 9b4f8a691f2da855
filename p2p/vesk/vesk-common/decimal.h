// Strict decimal numbers of the engine's text forms: digits with an optional
// leading "+" (and "-" for signed types), nothing else, within the type's
// range. Pure.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>

namespace vesk_common {

template <std::integral T>
std::optional<T> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  using U = std::make_unsigned_t<T>;
  // The magnitude allowed: |min| for a negative signed number, max otherwise.
  const U limit = negative ? static_cast<U>(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
  U v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    U d = static_cast<U>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = static_cast<U>(v * 10 + d);
  }
  if (negative) return static_cast<T>(U(0) - v);
  return static_cast<T>(v);
}

}  // namespace vesk_common
