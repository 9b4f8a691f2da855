// `ContainerIdx`: the 32-bit handle under which the shared arena knows a
// container: the kind in bits 27 to 31, the arena index in bits 0 to 26, so
// that type checks need no lookup. A plain copyable value.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "vesk-common/container_type.h"

namespace vesk_internal {

using vesk_common::ContainerType;

class ContainerIdx {
 public:
  static constexpr std::uint32_t kIndexBits = 27;
  static constexpr std::uint32_t kIndexMask = (1U << kIndexBits) - 1;
  static constexpr std::uint32_t kMaxContainers = 1U << kIndexBits;

  ContainerIdx() = default;
  static constexpr ContainerIdx from_raw(std::uint32_t raw) { return ContainerIdx(raw); }
  // The known kinds keep their code; an unknown kind k gets 16 + (k mod 16).
  static constexpr ContainerIdx from_index_and_type(std::uint32_t index, ContainerType type) {
    return ContainerIdx((kind_bits(type) << kIndexBits) | (index & kIndexMask));
  }
  static constexpr std::uint32_t kind_bits(ContainerType type) {
    return type.is_unknown() ? 16U + (type.to_code() % 16U) : type.to_code();
  }

  constexpr std::uint32_t to_index() const { return raw_ & kIndexMask; }
  constexpr std::uint32_t raw() const { return raw_; }
  // A kind below 6 is a known type. With the top bit set the low four kind
  // bits are the unknown code; since the handle cannot hold an unknown code
  // below 6 that way, such codes read as 16 + bits, which keeps them unknown
  // (the arena's id table has the exact type).
  constexpr ContainerType get_type() const {
    const std::uint32_t kind = raw_ >> kIndexBits;
    if (kind < 6) return ContainerType::from_code(static_cast<std::uint8_t>(kind));
    if (kind & 16U) {
      const std::uint32_t low = kind & 15U;
      return ContainerType::from_code(static_cast<std::uint8_t>(low < 6 ? low + 16 : low));
    }
    return ContainerType::from_code(static_cast<std::uint8_t>(kind));
  }

  friend constexpr auto operator<=>(const ContainerIdx&, const ContainerIdx&) = default;

  // "ContainerIdx(Text 5)"
  std::string debug() const { return fmt::format("ContainerIdx({} {})", get_type(), to_index()); }

 private:
  explicit constexpr ContainerIdx(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_ = 0;
};

// Which containers a replay of history keeps: ops of containers for which
// it answers false are not replayed.
using ContainerFilter = std::function<bool(ContainerIdx)>;

}  // namespace vesk_internal

template <>
struct std::hash<vesk_internal::ContainerIdx> {
  std::size_t operator()(vesk_internal::ContainerIdx i) const noexcept {
    vesk_common::FastHasher h;
    h.write_u32(i.raw());
    return h.finish();
  }
};

template <>
struct fmt::formatter<vesk_internal::ContainerIdx> : fmt::formatter<std::string_view> {
  auto format(vesk_internal::ContainerIdx i, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", i.debug());
  }
};
