/*
 * Measures, joins and cuts list, movable-list and text ops. is_mergable decides whether the next
 * op continues this one, merge then joins the two, and slice goes the other way by cutting out a
 * range of atoms. Inserts join when both their positions and their stored data are adjacent;
 * delete runs need positions and element ids that run on in one direction. merge must follow a
 * positive is_mergable, since it repeats only part of the checks and panics on kinds it cannot
 * join.
 */
#include "vesk-internal/op/list_op.h"

#include <algorithm>
#include <limits>

#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

using vesk_common::DebugStruct;
using vesk_common::panic;

// Counter sums of delete runs saturate at the largest counter.
std::int64_t sat(std::int64_t v) { return std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()); }

// Expects the first byte of a UTF-8 character: 0xC3 gives 2, 0xE2 gives 3. A continuation byte is
// not told apart, so callers must step from one character start to the next.
std::size_t utf8_char_len(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Byte offset of the Unicode index `u` within `s`.
std::size_t byte_offset(std::string_view s, std::size_t u) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < u; ++i) {
    // An index equal to the character count passes and yields s.size(); a larger one stops the
    // program here.
    if (off >= s.size()) panic("unicode index should be valid");
    off += utf8_char_len(static_cast<std::uint8_t>(s[off]));
  }
  // A last character that is cut short would carry the offset past the end.
  if (off > s.size()) panic("unicode index should be valid");
  return off;
}

std::string idlp_debug(IdLp id) { return fmt::format("{}", id); }

}  // namespace

// pos stays as it is in each case, being the place of the first delete of the joined run. A span
// of length one can continue either way, so its sign is ignored: the direction comes from the
// longer span or, for two single deletes, from their positions.
void DeleteSpan::merge(const DeleteSpan& next) {
  const std::size_t a = len(), b = next.len();
  if (a > 1 && b > 1) {
    if (!(next_pos() == next.pos && is_forward() == next.is_forward())) {
      panic("assertion failed: self.next_pos() == other.pos && self.direction() == other.direction()");
    }
    // The signs agree here, so the sum keeps the direction: -2 and -3 give -5.
    signed_len += next.signed_len;
  } else if (a > 1) {
    if (next_pos() != next.pos) panic("assertion failed: self.next_pos() == other.pos");
    // For example, {5, -2} removed positions 5 and 4, so the next delete must be at 3 and the run
    // becomes {5, -3}.
    signed_len += is_forward() ? 1 : -1;
  } else if (b <= 1) {
    // A forward delete repeats the position because the following elements have moved up; a
    // backward one is one lower. After a delete at 5, a next pos of 5 gives length 2 and a next
    // pos of 4 gives -2.
    if (next.pos == pos) {
      signed_len = 2;
    } else if (next.pos + 1 == pos) {
      signed_len = -2;
    } else {
      panic("internal error: entered unreachable code");
    }
  } else {
    // The single delete must come just before the longer run: 5 followed by {4, -3} gives {5, -4},
    // and 5 followed by {5, 3} gives {5, 4}.
    if (pos != next.prev_pos()) panic("assertion failed: self.pos == other.prev_pos()");
    signed_len = next.is_forward() ? next.signed_len + 1 : next.signed_len - 1;
  }
}

// Matching positions are not enough: the joined op keeps one id for the whole run, so the deleted
// elements must have consecutive counters of one peer, rising with position.
bool DeleteSpanWithId::is_mergable(const DeleteSpanWithId& next) const {
  if (id_start.peer != next.id_start.peer) return false;
  const std::int64_t c = id_start.counter, c2 = next.id_start.counter;
  const std::int64_t la = static_cast<std::int64_t>(span.len()), lb = static_cast<std::int64_t>(next.span.len());
  const bool a_one = la == 1, b_one = lb == 1;
  const bool a_fwd = span.is_forward(), b_fwd = next.span.is_forward();
  if (a_one && b_one) {
    // After a delete at position 5 of counter 10, the next may be at 5 with counter 11 or at 4
    // with counter 9.
    return (span.pos == next.span.pos && c2 == sat(c + 1)) || (next.span.pos + 1 == span.pos && sat(c2 + 1) == c);
  }
  if (a_one) {
    if (b_fwd) return span.pos == next.span.pos && c2 == sat(c + 1);
    // id_start names the lowest element of `next`, so the run must end right below c: {4, -3} from
    // counter 7 covers 7 to 9 and continues a delete at 5 of counter 10.
    return next.span.pos + 1 == span.pos && sat(c2 + lb) == c;
  }
  if (b_one) {
    if (a_fwd) return span.pos == next.span.pos && sat(c + la) == c2;
    // signed_len is negative, so the sum is the position just below the run: {5, -3} is continued
    // by a delete at 2.
    return span.pos + span.signed_len == next.span.pos && sat(c2 + 1) == c;
  }
  if (a_fwd && b_fwd) return span.pos == next.span.pos && sat(c + la) == c2;
  if (!a_fwd && !b_fwd) return span.pos + span.signed_len == next.span.pos && sat(c2 + lb) == c;
  // Two longer runs in opposite directions cannot be expressed by one signed length.
  return false;
}

std::size_t InnerListOp::atom_len() const {
  return std::visit(
      [](const auto& op) -> std::size_t {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ListInsert>) {
          return op.slice.len();
        } else if constexpr (std::is_same_v<T, ListInsertText>) {
          // Characters, not bytes, since each character takes one counter of the op.
          return op.unicode_len;
        } else if constexpr (std::is_same_v<T, DeleteSpanWithId>) {
          return op.span.len();
        } else {
          return 1;
        }
      },
      v_);
}

bool InnerListOp::is_mergable(const InnerListOp& next) const {
  if (const auto* a = as<ListInsert>()) {
    const auto* b = next.as<ListInsert>();
    // Three values inserted at 2 are continued by an insert at 5, provided the value slice can
    // take the other one as well.
    return b && a->pos + a->slice.len() == b->pos && a->slice.can_take(b->slice);
  }
  if (const auto* a = as<ListInsertText>()) {
    const auto* b = next.as<ListInsertText>();
    // The sum is made in 64 bits so that it cannot wrap around and match a small pos. The bytes
    // must be adjacent in one buffer because merge only widens the slice and copies no text.
    return b && std::uint64_t{a->pos} + a->unicode_len == b->pos && a->slice.same_buffer(b->slice) &&
           a->slice.end() == b->slice.start();
  }
  if (const auto* a = as<DeleteSpanWithId>()) {
    const auto* b = next.as<DeleteSpanWithId>();
    return b && a->is_mergable(*b);
  }
  return false;
}

void InnerListOp::merge(const InnerListOp& next) {
  if (auto* a = std::get_if<ListInsert>(&v_)) {
    if (const auto* b = next.as<ListInsert>()) {
      a->slice.merge(b->slice);
      return;
    }
  } else if (auto* a = std::get_if<ListInsertText>(&v_)) {
    if (const auto* b = next.as<ListInsertText>()) {
      if (!a->slice.same_buffer(b->slice) || a->slice.end() != b->slice.start()) {
        panic("assertion failed: text slices of a merge are adjacent in one buffer");
      }
      a->slice = BytesSlice(a->slice.buffer(), a->slice.start(), b->slice.end());
      a->unicode_len += b->unicode_len;
      return;
    }
  } else if (auto* a = std::get_if<DeleteSpanWithId>(&v_)) {
    if (const auto* b = next.as<DeleteSpanWithId>()) {
      // A backward run reaches lower elements as it goes on, so `next` may hold the lower id:
      // counter 10 followed by 9 gives 9. In a forward run this op's counter is already the lower
      // one.
      a->id_start.counter = std::min(a->id_start.counter, b->id_start.counter);
      a->span.merge(b->span);
      return;
    }
  }
  // Reached for two ops of different kinds, and for moves, sets and style ops.
  panic("internal error: entered unreachable code");
}

InnerListOp InnerListOp::slice(std::size_t from, std::size_t to) const {
  return std::visit(
      [&](const auto& op) -> Variant {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ListInsert>) {
          // Later values of one insert sit further right, so the position moves along with `from`.
          return ListInsert{op.slice.slice(from, to), op.pos + from};
        } else if constexpr (std::is_same_v<T, ListInsertText>) {
          if (op.slice.start() > op.slice.end()) panic("assertion failed: start <= end");
          if (from > to || to > op.unicode_len) panic("assertion failed: from <= to && to <= self.len()");
          std::size_t bf = from, bt = to;
          // Equal byte and character counts mean that each character takes one byte, so the
          // indices serve as offsets without a scan. Otherwise they are converted: with a one-byte
          // character followed by a two-byte one, slice(1, 2) takes bytes 1 to 3.
          if (op.slice.size() != op.unicode_len) {
            const auto s = op.slice.as_str();
            bf = byte_offset(s, from);
            bt = byte_offset(s, to);
          }
          return ListInsertText{op.slice.sub(static_cast<std::uint32_t>(bf), static_cast<std::uint32_t>(bt)),
                                static_cast<std::uint32_t>(to - from), op.pos + static_cast<std::uint32_t>(from)};
        } else if constexpr (std::is_same_v<T, DeleteSpanWithId>) {
          const std::size_t len = op.span.len();
          if (from > to || to > len) panic("assertion failed: from <= to && to <= self.len()");
          const auto n = static_cast<std::int64_t>(to - from);
          if (op.span.is_forward()) {
            // Forward deletes all act at one position, so only the id moves: {5, 3} from counter
            // 10, sliced (1, 3), gives {5, 2} from counter 11.
            return DeleteSpanWithId{{op.id_start.peer, static_cast<Counter>(sat(op.id_start.counter + static_cast<std::int64_t>(from)))},
                                    {op.span.pos, n}};
          }
          // A backward run deletes its highest element first while id_start names the lowest, so
          // the id moves by what is cut off at the end. {5, -3} from counter 10, sliced (0, 1),
          // gives {5, -1} at counter 12; sliced (1, 3), it gives {4, -2} from counter 10.
          return DeleteSpanWithId{
              {op.id_start.peer, static_cast<Counter>(sat(op.id_start.counter + static_cast<std::int64_t>(len - to)))},
              {op.span.pos - static_cast<std::int64_t>(from), -n}};
        } else {
          if (!(from == 0 && to == 1)) panic("assertion failed: from == 0 && to == 1");
          return op;
        }
      },
      v_);
}

std::string InnerListOp::debug() const {
  return std::visit(
      [](const auto& op) -> std::string {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ListInsert>) {
          DebugStruct s("Insert", false);
          return s.field("slice", op.slice.debug()).field("pos", fmt::to_string(op.pos)).finish();
        } else if constexpr (std::is_same_v<T, ListInsertText>) {
          DebugStruct s("InsertText", false);
          s.field("slice", vesk_common::quoted(op.slice.as_str()));
          return s.field("unicode_len", fmt::to_string(op.unicode_len)).field("pos", fmt::to_string(op.pos)).finish();
        } else if constexpr (std::is_same_v<T, DeleteSpanWithId>) {
          DebugStruct span("DeleteSpan", false);
          span.field("pos", fmt::to_string(op.span.pos)).field("signed_len", fmt::to_string(op.span.signed_len));
          DebugStruct d("DeleteSpanWithId", false);
          d.field("id_start", fmt::format("{}", op.id_start)).field("span", span.finish());
          // The span is finished first and nested as a field, so the signed length, and with it
          // the direction, shows in the text.
          return fmt::format("Delete({})", d.finish());
        } else if constexpr (std::is_same_v<T, ListMove>) {
          DebugStruct s("Move", false);
          s.field("from", fmt::to_string(op.from)).field("elem_id", idlp_debug(op.elem_id));
          return s.field("to", fmt::to_string(op.to)).finish();
        } else if constexpr (std::is_same_v<T, ListSet>) {
          DebugStruct s("Set", false);
          return s.field("elem_id", idlp_debug(op.elem_id)).field("value", op.value.debug()).finish();
        } else if constexpr (std::is_same_v<T, StyleStart>) {
          DebugStruct s("StyleStart", false);
          s.field("start", fmt::to_string(op.start)).field("end", fmt::to_string(op.end));
          s.field("key", op.key.debug()).field("value", op.value.debug());
          return s.field("info", fmt::to_string(op.info)).finish();
        } else {
          return "StyleEnd";
        }
      },
      v_);
}

}  // namespace vesk_internal
