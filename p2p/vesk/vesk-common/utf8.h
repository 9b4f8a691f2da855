// UTF-8 validation of outside bytes (names read from byte forms). Pure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vesk_common {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace vesk_common
