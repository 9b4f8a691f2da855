// Spans of consecutive operations: counter ranges (`CounterSpan`) and the
// same under one peer (`IdSpan`), and the two traits of things that cover
// such a span (`HasIdSpan`, `HasLamportSpan`).
//
// A span runs from start (included) to end (excluded) when start < end; a
// span whose end lies below its start runs backwards over the counters from
// start down to end + 1. start == end is empty.
//
// Plain copyable values; safe to share between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "vesk-common/debug_text.h"
#include "vesk-common/id.h"

namespace vesk_common::span {

struct CounterSpan {
  Counter start = 0;
  Counter end = 0;

  friend constexpr bool operator==(const CounterSpan&, const CounterSpan&) = default;

  constexpr bool is_empty() const { return start == end; }
  constexpr std::uint32_t len() const {
    std::int64_t d = std::int64_t{end} - start;
    return static_cast<std::uint32_t>(d < 0 ? -d : d);
  }
  // The lowest and highest counter covered; meaningless for an empty span.
  constexpr Counter min() const { return start < end ? start : end + 1; }
  constexpr Counter max() const { return start < end ? end - 1 : start; }
};

struct IdSpan {
  PeerID peer = 0;
  CounterSpan counter;

  friend constexpr bool operator==(const IdSpan&, const IdSpan&) = default;

  constexpr bool is_empty() const { return counter.is_empty(); }
  constexpr ID id_start() const { return {peer, counter.start}; }
};

// Anything that covers consecutive operations of one peer.
template <class T>
concept HasIdSpan = requires(const T& t) {
  { t.id_span() } -> std::convertible_to<IdSpan>;
};

// The identifier of the last operation: counter end - 1.
template <HasIdSpan T>
constexpr ID id_last(const T& t) {
  IdSpan s = t.id_span();
  return {s.peer, s.counter.end - 1};
}

// Anything whose last operation has a Lamport time.
template <class T>
concept HasLamportSpan = requires(const T& t) {
  { t.lamport_last() } -> std::convertible_to<Lamport>;
};

}  // namespace vesk_common::span

namespace vesk_common {
using span::CounterSpan;
using span::IdSpan;
}  // namespace vesk_common

template <>
struct fmt::formatter<vesk_common::CounterSpan> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::CounterSpan& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}~{}", s.start, s.end);
  }
};
template <>
struct fmt::formatter<vesk_common::IdSpan> : vesk_common::AlternateSpec {
  auto format(const vesk_common::IdSpan& s, fmt::format_context& ctx) const {
    vesk_common::DebugStruct d("IdSpan", alternate);
    d.field("peer", fmt::to_string(s.peer)).field("counter", fmt::format("{}", s.counter));
    return fmt::format_to(ctx.out(), "{}", d.finish());
  }
};
