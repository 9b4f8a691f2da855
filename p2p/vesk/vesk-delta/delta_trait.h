// What the delta rope asks of its two type parameters.
//
// `DeltaValue` V is a run of inserted elements. Its value length (`rle_len`)
// counts elements; a default-constructed V is the empty value of the instance
// (the text instance reserves room in it, so that short text pushed after a
// plain delete merges into the delete's item). A split keeps the left part and
// returns the right one; `can_merge` asks whether a following value may be
// joined to this one's end without breaking the value's own limits;
// `try_insert` absorbs another value at an element offset or hands it back.
//
// `DeltaAttr` Attr is the attributes of items: default-constructed is the
// default, `is_empty` tells attributes that change nothing, and `compose`
// applies a later value onto this (earlier) one.
//
// Both must have a debug text form ("{}" and the alternate "{:#}").
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>

#include <fmt/format.h>

namespace vesk_delta::delta_trait {

template <class A>
concept DeltaAttr = std::regular<A> && fmt::is_formattable<A>::value && requires(A& a, const A& c) {
  { c.is_empty() } -> std::convertible_to<bool>;
  a.compose(c);
};

template <class V>
concept DeltaValue = std::copyable<V> && std::default_initializable<V> && fmt::is_formattable<V>::value &&
                     requires(V& v, const V& c, V&& moved, std::size_t n) {
                       { c.rle_len() } -> std::convertible_to<std::size_t>;
                       { v.split(n) } -> std::same_as<V>;
                       { c.can_merge(c) } -> std::convertible_to<bool>;
                       v.merge_right(c);
                       v.merge_left(c);
                       { v.try_insert(n, std::move(moved)) } -> std::same_as<std::expected<void, V>>;
                     };

// The attributes of an instance whose items carry none: always empty, always
// equal, and composing changes nothing.
struct NoAttr {
  bool is_empty() const { return true; }
  void compose(const NoAttr&) {}
  friend bool operator==(const NoAttr&, const NoAttr&) = default;
};

}  // namespace vesk_delta::delta_trait

template <>
struct fmt::formatter<vesk_delta::delta_trait::NoAttr> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const vesk_delta::delta_trait::NoAttr&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "()");
  }
};
