/*
 * Turns one committed change into the diffs that observers get. Ops are grouped by container, then
 * each container's hints are walked in order, every hint taking as many op atoms as its
 * event_len() says. The ops taken and the hint go to Builder, which appends diffs to one flat
 * list, and that list is finally wrapped as linear container diffs. Pairing rests on position
 * alone, so hints must stay in the order of the ops they describe.
 */
#include "vesk-internal/txn/commit_events.h"

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/event/handler.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

// Lives only for one build_commit_diffs call: it keeps references to the caller's document pointer
// and arena, so it must not outlive them.
struct Builder {
  const std::shared_ptr<VeskDocInner>& doc;
  SharedArena& arena;
  PeerID peer;

  ValueOrHandler wrap(VeskValue v) const { return ValueOrHandler::from_value(std::move(v), doc, arena); }

  // Absent styles and an empty style map both give an empty TextMeta, so unstyled text carries no
  // attributes either way.
  static TextMeta meta_of(const std::optional<delta::StyleMeta>& styles) {
    TextMeta m;
    if (!styles) return m;
    for (const auto& [key, item] : styles->map) m.map.insert_or_assign(std::string(key.as_str()), item.value);
    return m;
  }

  void build(ContainerIdx container, const EventHint& hint, const std::vector<Op>& ops, Lamport lamport,
             std::vector<std::pair<ContainerIdx, Diff>>& out) const {
    std::visit(
        [&](const auto& h) {
          using T = std::decay_t<decltype(h)>;
          // The text itself is unchanged: the marked range is retained with the attribute. Start 2
          // and end 5 give a plain retain of 2, then a retain of 3 carrying the style.
          if constexpr (std::is_same_v<T, EventHint::Mark>) {
            TextMeta attr;
            attr.map.insert_or_assign(std::string(h.key.as_str()), h.value);
            out.emplace_back(container,
                             TextDiffBuilder().retain(h.start, {}).retain(h.end - h.start, attr).build());
          } else if constexpr (std::is_same_v<T, EventHint::InsertText>) {
            const TextMeta attr = meta_of(h.styles);
            TextDiffBuilder b = TextDiffBuilder().retain(h.pos, {});
            // A merged hint can cover several ops, whose slices are inserted back to back after a
            // single retain. Typing "a" then "b" at 4 gives retain 4, insert "a", insert "b", all
            // with the hint's one set of styles.
            for (const Op& op : ops) {
              const InnerListOp* list = op.content.as_list();
              const ListInsertText* ins = list ? list->as<ListInsertText>() : nullptr;
              if (ins == nullptr) panic("InternalError: an InsertText hint on an op that is not a text insert");
              b = std::move(b).insert(StringSlice(ins->slice), attr);
            }
            out.emplace_back(container, std::move(b).build());
          } else if constexpr (std::is_same_v<T, EventHint::DeleteText>) {
            // The span counts in event positions, which may differ from the hint's unicode_len;
            // that other length serves only to pair the hint with its ops.
            out.emplace_back(container, TextDiffBuilder()
                                            .retain(static_cast<std::size_t>(h.span.start()), {})
                                            .delete_(h.span.len())
                                            .build());
          } else if constexpr (std::is_same_v<T, EventHint::InsertList>) {
            // Each op gets its own diff, to be applied after the one before, so the position must
            // move past what is already inserted. With pos 2 and ops of 3 and 2 atoms, the diffs
            // insert at 2 and at 5.
            std::size_t pos = h.pos;
            for (const Op& op : ops) {
              const InnerListOp* list = op.content.as_list();
              const ListInsert* ins = list ? list->as<ListInsert>() : nullptr;
              if (ins == nullptr) panic("InternalError: an InsertList hint on an op that is not a list insert");
              std::vector<ValueOrHandler> values;
              ins->slice.for_each([&](const VeskValue& v) { values.push_back(wrap(v)); });
              out.emplace_back(container,
                               ListDiffBuilder().retain(pos, {}).insert_many(values, ListDeltaMeta{}).build());
              pos += op.atom_len();
            }
          } else if constexpr (std::is_same_v<T, EventHint::SetList>) {
            std::vector<ValueOrHandler> values{wrap(h.value)};
            out.emplace_back(container, ListDiffBuilder()
                                            .retain(h.index, {})
                                            .delete_(1)
                                            .insert_many(values, ListDeltaMeta{})
                                            .build());
          } else if constexpr (std::is_same_v<T, EventHint::Move>) {
            // The target index counts in the list after the removal, hence two diffs composed in
            // this order. Moving from 0 to 2 in [a, b, c] first leaves [b, c], then inserts at 2
            // and gives [b, c, a]. Only this insert sets the ListDeltaMeta flag, which tells it
            // from a plain insert.
            ListDiff diff = ListDiffBuilder().retain(h.from, {}).delete_(1).build();
            std::vector<ValueOrHandler> values{wrap(h.value)};
            const ListDiff later =
                ListDiffBuilder().retain(h.to, {}).insert_many(values, ListDeltaMeta{true}).build();
            diff.compose(later);
            out.emplace_back(container, std::move(diff));
          } else if constexpr (std::is_same_v<T, EventHint::DeleteList>) {
            out.emplace_back(container, ListDiffBuilder()
                                            .retain(static_cast<std::size_t>(h.span.start()), {})
                                            .delete_(h.span.len())
                                            .build());
          } else if constexpr (std::is_same_v<T, EventHint::Map>) {
            // A hint without a value leaves `value` empty, which reports the key as deleted. A
            // present value is copied first because the hint is const, and it is translated before
            // wrapping, since the translation works on the plain value and needs the container's
            // own id.
            delta::ResolvedMapDelta d;
            std::optional<ValueOrHandler> value;
            if (h.value) {
              VeskValue v = *h.value;
              if (std::optional<ContainerID> self = arena.get_container_id(container)) {
                v = vesk_common::translate_mergeable_marker_value(*self, h.key.as_str(), std::move(v));
              }
              value = wrap(std::move(v));
            }
            d.updated.emplace(h.key, delta::ResolvedMapValue{std::move(value), vesk_common::IdLp{lamport, peer}});
            out.emplace_back(container, Diff(std::move(d)));
          } else if constexpr (std::is_same_v<T, EventHint::Tree>) {
            out.emplace_back(container, Diff(delta::TreeDiff{h.items}));
          } else if constexpr (std::is_same_v<T, EventHint::MarkEnd>) {
          } else {
            // Counter is the one kind left for this branch. MarkEnd, just above, adds no diff but
            // still uses up one atom, which keeps later hints in step with their ops.
            out.emplace_back(container, Diff::counter(h.value));
          }
        },
        hint.v);
  }
};

}  // namespace

std::vector<InternalContainerDiff> build_commit_diffs(const std::shared_ptr<VeskDocInner>& doc,
                                                      const Change& change,
                                                      std::unordered_map<ContainerIdx, std::vector<EventHint>> hints) {
  std::unordered_map<ContainerIdx, std::vector<Op>> grouped;
  // The ops are copied, so the slicing below leaves the change untouched; within a container they
  // keep the change's order, which the pairing relies on.
  for (const Op& op : change.ops) grouped[op.container].push_back(op);
  Builder builder{doc, doc->arena, change.id.peer};
  Lamport lamport = change.lamport;
  std::vector<std::pair<ContainerIdx, Diff>> built;
  for (auto& [container, list] : hints) {
    auto it = grouped.find(container);
    if (it == grouped.end()) continue;
    std::vector<Op>& ops = it->second;
    std::size_t i = 0;
    std::size_t h = 0;
    while (i < ops.size()) {
      // Every op atom of a container must be covered by a hint, so running out of hints while ops
      // remain is fatal.
      if (h == list.size()) panic("Missing hint for op");
      const EventHint& hint = list[h++];
      const std::size_t n = hint.event_len();
      std::vector<Op> mine;
      std::size_t c = 0;
      std::size_t atoms = 0;
      while (c < n) {
        if (i >= ops.size()) panic("Op/hint length mismatch: " + hint.debug());
        const std::size_t k = ops[i].atom_len();
        // The op reaches past the hint: its head goes to this hint and the tail is written back in
        // place, with `i` unmoved so the next hint starts there. For hints of 5 and 2 over ops of
        // 3 and 4 atoms, the first takes 3 + 2 and the second gets the remaining 2.
        if (n - c < k) {
          mine.push_back(ops[i].slice(0, n - c));
          ops[i] = ops[i].slice(n - c, k);
          atoms += n - c;
          c = n;
        } else {
          mine.push_back(ops[i]);
          c += k;
          atoms += k;
          ++i;
        }
      }
      builder.build(container, hint, mine, lamport, built);
      lamport += static_cast<Lamport>(atoms);
    }
  }
  std::vector<InternalContainerDiff> out;
  out.reserve(built.size());
  // A container appears once per diff built, not once overall, and its entries must stay in order
  // because later positions assume the earlier diffs are applied.
  for (auto& [container, diff] : built) {
    InternalContainerDiff d;
    d.diff = DiffVariant(std::move(diff));
    d.container = container;
    d.mode = DiffMode::Linear;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace vesk_internal
