/*
 * Holds what a replay assumed about a container's content against the state or the op log, and
 * turns a mismatch into a DecodeError. Deletes are checked by walking the ids the state holds over
 * each claimed run; one shared walker does the comparing, while each kind of sequence supplies its
 * own way of listing ids. Moves are checked against the element standing at a position, or against
 * the op that made the position. A last check compares lengths to find ops that reached past the
 * content.
 */
#include "vesk-internal/doc/source_content_check.h"

#include <fmt/format.h>

#include <optional>

namespace vesk_internal {

using vesk_common::VeskError;

namespace {

// `end` is exclusive, so it reads as a count: a claim on positions 3 and 4 reports element 5.
VeskError past_content(std::uint64_t end, std::size_t len) {
  return VeskError::DecodeError(
      fmt::format("A delete reaches element {} of a container that holds {}", end, len));
}

VeskError other_element(ID named, ID held) {
  return VeskError::DecodeError(
      fmt::format("A delete names the element {} at a position that holds {}", named, held));
}

// Walks each claim's run through `ids_from(from, to, f)`, which calls f(id,
// n) for the consecutive runs of ids in [from, to) until f returns false.
template <class IdsFrom>
VeskResult<void> check_claims(std::span<const PlaceholderClaim> claims, std::size_t len, IdsFrom&& ids_from) {
  for (const PlaceholderClaim& c : claims) {
    // The sum is taken in 64 bits: 4294967295 + 2 stays 4294967297 and fails the length test,
    // where 32 bits would wrap to 1 and pass it.
    const std::uint64_t end = std::uint64_t{c.offset} + c.len;
    if (end > len) return std::unexpected(past_content(end, len));
    ID expect = c.id;
    std::uint32_t left = c.len;
    std::optional<VeskError> err;
    ids_from(c.offset, c.offset + c.len, [&](ID held, std::uint32_t n) {
      // Comparing the first id of a run is enough, as ids within a run are consecutive. For a
      // claim of four ids from counter 5, a held run of three from 5 moves `expect` to 8 with one
      // left; the next run must then start at 8.
      if (held != expect) {
        err = other_element(expect, held);
        return false;
      }
      expect = expect.inc(static_cast<std::int32_t>(n));
      // A run longer than what is left must not wrap the unsigned count.
      left -= std::min(left, n);
      return left > 0;
    });
    if (err) return std::unexpected(std::move(*err));
  }
  return {};
}

// The state's length in a tracker's units.
std::size_t units_of(const State& state) {
  // Lengths have to count what the tracker counts: style anchors take up a place in a text, and
  // dead items take up one in a movable list.
  if (const state::RichtextState* text = state.as_richtext()) return text->len_entity();
  if (const ListState* list = state.as_list()) return list->len();
  if (const MovableListState* list = state.as_movable_list()) return list->include_dead_len();
  return 0;
}

}  // namespace

VeskResult<void> check_source_reach(const State* state, const Tracker& tracker) {
  const std::size_t held = state ? units_of(*state) : 0;
  const std::size_t live = tracker.rope().len();
  // Refusing this case first also keeps the subtraction below from wrapping.
  if (live < held)
    return std::unexpected(VeskError::DecodeError(
        fmt::format("A replay holds {} elements of a container that holds {}", live, held)));
  const std::size_t past = live - held;
  // With 10 elements held and 14 live, 4 are past the content. If some op left only 3 after its
  // last position, it reached 1 into them, and 1 is the number reported.
  if (tracker.fewest_after() < past)
    return std::unexpected(VeskError::DecodeError(fmt::format(
        "An op names a position {} past the end of the content its version holds", past - tracker.fewest_after())));
  return {};
}

VeskResult<void> check_source_carriers(const State& state, std::span<const PlaceholderCarrier> carriers) {
  const MovableListState* list = state.as_movable_list();
  if (!list) return {};
  for (const PlaceholderCarrier& c : carriers) {
    // The bound is tested before item_at reads the position.
    if (c.pos >= list->include_dead_len()) return std::unexpected(past_content(c.pos + 1, list->include_dead_len()));
    // An item that no element points at is refused too, with a message of its own.
    const auto& on = list->item_at(c.pos).pointed_by;
    if (on && on->to_idlp() == c.elem) continue;
    return std::unexpected(VeskError::DecodeError(
        on ? fmt::format("A move takes the element {} from a position that holds {}", c.elem, on->to_idlp())
           : fmt::format("A move takes the element {} from a position that holds none", c.elem)));
  }
  return {};
}

VeskResult<void> check_gone_carriers(const OpLog& log,
                                     std::span<const std::pair<vesk_common::IdLp, ID>> gone) {
  for (const auto& [elem, position] : gone) {
    // An element is named by its creating op's peer and lamport. When that resolves to the
    // position's own id, the op that inserted the element also made the position, and no lookup of
    // the op is needed.
    if (position.peer == elem.peer && log.idlp_to_id(elem.peer, elem.lamport) == std::optional<ID>(position))
      continue;
    auto change = log.change_store().get_change(position);
    if (!change) continue;
    auto op = change->get_op_with_counter(position.counter);
    // Each step falls through to null, so an op that is not a list move, or moves another element,
    // ends in the error.
    const InnerListOp* list = op ? op->op().content.as_list() : nullptr;
    const ListMove* move = list ? list->as<ListMove>() : nullptr;
    if (move && move->elem_id == elem) continue;
    return std::unexpected(VeskError::DecodeError(
        fmt::format("A move takes the element {} from the position {}, which stands for another", elem, position)));
  }
  return {};
}

VeskResult<void> check_source_content(State& state, std::span<const PlaceholderClaim> claims) {
  if (claims.empty()) return {};
  if (state::RichtextState* text = state.as_richtext()) {
    const richtext::RichtextState& rope = text->get_mut();
    return check_claims(claims, rope.len_entity(), [&](std::uint32_t from, std::uint32_t to, const auto& f) {
      // The callback of iter_range returns nothing and cannot end the walk. The flag keeps `f`
      // from being called again once it has answered false, as a later mismatch would replace the
      // first one.
      bool more = true;
      rope.iter_range(from, to, [&](const RichtextStateChunk& e, std::size_t offset, std::size_t n, const Styles&) {
        if (!more) return;
        if (const TextChunk* t = e.as_text()) {
          // The walk may enter a chunk midway: a chunk starting at counter 5 entered at offset 2
          // holds counter 7 there.
          more = f(t->id().id().inc(static_cast<std::int32_t>(offset)), static_cast<std::uint32_t>(n));
        } else if (const StyleAnchor* a = e.as_style()) {
          // A style's two anchors are one entity each; the end anchor has the id right after the
          // start's.
          const ID start = a->style->id();
          more = f(a->anchor_type == AnchorType::Start ? start : start.inc(1), 1);
        }
      });
    });
  }
  if (const ListState* list = state.as_list()) {
    return check_claims(claims, list->len(), [&](std::uint32_t from, std::uint32_t to, const auto& f) {
      for (std::uint32_t k = from; k < to; ++k)
        if (!f(list->get(k)->id.id(), 1)) return;
    });
  }
  if (const MovableListState* list = state.as_movable_list()) {
    return check_claims(claims, list->include_dead_len(), [&](std::uint32_t from, std::uint32_t to, const auto& f) {
      // List elements and items are handed over one at a time, since neighbours need not have
      // consecutive ids.
      for (std::uint32_t k = from; k < to; ++k)
        if (!f(list->item_id_at(k), 1)) return;
    });
  }
  return {};
}

}  // namespace vesk_internal
