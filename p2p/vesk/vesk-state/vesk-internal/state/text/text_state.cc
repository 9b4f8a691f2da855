/*
 * Applies ops and diffs to one text container and, on request, turns a diff into the event delta
 * it causes. A diff applied without events is tried three ways: pushed onto the loader, rebuilt as
 * a new element list, or walked in place item by item. Event conversion takes the in-place walk,
 * as it needs the event positions and styles the rope reports at each edit. The in-place walks
 * keep a cursor in entity units of the text as edited so far; it moves past retains and inserted
 * values but stays put on a delete. validate_diff makes the same walk on lengths alone, so a
 * caller can check a diff before anything changes.
 */
#include "vesk-internal/state/text/text_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <set>

#include "vesk-common/panic.h"
#include "vesk-internal/delta/style_meta.h"
#include "vesk-internal/state/text/checkout_event.h"

namespace vesk_internal::state {

using richtext::DrainResult;
using vesk_common::panic;
using vesk_common::VeskError;

namespace {

// Length in entity units: a run counts its characters and a style anchor counts one, so cursors
// must step over anchors too.
std::size_t entity_len(const RichtextStateChunk& c) {
  return c.rle_len();
}

// The callback cannot stop the loop. Callers that want to give up early set a flag and return at
// once for the remaining items.
template <class F>
void for_items(const RichtextRawDiff& diff, F&& f) {
  for (const auto& ref : diff.iter()) f(ref.get());
}

// The reference points into the diff, so the diff must outlive its use.
const RichtextRawDiff& raw_of(const InternalDiff& diff) {
  const RichtextRawDiff* d = diff.as_richtext_raw();
  if (!d) panic("InternalError: a text state got a diff of another kind");
  return *d;
}

}  // namespace

// Pairs anchors by style id as elements arrive, so elements must be pushed in text order. The
// recorded range includes both anchors: for a, start, b, end the start sits at 1 and the end at 3,
// which gives the half-open range 1 to 4.
void RichtextStateLoader::push(RichtextStateChunk elem) {
  if (const StyleAnchor* a = elem.as_style()) {
    if (a->anchor_type == AnchorType::Start) {
      start_anchor_pos_[a->style->id()] = entity_index_;
    } else {
      auto it = start_anchor_pos_.find(a->style->id());
      if (it == start_anchor_pos_.end()) panic("Style start not found");
      style_ranges_.push_back({a->style, it->second, entity_index_ + 1});
      // Forgetting the start means a second end with the same id panics instead of closing the
      // range twice.
      start_anchor_pos_.erase(it);
    }
  }
  entity_index_ += elem.rle_len();
  elements_.push_back(std::move(elem));
}

// Consumes the loader. The rope needs its elements before ranges can be annotated on it, and the
// ranges are applied in the order their end anchors were pushed. A start that was never closed has
// no range and styles nothing.
richtext::RichtextState RichtextStateLoader::into_state() && {
  richtext::RichtextState rope = richtext::RichtextState::from_elements(std::move(elements_));
  for (const Range& r : style_ranges_) rope.annotate_style_range(r.start, r.end, r.style);
  return rope;
}

richtext::RichtextState& RichtextState::load() {
  if (auto* loader = std::get_if<RichtextStateLoader>(&state_)) {
    // The elements are moved out rather than copied, and the variant then holds the rope, so later
    // get_mut calls take their inline path.
    RichtextStateLoader taken = std::move(*loader);
    state_ = std::move(taken).into_state();
  }
  auto* rope = std::get_if<richtext::RichtextState>(&state_);
  if (!rope) panic("InternalError: a text state did not load");
  return *rope;
}

bool RichtextState::is_empty() const {
  return len_entity() == 0;
}

// Answers from either form without building the rope, which lets the const validate_diff run on an
// unloaded text.
std::size_t RichtextState::len_entity() const {
  if (const auto* l = loader()) return l->entity_index();
  return std::get<richtext::RichtextState>(state_).len_entity();
}
// The three lengths below come from the rope's own counts, so asking for one loads the text; that
// is why they are not const.
std::size_t RichtextState::len_unicode() {
  return get_mut().len_unicode();
}
std::size_t RichtextState::len_utf16() {
  return get_mut().len_utf16();
}
std::size_t RichtextState::len_utf8() {
  return get_mut().len_utf8();
}

void RichtextState::for_each_elem(const std::function<void(const RichtextStateChunk&)>& f) const {
  if (const auto* l = loader()) {
    for (const RichtextStateChunk& e : l->elements()) f(e);
    return;
  }
  for (const RichtextStateChunk& e : std::get<richtext::RichtextState>(state_).tree().iter()) f(e);
}

std::string RichtextState::to_string() const {
  if (const auto* l = loader()) {
    // The first pass sums the UTF-8 lengths so that the second can append without growing the
    // string. Anchors add no bytes.
    std::size_t n = 0;
    for (const RichtextStateChunk& e : l->elements()) {
      if (const TextChunk* t = e.as_text()) n += t->utf8_len();
    }
    std::string out;
    out.reserve(n);
    for (const RichtextStateChunk& e : l->elements()) {
      if (const TextChunk* t = e.as_text()) out.append(t->as_str());
    }
    return out;
  }
  return std::get<richtext::RichtextState>(state_).to_string();
}

VeskValue RichtextState::get_value() const {
  return VeskValue::String(to_string());
}

// A text op yields no container ids, so the list is empty for every op.
std::vector<ContainerID> RichtextState::apply_local_op(const RawOp& raw, const Op& op) {
  apply_local_op(raw.id, op);
  return {};
}

void RichtextState::apply_local_op(const vesk_common::IdFull& id, const Op& op) {
  ++changes_;
  const InnerListOp* l = op.content.as_list();
  if (!l) panic("InternalError: a text state got an op of another kind");
  // Fetched before the op kind is known, so even the op kinds that change nothing below load the
  // text.
  richtext::RichtextState& rope = get_mut();
  if (const auto* t = l->as<ListInsertText>()) {
    rope.insert_at_entity_index(t->pos, t->slice, id);
  } else if (const auto* d = l->as<DeleteSpanWithId>()) {
    // The span's length is signed and start() gives its lower end. Position 5 with length -2
    // covers entities 4 and 5, so "abcdefg" becomes "abcdg".
    rope.drain_by_entity_index(static_cast<std::size_t>(d->span.start()), d->span.len());
  } else if (const auto* s = l->as<StyleStart>()) {
    // The style takes its identity from the op's id; that id is what later pairs its start and end
    // anchors.
    auto style = std::make_shared<const StyleOp>(StyleOp{
        id.lamport, id.peer, id.counter, s->key, s->value, TextStyleInfoFlag{s->info}});
    // This puts in both anchors, so a mark grows the text by two entities and the StyleEnd op that
    // follows has nothing left to do. ListSet is likewise accepted without effect.
    rope.mark_with_entity_index(s->start, s->end, style);
  } else if (l->as<StyleEnd>() || l->as<ListSet>()) {
  } else {
    panic("InternalError: a text state got a list op it does not apply");
  }
}

// Tracks position and length as if the diff were applied, and keeps the first error. On 3
// entities, retain 2 then delete 2 fails because 2 + 2 exceeds 3. After retain 1 and an insert of
// 2 the length is 5 and the position 3, so a further retain of 2 still fits.
VeskResult<void> RichtextState::validate_diff(const InternalDiff& diff) const {
  std::size_t len = len_entity();
  std::size_t pos = 0;
  std::optional<VeskError> err;
  for_items(raw_of(diff), [&](const auto& item) {
    if (err) return;
    if (const auto* r = item.as_retain()) {
      pos += r->len;
      if (pos > len)
        err = VeskError::DecodeError(
            fmt::format("text diff retains {} items but state only has {}", pos, len));
      return;
    }
    const auto& rep = *item.as_replace();
    if (pos + rep.delete_ > len) {
      err = VeskError::DecodeError(
          fmt::format("text diff deletes {} at {} but state only has {}", rep.delete_, pos, len));
      return;
    }
    // The check above guarantees that the deleted count is at most len, so this unsigned
    // subtraction cannot wrap.
    len = len - rep.delete_ + rep.value.rle_len();
    pos += rep.value.rle_len();
  });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

// Accepts a diff that does nothing but insert text at the very end. Here q is the cursor and t the
// end of the text including what was collected. For "abc", retain 3 and insert "def" meet at q = t
// = 3, and both move on to 6.
bool RichtextState::try_append_to_loader(const RichtextRawDiff& diff) {
  auto* l = std::get_if<RichtextStateLoader>(&state_);
  if (!l || l->has_styles()) return false;
  std::size_t q = 0;
  std::size_t t = l->entity_index();
  // Chunks are gathered first and pushed after the whole diff has passed, so a refused diff leaves
  // the loader as it was.
  std::vector<RichtextStateChunk> collected;
  bool ok = true;
  for_items(diff, [&](const auto& item) {
    if (!ok) return;
    if (const auto* r = item.as_retain()) {
      q += r->len;
      // The bound is the length before the diff. After a first insert q is already beyond it, so a
      // retain that follows an append is refused.
      if (q > l->entity_index()) ok = false;
      return;
    }
    const auto& rep = *item.as_replace();
    if (rep.delete_ > 0 || !rep.value.is_text()) {
      ok = false;
      return;
    }
    if (rep.value.rle_len() == 0) return;
    if (q != t) {
      ok = false;
      return;
    }
    collected.push_back(rep.value);
    q += rep.value.rle_len();
    t = q;
  });
  // A diff with nothing to append is refused as well, which sends it on to the paths that load the
  // rope.
  if (!ok || collected.empty()) return false;
  for (RichtextStateChunk& c : collected) l->push(std::move(c));
  return true;
}

bool RichtextState::should_rebuild(const RichtextRawDiff& diff) {
  richtext::RichtextState& rope = get_mut();
  // rebuild makes a rope from bare elements and annotates no ranges, so styled text, and below a
  // diff that brings anchors, must be edited in place.
  if (rope.has_styles()) return false;
  std::uint64_t k = 0;
  bool anchors = false;
  for_items(diff, [&](const auto& item) {
    if (const auto* rep = item.as_replace()) {
      if (!rep->value.is_text()) anchors = true;
      // A replace that both deletes and inserts counts as two edits.
      if (rep->delete_ > 0) ++k;
      if (rep->value.is_text() && rep->value.rle_len() > 0) ++k;
    }
  });
  // Up to 255 edits are walked in place whatever the size of the tree.
  if (anchors || k <= 255) return false;
  const std::uint64_t n =
      std::max<std::uint64_t>(1, rope.tree().leaf_count() + rope.tree().internal_count());
  const std::uint64_t len = std::max<std::uint64_t>(1, diff.len());
  // Sparse diffs stay in place: the diff may span at most 32 whole units per edit.
  if (len / k > 32) return false;
  auto sat_mul = [](std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
               ? std::numeric_limits<std::uint64_t>::max()
               : a * b;
  };
  auto sat_add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
  };
  // Weighs k edits of logarithmic cost against one pass over n nodes and k new elements, taken
  // four times. With n = 600 the width is 10: k = 300 gives 3000 against 3600 and stays in place,
  // while k = 400 gives 4000 against 4000 and rebuilds. A width of 4 or less can never win, so
  // trees under 16 nodes are edited in place.
  const auto bits = static_cast<std::uint64_t>(64 - std::countl_zero(n));
  return sat_mul(k, bits) >= sat_mul(4, sat_add(n, k));
}

// Merges the old elements with the diff into a new list. On "abcd", retain 1 and then a replace of
// 2 by "X" keeps a, drops bc and adds X; the leftover d follows as the tail, giving "aXd".
void RichtextState::rebuild(const RichtextRawDiff& diff) {
  richtext::RichtextState& rope = get_mut();
  std::vector<RichtextStateChunk> out;
  std::vector<RichtextStateChunk> src;
  for (const RichtextStateChunk& e : rope.tree().iter()) src.push_back(e);
  std::size_t i = 0;
  std::optional<RichtextStateChunk> partial;  // the rest of a cut element
  // Consumes n entities of the old text, copying them to the output or dropping them. Running out
  // of source panics with the given message.
  auto take = [&](std::size_t n, bool keep, const char* what) {
    while (n > 0) {
      if (!partial) {
        if (i >= src.size()) panic(what);
        partial = src[i++];
      }
      const std::size_t l = partial->rle_len();
      if (l <= n) {
        if (keep) out.push_back(std::move(*partial));
        partial.reset();
        n -= l;
      } else {
        // split leaves the first n entities in partial and returns the rest, which the next call
        // starts from.
        RichtextStateChunk right = partial->split(n);
        if (keep) out.push_back(std::move(*partial));
        partial = std::move(right);
        n = 0;
      }
    }
  };
  for_items(diff, [&](const auto& item) {
    if (const auto* r = item.as_retain()) {
      take(r->len, true, "Delta retain exceeds source length");
      return;
    }
    const auto& rep = *item.as_replace();
    take(rep.delete_, false, "Delta delete exceeds source length");
    if (rep.value.rle_len() > 0) out.push_back(rep.value);
  });
  // Text after the diff's last item is kept. The cut element's rest precedes the unread elements,
  // so it goes first.
  if (partial) out.push_back(std::move(*partial));
  for (; i < src.size(); ++i) out.push_back(std::move(src[i]));
  rope = richtext::RichtextState::from_elements(std::move(out));
}

void RichtextState::apply_in_place(const RichtextRawDiff& diff) {
  richtext::RichtextState& rope = get_mut();
  std::size_t w = 0;
  // Starts inserted by this diff whose end has not come yet. The walk edits to the right of them,
  // so their stored indexes can be used as they are.
  std::vector<std::pair<StyleOpPtr, std::size_t>> pending;
  for_items(diff, [&](const auto& item) {
    if (const auto* r = item.as_retain()) {
      w += r->len;
      return;
    }
    const auto& rep = *item.as_replace();
    // Deleting first leaves w pointing at the gap, where the new value then goes.
    if (rep.delete_ > 0) rope.drain_by_entity_index(w, rep.delete_);
    if (rep.value.is_text() && rep.value.rle_len() == 0) return;
    rope.insert_elem_at_entity_index(w, rep.value);
    if (const StyleAnchor* a = rep.value.as_style()) {
      if (a->anchor_type == AnchorType::Start) {
        pending.emplace_back(a->style, w);
      } else {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const auto& p) { return same_style(p.first, a->style); });
        std::size_t start = 0;
        if (it != pending.end()) {
          start = it->second;
          pending.erase(it);
        } else {
          // The start was placed by an earlier change, so the rope has to be searched for it.
          start = rope.find_style_start(a->style).first;
        }
        // w is the end anchor's own index, so w + 1 takes it into the range, as the loader does.
        rope.annotate_style_range(std::min(start, w), w + 1, a->style);
      }
    }
    w += entity_len(rep.value);
  });
}

void RichtextState::apply_diff(const InternalDiff& diff, const DiffApplyContext&) {
  ++changes_;
  const RichtextRawDiff& d = raw_of(diff);
  // Must come first: should_rebuild loads the rope, after which the loader could no longer take
  // the append.
  if (try_append_to_loader(d)) return;
  if (should_rebuild(d)) {
    rebuild(d);
    return;
  }
  apply_in_place(d);
}

// Builds up to three deltas: main holds the text edits, styles the effects of removed anchors, and
// annotations one delta per end anchor. They are merged only after the walk.
Diff RichtextState::apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx) {
  ++changes_;
  const RichtextRawDiff& d = raw_of(diff);
  // A checkout's styles are read from the text before and after (see
  // checkout_event.h); the walk below gives its text edits.
  std::optional<ChangedWindow> window;
  std::size_t window_event_start = 0;
  StyledRuns before;
  if (ctx.mode == DiffMode::Checkout) {
    window = changed_window(d);
    if (window) {
      const richtext::RichtextState& rope = get_mut();
      window_event_start = rope.index_to_event_index(window->start, PosType::Entity);
      // Has to be read before the walk starts editing, since the old styles are gone afterwards.
      before = styled_runs(rope, window->start, window->old_end);
    }
  }
  std::size_t w = 0;
  TextDiff main;
  TextDiff styles;
  std::vector<TextDiff> annotations;
  // Event units of the edited text that main already describes. Each edit first retains the gap
  // from here to its own event index.
  std::size_t covered = 0;
  std::vector<std::pair<StyleOpPtr, std::pair<std::size_t, std::size_t>>> pending;
  for_items(d, [&](const auto& item) {
    if (const auto* r = item.as_retain()) {
      // Retains do not touch the rope, so outside a checkout a diff of retains leaves an unloaded
      // text unloaded.
      w += r->len;
      return;
    }
    const auto& rep = *item.as_replace();
    if (rep.delete_ > 0) {
      richtext::RichtextState& rope = get_mut();
      // Keys of the anchors being deleted. Text that loses such a style has to report the key as
      // null, because the remaining styles no longer mention it.
      std::set<std::string> removed_keys;
      const DrainResult res =
          rope.drain_by_entity_index(w, rep.delete_, [&](const RichtextStateChunk& c) {
            if (const StyleAnchor* a = c.as_style())
              removed_keys.insert(std::string(a->style->key.as_str()));
          });
      if (res.event_start > covered) {
        main.push_retain(res.event_start - covered, TextMeta{});
        covered = res.event_start;
      }
      if (res.restyled && res.restyled->entity_start < res.restyled->entity_end) {
        TextDiff restyle;
        restyle.push_retain(res.restyled->event_start, TextMeta{});
        rope.iter_range(
            res.restyled->entity_start, res.restyled->entity_end,
            [&](const RichtextStateChunk& e, std::size_t, std::size_t len, const Styles& st) {
              if (!e.is_text()) return;
              TextMeta m = text_meta_of(st);
              for (const std::string& k : removed_keys) {
                if (!m.map.contains(k)) m.map[k] = VeskValue::Null();
              }
              restyle.push_retain(len, std::move(m));
            });
        restyle.chop();
        styles.compose(restyle);
      }
      // Counted in event units, so deleted anchors add nothing to the length.
      main.push_delete(res.event_end - res.event_start);
    }
    if (rep.value.is_text() && rep.value.rle_len() == 0) return;
    richtext::RichtextState& rope = get_mut();
    if (const TextChunk* t = rep.value.as_text()) {
      const richtext::ElemInsert ins = rope.insert_elem_at_entity_index(w, rep.value);
      if (ins.event_index > covered) main.push_retain(ins.event_index - covered, TextMeta{});
      main.push_insert(StringSlice(t->bytes()), text_meta_of(ins.styles));
      // Inserting "X" after the first letter of "abc" retains 1, inserts, and leaves covered at 2.
      covered = ins.event_index + t->unicode_len();
    } else {
      const StyleAnchor& a = *rep.value.as_style();
      const richtext::ElemInsert ins = rope.insert_elem_at_entity_index(w, rep.value);
      if (ins.event_index > covered) {
        main.push_retain(ins.event_index - covered, TextMeta{});
        covered = ins.event_index;
      }
      if (a.anchor_type == AnchorType::Start) {
        pending.push_back({a.style, {w, ins.event_index}});
      } else {
        // An end anchor moves the counter a second time, so change_counter shows that something
        // changed, not how many diffs were applied.
        ++changes_;
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const auto& p) { return same_style(p.first, a.style); });
        std::pair<std::size_t, std::size_t> start;
        if (it != pending.end()) {
          start = it->second;
          pending.erase(it);
        } else {
          start = rope.find_style_start(a.style);
        }
        TextDiff ann;
        ann.push_retain(start.second, TextMeta{});
        // Text inserted between the two anchors went in before the range existed, so it gets the
        // new style from this delta. Each returned run carries its full style set and its event
        // length.
        for (auto& [st, len] :
             rope.annotate_style_range_with_event(std::min(start.first, w), w + 1, a.style)) {
          ann.push_retain(len, text_meta_of(st));
        }
        ann.chop();
        annotations.push_back(std::move(ann));
      }
    }
    w += entity_len(rep.value);
  });
  if (window) {
    // The same window after the edits; comparing both readings gives the style part of the event,
    // so styles and annotations go unused here.
    const StyledRuns after = styled_runs(get_mut(), window->start, window->new_end);
    return Diff(restyled_event(main, window_event_start, before, after));
  }
  for (const TextDiff& a : annotations) styles.compose(a);
  // Composed last, because the style deltas count positions in the text after the edits in main.
  main.compose(styles);
  return Diff(std::move(main));
}

// Describes the whole text as styled inserts, loading the rope to read the styles.
Diff RichtextState::to_diff() {
  TextDiff out;
  get_mut().iter(
      [&](const StringSlice& s, const Styles& st) { out.push_insert(s, text_meta_of(st)); });
  return Diff(std::move(out));
}

}  // namespace vesk_internal::state
