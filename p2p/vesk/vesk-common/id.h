// Identifiers of document operations: the peer that made an operation and
// the counter it gave it (`ID`), the same placed in the Lamport order
// (`IdLp`), both together (`IdFull`), tree nodes (`TreeID`) and the compact
// forms whose all-zero bits mean "absent".
//
// Namespaces of the engine's common package follow its module paths: the
// types live in `vesk_common`, and functions that callers reach through a
// module (`vesk_common::value::values_eq`, `vesk_common::error::...`,
// `vesk_common::internal_string::...`, `vesk_common::span::...`) in nested
// namespaces of those names.
//
// Plain copyable values; safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "vesk-common/debug_text.h"
#include "vesk-common/fast_hash.h"

namespace vesk_common {

using PeerID = std::uint64_t;
using Counter = std::int32_t;
using Lamport = std::uint32_t;

class VeskError;  // vesk-common/error.h

struct ID {
  PeerID peer = 0;
  Counter counter = 0;

  // Orders by peer (unsigned), then counter (signed).
  friend constexpr auto operator<=>(const ID&, const ID&) = default;

  // The identifier `n` operations later; the counter saturates at its bounds.
  constexpr ID inc(std::int32_t n) const {
    std::int64_t c = std::int64_t{counter} + n;
    if (c > std::numeric_limits<Counter>::max()) c = std::numeric_limits<Counter>::max();
    if (c < std::numeric_limits<Counter>::min()) c = std::numeric_limits<Counter>::min();
    return {peer, static_cast<Counter>(c)};
  }

  // Parses "counter@peer", e.g. "12@7" or "+5@+7". Fails with
  // VeskError::DecodeError "Invalid ID format". Include vesk-common/error.h
  // to use the result.
  static std::expected<ID, VeskError> try_from(std::string_view text);
};

struct IdLp {
  Lamport lamport = 0;
  PeerID peer = 0;

  // Orders by Lamport time, then peer.
  friend constexpr auto operator<=>(const IdLp&, const IdLp&) = default;
};

struct IdFull {
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;

  friend constexpr bool operator==(const IdFull&, const IdFull&) = default;
  constexpr ID id() const { return {peer, counter}; }
  constexpr IdLp idlp() const { return {lamport, peer}; }
};

struct TreeID {
  PeerID peer = 0;
  Counter counter = 0;

  friend constexpr auto operator<=>(const TreeID&, const TreeID&) = default;
};

// An `ID` whose counter is never i32::MAX; the stored counter bits are
// counter XOR i32::MAX, zero only for that excluded value.
class CompactId {
 public:
  static constexpr Counter kExcluded = std::numeric_limits<Counter>::max();
  // Stops the program for the excluded counter.
  CompactId(PeerID peer, Counter counter);
  static std::optional<CompactId> try_from(ID id);

  PeerID peer() const { return peer_; }
  Counter counter() const { return static_cast<Counter>(bits_ ^ static_cast<std::uint32_t>(kExcluded)); }
  ID to_id() const { return {peer_, counter()}; }
  friend bool operator==(const CompactId&, const CompactId&) = default;

 private:
  template <class>
  friend class CompactOption;
  CompactId() = default;
  PeerID peer_ = 0;
  std::uint32_t bits_ = 0;
};

// An `IdLp` whose Lamport time is never u32::MAX; stored as its complement.
class CompactIdLp {
 public:
  static constexpr Lamport kExcluded = std::numeric_limits<Lamport>::max();
  // Stops the program for the excluded Lamport time.
  CompactIdLp(PeerID peer, Lamport lamport);
  static std::optional<CompactIdLp> try_from(IdLp id);

  PeerID peer() const { return peer_; }
  Lamport lamport() const { return ~bits_; }
  IdLp to_idlp() const { return {lamport(), peer_}; }
  friend bool operator==(const CompactIdLp&, const CompactIdLp&) = default;

 private:
  template <class>
  friend class CompactOption;
  CompactIdLp() = default;
  PeerID peer_ = 0;
  std::uint32_t bits_ = 0;
};

// An optional compact identifier in the room of a present one: absence is
// the all-zero pattern that no present value has.
template <class T>
class CompactOption {
 public:
  CompactOption() = default;
  CompactOption(T value) : value_(value) {}  // NOLINT: implicit like std::optional
  bool has_value() const { return value_.bits_ != 0; }
  explicit operator bool() const { return has_value(); }
  std::optional<T> get() const { return has_value() ? std::optional<T>(value_) : std::nullopt; }
  friend bool operator==(const CompactOption&, const CompactOption&) = default;

 private:
  T value_;
};
static_assert(sizeof(CompactOption<CompactId>) == sizeof(CompactId));
static_assert(sizeof(CompactOption<CompactIdLp>) == sizeof(CompactIdLp));

}  // namespace vesk_common

template <>
struct fmt::formatter<vesk_common::ID> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::ID& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}@{}", id.counter, id.peer);
  }
};
template <>
struct fmt::formatter<vesk_common::IdLp> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::IdLp& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "L{}@{}", id.lamport, id.peer);
  }
};

#define VESK_STRUCT_FORMATTER_(Type, Name, ...)                                            \
  template <>                                                                        \
  struct fmt::formatter<Type> : vesk_common::AlternateSpec {                         \
    auto format(const Type& v, fmt::format_context& ctx) const {                     \
      vesk_common::DebugStruct s(Name, alternate);                                  \
      __VA_ARGS__;                                                                   \
      return fmt::format_to(ctx.out(), "{}", s.finish());                            \
    }                                                                                \
  };
VESK_STRUCT_FORMATTER_(vesk_common::IdFull, "IdFull", s.field("peer", fmt::to_string(v.peer))
                                                .field("lamport", fmt::to_string(v.lamport))
                                                .field("counter", fmt::to_string(v.counter)))
VESK_STRUCT_FORMATTER_(vesk_common::TreeID, "TreeID",
                       s.field("peer", fmt::to_string(v.peer)).field("counter", fmt::to_string(v.counter)))
VESK_STRUCT_FORMATTER_(vesk_common::CompactId, "CompactId",
                       s.field("peer", fmt::to_string(v.peer())).field("counter", fmt::to_string(v.counter())))
VESK_STRUCT_FORMATTER_(vesk_common::CompactIdLp, "CompactIdLp",
                       s.field("peer", fmt::to_string(v.peer())).field("lamport", fmt::to_string(v.lamport())))
#undef VESK_STRUCT_FORMATTER_

template <>
struct std::hash<vesk_common::ID> {
  std::size_t operator()(const vesk_common::ID& id) const noexcept {
    vesk_common::FastHasher h;
    h.write_u64(id.peer);
    h.write_i32(id.counter);
    return h.finish();
  }
};
template <>
struct std::hash<vesk_common::IdLp> {
  std::size_t operator()(const vesk_common::IdLp& id) const noexcept {
    vesk_common::FastHasher h;
    h.write_u32(id.lamport);
    h.write_u64(id.peer);
    return h.finish();
  }
};
template <>
struct std::hash<vesk_common::TreeID> {
  std::size_t operator()(const vesk_common::TreeID& id) const noexcept {
    vesk_common::FastHasher h;
    h.write_u64(id.peer);
    h.write_i32(id.counter);
    return h.finish();
  }
};
