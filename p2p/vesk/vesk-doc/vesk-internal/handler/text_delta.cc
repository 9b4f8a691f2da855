// Rich-text deltas applied to a text: inserts, retains and deletes first,
// then the marks their attributes ask for, so that mark ranges refer to
// the text as the delta leaves it.
#include <limits>

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/text/text_state.h"
#include "vesk-internal/txn/transaction.h"
#include "vesk-internal/utils/utf16.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

// Styles to set on the half-open range from start to end. The delta is worked through left to
// right and later items edit at or after `end`, so a stored range stays valid until the marks are
// applied.
struct PendingMark {
  VeskMap styles;
  std::size_t start = 0;
  std::size_t end = 0;
};

VeskResult<std::size_t> checked_delta_index_end(std::size_t index, std::size_t len, std::size_t current_len) {
  // Compares by subtraction because index + len could wrap around. `current_len` serves only the
  // error, which reports the largest size_t as the position.
  if (index > std::numeric_limits<std::size_t>::max() - len) {
    return std::unexpected(out_of_bound(std::numeric_limits<std::size_t>::max(), current_len));
  }
  return index + len;
}

}  // namespace

// `i` is the position in the text as edited so far. On "abc", retain 1, insert "X", delete 1 gives
// "aXc" with `i` going 0, 1, 2 and staying at 2. An error returns at once, and nothing here undoes
// the items already applied.
VeskResult<void> TextHandler::apply_delta_with_txn(Transaction& txn, std::span<const TextDelta> delta) {
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  std::vector<PendingMark> marks;
  std::size_t i = 0;
  for (const TextDelta& item : delta) {
    switch (item.kind) {
      case TextDelta::Kind::Insert: {
        if (item.text.empty()) break;
        const std::size_t n = utils::utf16::count_unicode_chars(item.text);
        auto end = checked_delta_index_end(i, n, len_unicode());
        if (!end) return std::unexpected(std::move(end).error());
        auto overrides = insert_with_txn_and_attr(txn, i, item.text, item.attributes ? &*item.attributes : nullptr,
                                                  PosType::Event);
        if (!overrides) return std::unexpected(std::move(overrides).error());
        // The returned styles are the ones this insert still needs as marks; with none returned,
        // no mark is queued.
        if (!overrides->empty()) {
          PendingMark m{{}, i, *end};
          for (auto& [key, value] : *overrides) m.styles.insert_or_assign(key, value);
          marks.push_back(std::move(m));
        }
        i = *end;
        break;
      }
      case TextDelta::Kind::Retain: {
        // Only overflow is checked here, not the text's length, so a retain may move `i` past the
        // end.
        auto end = checked_delta_index_end(i, item.count, len_unicode());
        if (!end) return std::unexpected(std::move(end).error());
        if (item.attributes && !item.attributes->empty()) marks.push_back({*item.attributes, i, *end});
        i = *end;
        break;
      }
      case TextDelta::Kind::Delete:
        // `i` stays put, since the text after the deleted part moves up to it.
        if (auto r = delete_with_txn_inline(txn, i, item.count, PosType::Event); !r) return r;
        break;
    }
  }
  std::size_t l = len_unicode();
  for (const PendingMark& m : marks) {
    // A mark starting at or past the end gets newlines until its start exists: with length 3 and
    // start 5, three are added, the length becomes 6 and position 5 can be marked.
    if (m.start >= l) {
      const std::string pad(m.start - l + 1, '\n');
      auto r = insert_with_txn_and_attr(txn, l, pad, nullptr, PosType::Event);
      if (!r) return std::unexpected(std::move(r).error());
      l = m.start + 1;
    }
    for (const auto& [key, value] : m.styles) {
      if (auto r = apply_mark(txn, m.start, m.end, key, value); !r) return r;
    }
  }
  return {};
}

// Decides under the state lock what to do and applies the operations after that lock is released.
// The callback returns nothing, so its outcome travels in `plan`: an error, a skip, or the entity
// range and flag to write.
VeskResult<void> TextHandler::apply_mark(Transaction& txn, std::size_t start, std::size_t end, const std::string& key,
                                         const VeskValue& value) {
  if (start >= end) return std::unexpected(VeskError::ArgErr("Start must be less than end"));
  if (auto r = ensure_no_regular_container_value(value); !r) return r;
  struct Plan {
    std::optional<VeskError> error;
    bool skip = false;
    std::size_t entity_start = 0;
    std::size_t entity_end = 0;
    std::uint8_t flag = 0;
  };
  Plan plan;
  with_state(basic().doc(), basic().container_idx(), [&](State& s) {
    state::RichtextState* t = s.as_richtext();
    if (t == nullptr) panic("InternalError: a text handler on a container that is not a text");
    richtext::RichtextState& rope = t->get_mut();
    // Must come before the entity lookup, which is then asked only about positions inside the
    // text.
    if (rope.len_unicode() < end) {
      plan.error = out_of_bound(end, rope.len_unicode());
      return;
    }
    const auto [es, ee] = rope.get_entity_range(start, end, PosType::Event);
    plan.entity_start = es;
    plan.entity_end = ee;
    const StyleRangeMap* ranges = rope.has_styles() ? rope.style_ranges() : nullptr;
    bool applied = false;
    // Uses the single style set for the whole range when there is one, and otherwise asks the
    // range map about every part of it.
    if (const std::optional<Styles> styles = rope.get_styles_of_entity_range(es, ee)) {
      applied = styles->has_key_value(key, value);
    } else if (ranges != nullptr) {
      applied = ranges->range_has_key_value(es, ee, key, value);
    }
    const bool present = ranges != nullptr && ranges->range_contains_key(es, ee, key);
    // Nothing is written when the range already has this value, or when a null value would clear a
    // key that is not there. This comes before the style lookup, so such a call succeeds even for
    // a key without a configuration.
    if (applied || (value.is_null() && !present)) {
      plan.skip = true;
      return;
    }
    auto table = basic().doc()->settings().text_style_config()->read();
    const std::optional<TextStyleInfoFlag> flag = table->_get_style_flag(key, value.is_null());
    if (!flag) {
      plan.error = VeskError::StyleConfigMissing(InternalString(key));
      return;
    }
    plan.flag = flag->data;
  });
  if (plan.error) return std::unexpected(std::move(*plan.error));
  if (plan.skip) return {};
  // The operation carries entity positions, while the event hint keeps the caller's start and end.
  StyleStart style{static_cast<std::uint32_t>(plan.entity_start), static_cast<std::uint32_t>(plan.entity_end),
                   InternalString(key), value, plan.flag};
  EventHint mark{EventHint::Mark{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), InternalString(key), value}};
  const BasicHandler& b = basic();
  if (auto r = txn.apply_local_op(b.container_idx(), ListOp(std::move(style)), std::move(mark), b.doc()); !r) {
    return r;
  }
  // Closes the mark begun just above. The two operations belong together in this order, and a
  // failed start returns before an end is written.
  return txn.apply_local_op(b.container_idx(), ListOp(StyleEnd{}), EventHint{EventHint::MarkEnd{}}, b.doc());
}

}  // namespace vesk_internal
