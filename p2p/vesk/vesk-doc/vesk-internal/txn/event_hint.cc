/*
 * Measures, merges and prints event hints. can_merge decides whether a following hint continues
 * this one and merge_right then grows this one in place, so a run of typing or deleting stays a
 * single hint. event_len() gives the number of op atoms a hint stands for, which
 * build_commit_diffs uses to cut the ops. Text hints carry two lengths, one for event positions
 * and one for op atoms, and both must grow together.
 */
#include "vesk-internal/txn/event_hint.h"

#include <fmt/format.h>

#include "vesk-common/panic.h"

namespace vesk_internal {

// For text this returns unicode_len, not the InsertText field that is also called event_len: ops
// are counted in unicode atoms, while that field counts in event positions.
std::size_t EventHint::event_len() const {
  return std::visit(
      [](const auto& h) -> std::size_t {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, InsertText>) {
          return h.unicode_len;
        } else if constexpr (std::is_same_v<T, DeleteText>) {
          return h.unicode_len;
        } else if constexpr (std::is_same_v<T, InsertList>) {
          return h.len;
        } else if constexpr (std::is_same_v<T, DeleteList>) {
          return h.span.len();
        } else {
          // The remaining kinds each stand for a single atom, Mark and MarkEnd included, so a
          // styled range uses two hints.
          return 1;
        }
      },
      v);
}

// Order matters: `b` is the later delete, with its position taken after `a` was applied. A forward
// run stays at one position, while a backward run continues at a.pos + a.signed_len, where
// signed_len is negative.
bool delete_spans_adjacent(const DeleteSpan& a, const DeleteSpan& b) {
  const std::size_t la = a.len();
  const std::size_t lb = b.len();
  if (la == 1) {
    // A span of one has no fixed direction, so either continuation will do: after a delete at 5,
    // another at 5 is forward Delete and one at 4 is Backspace.
    if (lb == 1) return b.pos == a.pos || b.pos + 1 == a.pos;
    return b.is_forward() ? a.pos == b.pos : a.pos == b.pos + 1;
  }
  // Here the direction of `a` is settled. A backward span at 5 with signed_len -2 removed 5 and 4,
  // so only a delete at 3 continues it.
  if (lb == 1) return a.is_forward() ? b.pos == a.pos : b.pos == a.pos + a.signed_len;
  if (!a.is_forward() && !b.is_forward()) return b.pos == a.pos + a.signed_len;
  // Two longer spans of opposite directions never merge.
  return a.is_forward() && b.is_forward() && b.pos == a.pos;
}

namespace {

bool no_styles(const std::optional<delta::StyleMeta>& s) { return !s || s->is_empty(); }

bool same_styles(const std::optional<delta::StyleMeta>& a, const std::optional<delta::StyleMeta>& b) {
  // Handles absent and empty styles as equal, and also guarantees that both optionals hold a value
  // before they are dereferenced below.
  if (no_styles(a) || no_styles(b)) return no_styles(a) && no_styles(b);
  return *a == *b;
}

}  // namespace

bool EventHint::can_merge(const EventHint& next) const {
  if (const auto* a = std::get_if<InsertText>(&v)) {
    const auto* b = std::get_if<InsertText>(&next.v);
    // Adjacency is measured in event positions: an insert at 3 with event_len 2 is continued only
    // by one at 5, and only with equal styles, since the merged hint keeps one set for the whole
    // run.
    return b != nullptr && a->pos + a->event_len == b->pos && same_styles(a->styles, b->styles);
  }
  if (const auto* a = std::get_if<InsertList>(&v)) {
    const auto* b = std::get_if<InsertList>(&next.v);
    return b != nullptr && a->pos + a->len == b->pos;
  }
  if (const auto* a = std::get_if<DeleteText>(&v)) {
    const auto* b = std::get_if<DeleteText>(&next.v);
    return b != nullptr && delete_spans_adjacent(a->span, b->span);
  }
  if (const auto* a = std::get_if<DeleteList>(&v)) {
    const auto* b = std::get_if<DeleteList>(&next.v);
    return b != nullptr && delete_spans_adjacent(a->span, b->span);
  }
  // Other kinds are never merged, which keeps them at the one atom that event_len() reports.
  return false;
}

// Checks neither adjacency nor styles, so call it only after can_merge. If `next` is of another
// kind, std::get throws.
void EventHint::merge_right(const EventHint& next) {
  if (auto* a = std::get_if<InsertText>(&v)) {
    const auto& b = std::get<InsertText>(next.v);
    // The first sum lets can_merge find where the run ends; the second keeps event_len() equal to
    // the atoms of all the merged ops.
    a->event_len += b.event_len;
    a->unicode_len += b.unicode_len;
  } else if (auto* a = std::get_if<InsertList>(&v)) {
    a->len += std::get<InsertList>(next.v).len;
  } else if (auto* a = std::get_if<DeleteText>(&v)) {
    const auto& b = std::get<DeleteText>(next.v);
    a->span.merge(b.span);
    a->unicode_len += b.unicode_len;
  } else if (auto* a = std::get_if<DeleteList>(&v)) {
    a->span.merge(std::get<DeleteList>(next.v).span);
  } else {
    vesk_common::panic("InternalError: merging event hints that cannot merge");
  }
}

namespace {

std::string span_debug(const DeleteSpan& s) { return fmt::format("DeleteSpan {{ pos: {}, signed_len: {} }}", s.pos, s.signed_len); }

}  // namespace

// build_commit_diffs puts this text in its panic message when a hint and its ops disagree in
// length.
std::string EventHint::debug() const {
  return std::visit(
      [](const auto& h) -> std::string {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, Mark>) {
          return fmt::format("Mark {{ start: {}, end: {}, style: (\"{}\", {}) }}", h.start, h.end,
                             h.key.as_str(), h.value.debug());
        } else if constexpr (std::is_same_v<T, InsertText>) {
          // Absent styles print as an empty StyleMeta, matching same_styles, which treats the two
          // alike.
          return fmt::format("InsertText {{ pos: {}, event_len: {}, unicode_len: {}, styles: {} }}", h.pos,
                             h.event_len, h.unicode_len, h.styles ? h.styles->debug() : delta::StyleMeta{}.debug());
        } else if constexpr (std::is_same_v<T, DeleteText>) {
          return fmt::format("DeleteText {{ span: {}, unicode_len: {} }}", span_debug(h.span), h.unicode_len);
        } else if constexpr (std::is_same_v<T, InsertList>) {
          return fmt::format("InsertList {{ len: {}, pos: {} }}", h.len, h.pos);
        } else if constexpr (std::is_same_v<T, SetList>) {
          return fmt::format("SetList {{ index: {}, value: {} }}", h.index, h.value.debug());
        } else if constexpr (std::is_same_v<T, Move>) {
          return fmt::format("Move {{ value: {}, from: {}, to: {} }}", h.value.debug(), h.from, h.to);
        } else if constexpr (std::is_same_v<T, DeleteList>) {
          return fmt::format("DeleteList({})", span_debug(h.span));
        } else if constexpr (std::is_same_v<T, Map>) {
          return fmt::format("Map {{ key: \"{}\", value: {} }}", h.key.as_str(),
                             h.value ? "Some(" + h.value->debug() + ")" : std::string("None"));
        } else if constexpr (std::is_same_v<T, Tree>) {
          std::string items;
          for (const auto& i : h.items) items += (items.empty() ? "" : ", ") + i.debug();
          return "Tree([" + items + "])";
        } else if constexpr (std::is_same_v<T, MarkEnd>) {
          return "MarkEnd";
        } else {
          return fmt::format("Counter({})", h.value);
        }
      },
      v);
}

}  // namespace vesk_internal
