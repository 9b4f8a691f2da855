/*
 * Reads and edits one text, held either as a container of a document or as a private rope behind a
 * mutex. The `_on_rope` helpers check and convert on a bare rope, so both forms share them and
 * differ in the lock taken first. An attached edit checks the caller's position, turns it into an
 * entity index for the op and an event index for the hint, and hands both to the transaction.
 * Insert and delete try a short path before a general lookup. `update` feeds the differ's edits
 * back through `insert` and `delete_`, while `attach` replays a delta into a new container.
 */
#include "vesk-internal/handler/text_handler.h"

#include <limits>

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/lock/mutex.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/text/text_state.h"
#include "vesk-internal/txn/transaction.h"
#include "vesk-internal/utils/utf16.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

// The text's rope, loaded from its lazy form when needed, under the state
// lock for the duration of `f`.
template <class F>
auto with_rope(const BasicHandler& b, F&& f) {
  using R = std::invoke_result_t<F, richtext::RichtextState&>;
  // The callback given to `with_state` returns nothing, so the result of `f` is carried out
  // through this optional, which does not need `R` to be default-constructible. `f` must return a
  // value: an optional of void does not compile.
  std::optional<R> out;
  with_state(b.doc(), b.container_idx(), [&](State& s) {
    state::RichtextState* t = s.as_richtext();
    if (t == nullptr) panic("InternalError: a text handler on a container that is not a text");
    out.emplace(f(t->get_mut()));
  });
  // The result leaves by value once the state lock is gone, so `f` must not return a pointer or
  // view into the rope.
  return std::move(*out);
}

std::size_t unicode_len_of(std::string_view text) { return utils::utf16::count_unicode_chars(text); }

}  // namespace

// The rope and the record of the last copy sit behind one mutex, so `attach` can read the first
// and set the second without a gap between them.
struct TextContent {
  richtext::RichtextState rope;
  std::optional<BasicHandler> attached;
};
struct DetachedText : sync::Mutex<TextContent> {};

// The shared pointer is what makes copies of a detached handler edit the same rope.
TextHandler::TextHandler() : v_(std::make_shared<DetachedText>()) {}

const BasicHandler& TextHandler::basic() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  panic("InternalError: the attached form of a detached text handler");
}

// An attached handler answers with itself. A detached one answers with what `attach` recorded,
// which is empty until a copy has succeeded.
std::optional<BasicHandler> TextHandler::attached_to() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  return std::get<1>(v_)->lock()->attached;
}

ContainerID TextHandler::id() const { return is_attached() ? basic().id() : detached_id(ContainerType::Text); }

std::string TextHandler::debug() const {
  if (!is_attached()) return "TextHandler(Unattached)";
  return "TextHandler(" + basic().id().debug() + ")";
}

namespace {

// Converts by way of the Unicode index, which the code treats as equal to the event index. In
// "aé😀", byte 3 becomes Unicode index 2, and that becomes UTF-16 index 2. An index past the end
// gives nullopt. Entity units must be turned away by the caller, as `convert_pos` does.
std::optional<std::size_t> convert_on_rope(const richtext::RichtextState& rope, std::size_t index, PosType from,
                                           PosType to) {
  if (index > rope.len(from)) return std::nullopt;
  const std::size_t u =
      (from == PosType::Unicode || from == PosType::Event) ? index : rope.index_to_event_index(index, from);
  if (to == PosType::Unicode || to == PosType::Event) return u;
  if (u > rope.len_unicode()) return std::nullopt;
  return rope.event_index_to_index(u, to);
}

}  // namespace

std::size_t TextHandler::len(PosType unit) const {
  if (!is_attached()) return std::get<1>(v_)->lock()->rope.len(unit);
  // The guard is a named local so that the state stays locked until the length has been read.
  auto state = basic().doc()->lock_state();
  return (*state)->get_text_len(basic().container_idx(), unit);
}

std::optional<std::size_t> TextHandler::convert_pos(std::size_t index, PosType from, PosType to) const {
  // Equal units return the index unchecked, even past the end: byte 99 of a 7-byte text comes back
  // as 99.
  if (from == to) return index;
  if (from == PosType::Entity || to == PosType::Entity) return std::nullopt;
  // The temporary guard from `lock()` lives to the end of the full expression, so the rope stays
  // locked during the whole conversion.
  if (!is_attached()) return convert_on_rope(std::get<1>(v_)->lock()->rope, index, from, to);
  return with_rope(basic(), [&](richtext::RichtextState& rope) { return convert_on_rope(rope, index, from, to); });
}

namespace {

std::size_t len_on_rope(const richtext::RichtextState& rope, PosType unit) {
  return rope.len(unit == PosType::Event ? PosType::Unicode : unit);
}

// Finds split characters by a round trip: the position goes to a Unicode index and back, and only
// a boundary returns to itself. In "aé😀" the last character takes bytes 3 to 7, so byte 4 cannot
// come back as 4 and is refused.
VeskResult<void> boundary_on_rope(const richtext::RichtextState& rope, std::size_t pos, PosType unit) {
  if (unit != PosType::Bytes && unit != PosType::Utf16) return {};
  const std::size_t l = rope.len(unit);
  // A position past the end passes here, so callers must check bounds themselves. When the length
  // in this unit equals the Unicode length, each character is one unit wide, so there is no inside
  // to land in and the round trip is skipped.
  if (pos > l || l == rope.len_unicode()) return {};
  const std::optional<std::size_t> u = convert_on_rope(rope, pos, unit, PosType::Unicode);
  if (u && convert_on_rope(rope, *u, PosType::Unicode, unit) == pos) return {};
  if (unit == PosType::Bytes) return std::unexpected(VeskError::UTF8InUnicodeCodePoint(pos));
  return std::unexpected(VeskError::UTF16InUnicodeCodePoint(pos));
}

// A removal's range checks: in bounds (the end computed without overflow)
// and on character boundaries at both ends.
VeskResult<void> check_delete_on_rope(const richtext::RichtextState& rope, std::size_t pos, std::size_t n,
                                      PosType unit) {
  const std::size_t l = len_on_rope(rope, unit);
  // Compares without adding, because `pos + n` could wrap to a small number and pass the next
  // test. With `pos` 2 and `n` at the maximum, the error reports the maximum as its position.
  if (pos > std::numeric_limits<std::size_t>::max() - n) {
    return std::unexpected(out_of_bound(std::numeric_limits<std::size_t>::max(), l));
  }
  // The error names the end of the range, not its start: removing 3 at position 2 of a 4-character
  // text reports position 5. This test must precede the boundary checks, which let positions past
  // the end through.
  if (pos + n > l) return std::unexpected(out_of_bound(pos + n, l));
  if (auto r = boundary_on_rope(rope, pos, unit); !r) return r;
  return boundary_on_rope(rope, pos + n, unit);
}

}  // namespace

VeskResult<void> TextHandler::validate_text_boundary(std::size_t pos, PosType unit) const {
  // Other units cannot split a character, so they return before any lock is taken.
  if (unit != PosType::Bytes && unit != PosType::Utf16) return {};
  if (!is_attached()) return boundary_on_rope(std::get<1>(v_)->lock()->rope, pos, unit);
  return with_rope(basic(), [&](richtext::RichtextState& rope) { return boundary_on_rope(rope, pos, unit); });
}

// Detached text is edited directly in the rope, attached text through a transaction. An empty
// insert still has its position checked, but it changes nothing and opens no transaction.
VeskResult<void> TextHandler::insert(std::size_t pos, std::string_view text, PosType unit) {
  if (!is_attached()) {
    if (const std::size_t l = len(unit); pos > l) return std::unexpected(out_of_bound(pos, l));
    if (auto r = validate_text_boundary(pos, unit); !r) return r;
    if (text.empty()) return {};
    auto content = std::get<1>(v_)->lock();
    richtext::RichtextState& rope = content->rope;
    // An empty rope has nothing to look up, and the length check above has already forced `pos` to
    // 0.
    const std::size_t entity = rope.is_empty() ? 0 : rope.get_entity_index_for_text_insert(pos, unit).first;
    // Detached text has no ops: its chunks carry the placeholder id.
    rope.insert_at_entity_index(entity, BytesSlice::from_text(text),
                                IdFull{std::numeric_limits<PeerID>::max(), 0, 0});
    return {};
  }
  if (text.empty()) {
    if (unit != PosType::Entity && pos > len(unit)) return std::unexpected(out_of_bound(pos, len(unit)));
    return validate_text_boundary(pos, unit);
  }
  return run_with_transaction(basic().doc(), [&](Transaction& txn) -> VeskResult<void> {
    // With no attributes given there is nothing to compare, so the override list is empty and can
    // be dropped.
    auto r = insert_with_txn_and_attr(txn, pos, text, nullptr, unit);
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  });
}

// New text takes on the styles that hold at the insert point. The result lists what the caller
// must still mark to reach `attributes`. Inserting with italic=true where bold=true holds returns
// bold=null and italic=true. With null `attributes` the inherited styles are accepted and the list
// is empty.
VeskResult<OverrideStyles> TextHandler::insert_with_txn_and_attr(Transaction& txn, std::size_t pos,
                                                                 std::string_view text, const VeskMap* attributes,
                                                                 PosType unit) {
  // Empty text succeeds before any check, so the position is not validated here, unlike in
  // `insert`.
  if (text.empty()) return OverrideStyles{};
  if (!is_attached()) {
    if (unit != PosType::Entity) {
      if (const std::size_t l = len(unit); pos > l) return std::unexpected(out_of_bound(pos, l));
    }
    // A detached handler cannot take part in a transaction, yet a bad position is reported ahead
    // of that misuse.
    if (auto r = validate_text_boundary(pos, unit); !r) return std::unexpected(std::move(r).error());
    return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  }
  const BasicHandler& bh = basic();
  const auto unicode_len = static_cast<std::uint32_t>(unicode_len_of(text));
  // The insert point in both index systems: `entity` counts style anchors and goes into the op,
  // `event` does not count them and goes into the hint.
  struct Where {
    std::size_t entity = 0;
    std::size_t event = 0;
    delta::StyleMeta styles;
    std::optional<VeskError> error;
  };
  if (attributes == nullptr && unit == PosType::Unicode) {
    // Without style anchors entity, Unicode and event indexes coincide; the
    // check and the op go in one step, as every keystroke passes here.
    auto fits = [&](State& s) -> VeskResult<bool> {
      state::RichtextState* t = s.as_richtext();
      if (t == nullptr) panic("InternalError: a text handler on a container that is not a text");
      richtext::RichtextState& rope = t->get_mut();
      // Answering false is not an error. It leaves the insert to the general path below, which can
      // tell entity and event indexes apart.
      if (rope.has_styles()) return false;
      if (pos > rope.len_unicode()) return std::unexpected(out_of_bound(pos, rope.len_unicode()));
      return true;
    };
    const Transaction::LocalOpCheck check = fits;
    auto applied = txn.apply_local_text_insert(
        bh.container_idx(), text, unicode_len, static_cast<std::uint32_t>(pos),
        EventHint{EventHint::InsertText{static_cast<std::uint32_t>(pos), unicode_len, unicode_len, {}}}, bh.doc(),
        &check);
    if (!applied) return std::unexpected(std::move(applied).error());
    // No styles were present and no attributes were asked for, so there is nothing to override.
    if (*applied) return OverrideStyles{};
  }
  // Entity positions are neither length-checked nor boundary-checked in this function, so the
  // caller has to pass a valid one.
  if (unit != PosType::Entity) {
    const std::size_t l = len(unit);
    if (pos > l) return std::unexpected(out_of_bound(pos, l));
  }
  if (auto r = validate_text_boundary(pos, unit); !r) return std::unexpected(std::move(r).error());
  Where w = with_rope(bh, [&](richtext::RichtextState& rope) {
    Where out;
    if (rope.is_empty()) {
      out.entity = 0;
      out.event = 0;
    } else {
      const auto [entity, cursor] = rope.get_entity_index_for_text_insert(pos, unit);
      out.entity = entity;
      // Takes the cheapest source for the event index: the caller's own position, then the cursor
      // already found by the entity lookup, and a separate conversion only when there is no
      // cursor.
      if (unit == PosType::Event) {
        out.event = pos;
      } else if (cursor) {
        out.event = rope.cursor_to_event_index(*cursor);
      } else {
        out.event = rope.index_to_event_index(pos, unit);
      }
    }
    // These are the styles the new text will inherit at this entity index. They feed both the
    // override list and the event hint.
    if (rope.has_styles()) out.styles = rope.style_ranges()->get_styles_for_insert(out.entity);
    return out;
  });
  OverrideStyles overrides;
  if (attributes != nullptr) {
    // The first loop handles inherited keys: one not asked for is cleared with null, one with
    // another value gets the wanted value, and an equal one needs nothing. The second loop adds
    // wanted keys that are not inherited, so no key is listed twice.
    for (const auto& [key, item] : w.styles.map) {
      const auto it = attributes->find(std::string(key.as_str()));
      if (it == attributes->end()) {
        overrides.emplace_back(std::string(key.as_str()), VeskValue::Null());
      } else if (!vesk_common::value::values_eq(it->second, item.value)) {
        overrides.emplace_back(it->first, it->second);
      }
    }
    for (const auto& [key, value] : *attributes) {
      if (w.styles.map.find(InternalString(key)) == w.styles.map.end()) overrides.emplace_back(key, value);
    }
  }
  std::optional<delta::StyleMeta> styles;
  // Moves the styles out, so it has to come after the loops that read them.
  if (!w.styles.is_empty()) styles = std::move(w.styles);
  EventHint hint{EventHint::InsertText{static_cast<std::uint32_t>(w.event), unicode_len, unicode_len, std::move(styles)}};
  // No check is passed this time, since the position was verified and converted above.
  auto r = txn.apply_local_text_insert(bh.container_idx(), text, unicode_len, static_cast<std::uint32_t>(w.entity),
                                       std::move(hint), bh.doc(), nullptr);
  if (!r) return std::unexpected(std::move(r).error());
  return overrides;
}

VeskResult<void> TextHandler::check_delete(std::size_t pos, std::size_t n, PosType unit) const {
  if (!is_attached()) return check_delete_on_rope(std::get<1>(v_)->lock()->rope, pos, n, unit);
  return with_rope(basic(), [&](richtext::RichtextState& rope) { return check_delete_on_rope(rope, pos, n, unit); });
}

VeskResult<void> TextHandler::delete_(std::size_t pos, std::size_t n, PosType unit) {
  // A zero length succeeds before the range is looked at, so even a position far past the end is
  // accepted.
  if (n == 0) return {};
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    richtext::RichtextState& rope = content->rope;
    // The content is already locked here, so the rope-level helper is called directly;
    // `check_delete` would take the same lock again.
    if (auto r = check_delete_on_rope(rope, pos, n, unit); !r) return r;
    const std::size_t start = rope.index_to_event_index(pos, unit);
    const std::size_t end = rope.index_to_event_index(pos + n, unit);
    const std::vector<richtext::EntityRangeInfo> ranges = rope.get_text_entity_ranges(start, end - start, PosType::Event);
    // Drains from the last range to the first so that the remaining entity indexes stay valid.
    // With ranges 1 to 3 and 5 to 6, draining the first one first would shift the second to 3 to
    // 4.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
      rope.drain_by_entity_index(it->entity_start, it->entity_end - it->entity_start);
    return {};
  }
  // The range is checked under the transaction, with the ranges it
  // removes; where no transaction opens, the check's error still comes
  // first.
  auto check_range = [&] { return check_delete(pos, n, unit); };
  const FnRef<VeskResult<void>()> check = check_range;
  return run_with_transaction(
      basic().doc(), [&](Transaction& txn) { return delete_with_txn_inline(txn, pos, n, unit); }, &check);
}

// Tries the removal as a single run first. If the range covers several runs, it looks up the
// pieces and emits one delete op for each.
VeskResult<void> TextHandler::delete_with_txn_inline(Transaction& txn, std::size_t pos, std::size_t n, PosType unit) {
  if (n == 0) return {};
  if (!is_attached()) {
    if (auto r = check_delete(pos, n, unit); !r) return r;
    return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  }
  const BasicHandler& bh = basic();
  // A removal inside one run (a keystroke's) is checked, looked up and
  // applied under one taking of the locks.
  auto find_in_run = [&](State& s) -> VeskResult<std::optional<Transaction::LocalDelete>> {
    state::RichtextState* t = s.as_richtext();
    if (t == nullptr) panic("InternalError: a text handler on a container that is not a text");
    richtext::RichtextState& rope = t->get_mut();
    if (auto r = check_delete_on_rope(rope, pos, n, unit); !r) return std::unexpected(std::move(r).error());
    std::size_t start = pos;
    std::size_t event_len = n;
    // For Unicode positions in a rope without styles the event index is the position itself, so
    // the conversion is skipped.
    if (unit != PosType::Unicode || rope.has_styles()) {
      start = rope.index_to_event_index(pos, unit);
      event_len = rope.index_to_event_index(pos + n, unit) - start;
    }
    const std::optional<richtext::EntityRangeInfo> run =
        rope.get_text_entity_range_in_one_run(start, event_len, PosType::Event);
    // An empty result means the range does not lie in one run, and the range-by-range path below
    // takes over.
    if (!run) return std::optional<Transaction::LocalDelete>();
    const std::size_t entity_len = run->entity_end - run->entity_start;
    // The event start is counted back from the end of the range, as in the loop below. With
    // `start` 4 and both lengths 2 it is 4.
    const std::size_t e = start + event_len - run->event_len;
    // The op names entity positions and the id where the run starts, while the hint names event
    // positions, so the two spans can differ once style anchors exist.
    return Transaction::LocalDelete{
        DeleteSpanWithId{run->id_start, DeleteSpan{static_cast<std::int64_t>(run->entity_start),
                                                   static_cast<std::int64_t>(entity_len)}},
        EventHint{EventHint::DeleteText{
            DeleteSpan{static_cast<std::int64_t>(e), static_cast<std::int64_t>(run->event_len)}, entity_len}}};
  };
  VeskResult<bool> applied = txn.apply_local_text_delete(bh.container_idx(), bh.doc(), find_in_run);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (*applied) return {};
  // Filled in by the callback below and read after it, to place the event hints.
  std::size_t start = 0;
  std::size_t event_len = 0;
  VeskResult<std::vector<richtext::EntityRangeInfo>> found =
      with_rope(bh, [&](richtext::RichtextState& rope) -> VeskResult<std::vector<richtext::EntityRangeInfo>> {
        // This path takes the state lock anew, so the range is checked again before it is looked
        // up.
        if (auto r = check_delete_on_rope(rope, pos, n, unit); !r) return std::unexpected(std::move(r).error());
        if (unit == PosType::Unicode && !rope.has_styles()) {
          start = pos;
          event_len = n;
        } else {
          start = rope.index_to_event_index(pos, unit);
          event_len = rope.index_to_event_index(pos + n, unit) - start;
        }
        return rope.get_text_entity_ranges(start, event_len, PosType::Event);
      });
  if (!found) return std::unexpected(std::move(found).error());
  const std::vector<richtext::EntityRangeInfo>& ranges = *found;
  // `e` walks back from the end of the range, and the ops are emitted last range first so that
  // earlier indexes are not shifted. With `start` 2 and event lengths 3 and 2, `e` begins at 7 and
  // the hints cover 2 at position 5, then 3 at position 2.
  std::size_t e = start + event_len;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    const std::size_t w = it->event_len;
    e -= w;
    const std::size_t entity_len = it->entity_end - it->entity_start;
    DeleteSpanWithId del{it->id_start, DeleteSpan{static_cast<std::int64_t>(it->entity_start),
                                                  static_cast<std::int64_t>(entity_len)}};
    EventHint hint{EventHint::DeleteText{DeleteSpan{static_cast<std::int64_t>(e), static_cast<std::int64_t>(w)}, entity_len}};
    if (auto r = txn.apply_local_op(bh.container_idx(), ListOp(del), std::move(hint), bh.doc()); !r) return r;
  }
  return {};
}

namespace {

// Lets the differ edit through a handler, attached or detached. On an attached text each call runs
// as its own `run_with_transaction`. It keeps only a reference, so the handler must outlive it.
class HandlerEdits : public text_diff::TextEdits {
 public:
  explicit HandlerEdits(TextHandler& h) : h_(h) {}
  VeskResult<void> insert_unicode(std::size_t pos, std::string_view text) override {
    return h_.insert(pos, text, PosType::Unicode);
  }
  VeskResult<void> delete_unicode(std::size_t pos, std::size_t len) override {
    return h_.delete_(pos, len, PosType::Unicode);
  }

 private:
  TextHandler& h_;
};

}  // namespace

std::optional<text_diff::UpdateTimeoutError> TextHandler::update(std::string_view text,
                                                                 const text_diff::TextUpdateOptions& options) {
  HandlerEdits edits(*this);
  // The old text is copied out and its lock released before the differ starts, because each edit
  // takes the lock again.
  const std::string old = to_string();
  return text_diff::update_text(edits, old, text, options);
}

// An attached text is read from the store's value instead of through `with_rope`. A container with
// no value there reads as the empty string.
std::string TextHandler::to_string() const {
  if (!is_attached()) return std::get<1>(v_)->lock()->rope.to_string();
  const BasicHandler& bh = basic();
  auto state = bh.doc()->lock_state();
  const std::optional<VeskValue> v = (*state)->store().get_value(bh.container_idx());
  if (!v) return {};
  const auto* s = v->as_string();
  if (s == nullptr) panic("InternalError: a text value that is not a string");
  return std::string(s->as_str());
}

namespace {

// Joins neighbouring runs once null values are dropped: "ab" with bold=null followed by unstyled
// "c" gives the single run "abc" without attributes.
std::vector<TextDelta> delta_of(const richtext::RichtextState& rope) {
    std::vector<TextDelta> out;
    rope.iter([&](const StringSlice& text, const Styles& styles) {
      if (text.as_str().empty()) return;
      // A style whose value is null is an unmark: the run is not styled by
      // that key, and a delta read back must not carry it.
      std::optional<VeskMap> attrs = delta::StyleMeta::from_styles(styles).to_option_map_without_null_value();
      // An empty map and no map mean the same thing. Reducing both to nullopt lets the comparison
      // below join such runs.
      if (attrs && attrs->empty()) attrs.reset();
      if (!out.empty()) {
        const std::optional<VeskMap>& last = out.back().attributes;
        const bool same = (!last && !attrs) || (last && attrs && vesk_common::value::values_eq(VeskValue::Map(*last),
                                                                                               VeskValue::Map(*attrs)));
        if (same) {
          out.back().text += text.as_str();
          return;
        }
      }
      out.push_back(TextDelta::insert(std::string(text.as_str()), std::move(attrs)));
    });
    return out;
}

}  // namespace

std::vector<TextDelta> TextHandler::get_delta() const {
  if (!is_attached()) return delta_of(std::get<1>(v_)->lock()->rope);
  return with_rope(basic(), [&](richtext::RichtextState& rope) { return delta_of(rope); });
}

// Replays this text as a delta into a handler for `id`, so the copy is made of ordinary edits in
// `txn`. The method is const, yet it updates the shared record of a detached source.
VeskResult<TextHandler> TextHandler::attach(Transaction& txn, const BasicHandler& parent,
                                            const ContainerID& id) const {
  const std::shared_ptr<VeskDocInner>& doc = is_attached() ? basic().doc() : parent.doc();
  const Handler h = Handler::new_attached(id, doc, doc->shared_arena());
  if (h.kind() != Handler::Kind::Text) panic("InternalError: a text attached to a container of another kind");
  TextHandler target(h.basic());
  if (is_attached()) {
    const std::vector<TextDelta> delta = get_delta();
    if (auto r = target.apply_delta_with_txn(txn, delta); !r) return std::unexpected(std::move(r).error());
    return target;
  }
  // The content stays locked for the whole copy.
  auto content = std::get<1>(v_)->lock();
  const std::vector<TextDelta> delta = delta_of(content->rope);
  if (auto r = target.apply_delta_with_txn(txn, delta); !r) return std::unexpected(std::move(r).error());
  // Set only after the copy has succeeded, so a failed attach keeps the earlier record. Other
  // copies of this handler see it too, since they share the content.
  content->attached = target.basic();
  return target;
}

}  // namespace vesk_internal
