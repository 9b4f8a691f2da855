// `ContainerType`: the kind of a document container. Two numberings exist
// and must not be mixed: the code (Map 0, List 1, Text 2, Tree 3,
// MovableList 4, Counter 5) of byte forms, text forms of unknown kinds and
// markers; and the declaration index (Text 0, Map 1, List 2, MovableList 3,
// Tree 4, Counter 5, Unknown 6) of record forms and hashing. An unknown kind
// carries the code it was read with (always 6 or more).
//
// Plain copyable value; safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "vesk-common/fast_hash.h"

namespace vesk_common {

class VeskError;
class VeskValue;

class ContainerType {
 public:
  enum class Kind : std::uint8_t { Text, Map, List, MovableList, Tree, Counter, Unknown };

  static const ContainerType Text;
  static const ContainerType Map;
  static const ContainerType List;
  static const ContainerType MovableList;
  static const ContainerType Tree;
  static const ContainerType Counter;
  // The named kind for codes 0 to 5, otherwise an unknown kind.
  static constexpr ContainerType Unknown(std::uint8_t code) { return from_code(code); }

  static constexpr ContainerType from_code(std::uint8_t code) {
    switch (code) {
      case 0: return ContainerType(Kind::Map, 0);
      case 1: return ContainerType(Kind::List, 1);
      case 2: return ContainerType(Kind::Text, 2);
      case 3: return ContainerType(Kind::Tree, 3);
      case 4: return ContainerType(Kind::MovableList, 4);
      case 5: return ContainerType(Kind::Counter, 5);
      default: return ContainerType(Kind::Unknown, code);
    }
  }
  // The largest code a container's key can carry (its first byte keeps the
  // top bit for the root flag); decoders refuse kinds above it, which
  // nothing could write back.
  static constexpr std::uint8_t kMaxCode = 0x7F;

  // The kind byte of record forms: the declaration index, or the carried
  // code of an unknown kind.
  static constexpr ContainerType from_record_byte(std::uint8_t b) {
    constexpr std::uint8_t codes[] = {2, 0, 1, 4, 3, 5};
    return b < 6 ? from_code(codes[b]) : ContainerType(Kind::Unknown, b);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint8_t to_code() const { return code_; }
  constexpr std::uint8_t declaration_index() const { return static_cast<std::uint8_t>(kind_); }
  constexpr std::uint8_t to_record_byte() const { return kind_ == Kind::Unknown ? code_ : declaration_index(); }
  constexpr bool is_unknown() const { return kind_ == Kind::Unknown; }

  // "Map" or "map", ..., "MovableList" or "movableList", or "<anything>(k)"
  // with k a decimal code of 0 to 255. Fails with VeskError::DecodeError.
  static std::expected<ContainerType, VeskError> try_from(std::string_view text);

  // The value of a container of this kind that nothing was written into
  // (defined with the values, vesk-common/value.h).
  VeskValue default_value() const;

  void hash_into(FastHasher& h) const {
    h.write_u8(declaration_index());
    if (kind_ == Kind::Unknown) h.write_u8(code_);
  }

  friend constexpr bool operator==(ContainerType, ContainerType) = default;

 private:
  constexpr ContainerType(Kind kind, std::uint8_t code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::uint8_t code_;  // the code of the byte form, also for the named kinds
};

inline constexpr ContainerType ContainerType::Text = ContainerType::from_code(2);
inline constexpr ContainerType ContainerType::Map = ContainerType::from_code(0);
inline constexpr ContainerType ContainerType::List = ContainerType::from_code(1);
inline constexpr ContainerType ContainerType::MovableList = ContainerType::from_code(4);
inline constexpr ContainerType ContainerType::Tree = ContainerType::from_code(3);
inline constexpr ContainerType ContainerType::Counter = ContainerType::from_code(5);

}  // namespace vesk_common

// "Text", "Map", ..., "Unknown(9)"; the diagnostic form is the same.
template <>
struct fmt::formatter<vesk_common::ContainerType> : fmt::formatter<std::string_view> {
  auto format(vesk_common::ContainerType t, fmt::format_context& ctx) const {
    using K = vesk_common::ContainerType::Kind;
    switch (t.kind()) {
      case K::Text: return fmt::format_to(ctx.out(), "Text");
      case K::Map: return fmt::format_to(ctx.out(), "Map");
      case K::List: return fmt::format_to(ctx.out(), "List");
      case K::MovableList: return fmt::format_to(ctx.out(), "MovableList");
      case K::Tree: return fmt::format_to(ctx.out(), "Tree");
      case K::Counter: return fmt::format_to(ctx.out(), "Counter");
      case K::Unknown: break;
    }
    return fmt::format_to(ctx.out(), "Unknown({})", t.to_code());
  }
};

template <>
struct std::hash<vesk_common::ContainerType> {
  std::size_t operator()(vesk_common::ContainerType t) const noexcept {
    vesk_common::FastHasher h;
    t.hash_into(h);
    return h.finish();
  }
};
