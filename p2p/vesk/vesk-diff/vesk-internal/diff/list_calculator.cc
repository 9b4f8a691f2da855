/*
 * Turns replayed list and movable-list ops into the difference between two versions. Ops are fed
 * to a tracker positioned at a base version, and calculate_diff then reads an edit script off its
 * rope and fills in the inserted values. ListTracking carries the state between these steps: where
 * the tracker starts, whether an op was refused, and whether a mark can be used. Tracking has to
 * be started before ops are applied, and a tracker that cannot answer for the requested versions
 * is rebuilt from the log first. Movable lists also work out a position and value for each
 * affected element.
 */
#include "vesk-internal/diff/list_calculator.h"

#include <algorithm>
#include <limits>

#include "vesk-common/panic.h"
#include "vesk-internal/diff/vv_util.h"
#include "vesk-internal/history/container_history_cache.h"
#include "vesk-internal/tracker/rebuild.h"

namespace vesk_internal {

using vesk_common::CompactIdLp;
using vesk_common::panic;
using vesk_common::VeskError;

namespace {

// The largest Lamport value, used where only the version vector should limit a history lookup.
constexpr Lamport kNoBound = std::numeric_limits<Lamport>::max();

// A null on_new means that the caller reports new containers itself. Reporting has to come before
// the push, which moves the slice away.
void push_values(delta::Delta<SliceWithId>& out, SliceWithId slice, const NewContainerFn* on_new) {
  if (on_new) {
    if (const auto* one = std::get_if<VeskValue>(&slice.values)) {
      report_container(*one, *on_new);
    } else {
      for (const VeskValue& v : std::get<ValueSlice>(slice.values).to_vec())
        report_container(v, *on_new);
    }
  }
  out.push(delta::DeltaItem<SliceWithId>::insert(std::move(slice)));
}

}  // namespace

void ListTracking::start(ListTracker& tracker, const OpLog& log, const VersionVector& base) {
  ops_not_after_source = false;
  refusal.clear();
  resumed = false;
  // The tracker can be kept only if the base lies between its start and what it has recorded. With
  // a start of 5 and 20 recorded for one peer, base 10 keeps it, while 3 or 25 begins a new one.
  if (!vv_includes(base, start_vv) || !vv_includes(tracker.tracker.recorded_vv(), base)) {
    tracker = ListTracker();
    start_vv = base;
  }
  // Starting from the empty version of a full log, nothing can precede the tracked ops, so no
  // placeholder is needed for earlier content.
  if (start_vv.empty() && !is_shallow(log)) tracker.tracker.set_placeholder_len(0);
  // A kept tracker may stand at another version, so it is moved to the base in either case.
  tracker.tracker._checkout(base, false);
}

bool ListTracking::needs_rebuild(const ListTracker& tracker, const OpLog& log,
                                 const DiffCalcVersionInfo& info) const {
  const bool forward = is_forward(info);
  // Replayed ops are enough when the base is critical and the log is not shallow. Otherwise the
  // base must be the source version itself and no op may have fallen outside what follows the
  // source.
  if ((!info.replay_base_is_critical || is_shallow(log)) &&
      (info.replay_base_vv != info.from_vv || ops_not_after_source))
    return true;
  // Going backwards can bring deleted items back, which a tracker that deleted unknown content
  // cannot describe. A forward diff does not need them.
  return !forward && tracker.tracker.deleted_unknown();
}

// Looks up the list items that the tracker knows only by op id, for the n counters from counter
// on. The span is split at the peer's shallow start: with counter 8, n 5 and a start of 10, the
// history cache supplies 8 and 9 and the log supplies 10 to 12.
VeskResult<void> handle_unknown(ContainerIdx handle, PeerID peer, Counter counter, const OpLog& log,
                                std::size_t n, const NewContainerFn* on_new,
                                delta::Delta<SliceWithId>& out) {
  // Placeholder content has no real peer, so there is no history to search.
  if (peer == kPlaceholderPeer) return std::unexpected(VeskError::InvalidPeerID());
  Counter c = counter;
  const Counter end = counter + static_cast<Counter>(n);
  const Counter root = log.dag().shallow_start_vv().get(peer).value_or(0);
  if (c < root) {
    std::vector<SliceWithId> chunks;
    {
      // The lock covers just the cache lookup. The chunks are collected first so that on_new runs
      // after the mutex is released.
      std::lock_guard lock(log.history_cache_mutex());
      auto cache = history_cache_of(log);
      if (!cache) return std::unexpected(cache.error());
      chunks = (*cache)->find_list_chunks_in(handle, {peer, {c, std::min(end, root)}});
    }
    for (SliceWithId& chunk : chunks) push_values(out, std::move(chunk), on_new);
    if (root >= end) return {};
    c = root;
  }
  auto changes = log.iter_changes({peer, {c, end}});
  if (!changes) return std::unexpected(changes.error());
  for (const BlockChangeRef& ref : *changes) {
    RichOpBlockIter ops = RichOp::new_iter_by_cnt_range(ref.block(), ref.change_index(), c, end);
    while (auto rich = ops.next()) {
      // A change can mix ops of several containers, so those of other containers are passed over.
      if (rich->op.container != handle) continue;
      const Op op = rich->sliced();
      const InnerListOp* list = op.content.as_list();
      if (!list) panic("InternalError: the history of a list holds an op that is no list op");
      if (const auto* ins = list->as<ListInsert>()) {
        push_values(out, SliceWithId{ins->slice, std::nullopt, rich_op_id(*rich)}, on_new);
      } else if (const auto* mv = list->as<ListMove>()) {
        // A move brings no value of its own. It becomes a null item carrying the element id, from
        // which the movable-list calculator finds the element.
        out.push(delta::DeltaItem<SliceWithId>::insert(
            SliceWithId{VeskValue::Null(), mv->elem_id, rich_op_id(*rich)}));
      }
    }
  }
  return {};
}

VeskResult<delta::Delta<SliceWithId>> tracker_delta(ListTracker& tracker, ContainerIdx handle,
                                                    const OpLog& log,
                                                    const DiffCalcVersionInfo& info,
                                                    const NewContainerFn* on_new, bool from_mark) {
  // From the mark only the ops taken since are walked, not every peer of
  // the two versions.
  const bool marked = from_mark && tracker.tracker.diff_from_mark();
  // Also taken when a mark was requested but the tracker cannot diff from it.
  if (!marked) tracker.tracker.checkout_for_diff(info.from_vv, info.to_vv);
  auto script = tracker.tracker.rope().get_diff();
  if (!script) return std::unexpected(script.error());
  delta::Delta<SliceWithId> out;
  for (const CrdtRopeDelta& item : *script) {
    switch (item.kind) {
      case CrdtRopeDelta::Kind::Retain:
        out.push(delta::DeltaItem<SliceWithId>::retain(item.len));
        continue;
      case CrdtRopeDelta::Kind::Delete:
        out.push(delta::DeltaItem<SliceWithId>::delete_(item.len));
        continue;
      case CrdtRopeDelta::Kind::Insert:
        break;
    }
    // Retains and deletes need just a length; from here on, an insert has to be turned into values
    // with ids.
    const RichtextChunk::Value value = item.chunk.value();
    if (const auto* unknown = std::get_if<RichtextChunk::Unknown>(&value)) {
      if (auto r = handle_unknown(handle, item.id.peer, item.id.counter, log, unknown->len, on_new,
                                  out);
          !r)
        return std::unexpected(r.error());
    } else if (std::holds_alternative<RichtextChunk::MoveAnchor>(value)) {
      // An anchor stands for one move op, so a single counter is looked up.
      if (auto r = handle_unknown(handle, item.id.peer, item.id.counter, log, 1, on_new, out); !r)
        return std::unexpected(r.error());
    } else if (const auto* text = std::get_if<RichtextChunk::Text>(&value)) {
      if (!item.lamport) panic("InternalError: an insert without id in a list's edit script");
      tracker.values.for_each_slice(
          text->start, text->end, [&](const ValueSlice& slice, std::uint32_t offset) {
            // One chunk may be stored as several slices, so each id is shifted by the slice's
            // offset. With lamport 30 and counter 12, a slice at offset 2 gets 32 and 14.
            const IdFull id{item.id.peer, *item.lamport + offset,
                            item.id.counter + static_cast<Counter>(offset)};
            push_values(out, SliceWithId{slice, std::nullopt, id}, on_new);
          });
    } else {
      panic("InternalError: a style anchor in a list's edit script");
    }
  }
  return out;
}

VeskResult<void> ListDiffCalculator::apply_change(const RichOp& op, const ReplayedAt* at) {
  // After a refused op the tracker lacks a step, so later ops are not applied to it.
  if (tracking_.refusal.held()) return {};
  if (at) tracker_.tracker.checkout_in_run(at->vv, at->run);
  // A refusal that is held back surfaces in calculate_diff, and is dropped there if a rebuild
  // replaces the tracker.
  return tracking_.refusal.hold(tracker_.apply_op(op), tracking_.ops_not_after_source);
}

VeskResult<CalcOutcome> ListDiffCalculator::calculate_diff(ContainerIdx handle, const OpLog& log,
                                                           const DiffCalcVersionInfo& info,
                                                           const NewContainerFn& on_new) {
  const VeskResult<void> held = tracking_.refusal.release();
  // Reading the flag also clears it, so a mark serves one calculation at most.
  bool from_mark = std::exchange(tracking_.resumed, false);
  if (tracking_.needs_rebuild(tracker_, log, info)) {
    // The merged version covers both ends, so the new tracker can be checked out at either.
    auto rebuilt = build_full_tracker(handle, log, vv_merged(info.from_vv, info.to_vv));
    if (!rebuilt) return std::unexpected(rebuilt.error());
    tracker_ = std::move(*rebuilt);
    // The mark belonged to the replaced tracker, so the new one needs a full checkout.
    from_mark = false;
  } else if (!held) {
    return std::unexpected(held.error());
  }
  auto d = tracker_delta(tracker_, handle, log, info, &on_new, from_mark);
  if (!d) return std::unexpected(d.error());
  return CalcOutcome{InternalDiff(std::move(*d)), DiffMode::Checkout};
}

void MovableListDiffCalculator::start_tracking(const OpLog& log, const VersionVector& base, DiffMode mode) {
  tracking_.start(tracker_.list, log, base);
  mode_ = mode;
}

VeskResult<void> MovableListDiffCalculator::apply_change(const OpLog& log, const RichOp& rich,
                                                         const ReplayedAt* replayed) {
  const Op op = rich.sliced();
  const InnerListOp* list = op.content.as_list();
  if (!list) panic("InternalError: a movable-list diff calculator is given an op that is no list op");
  const PeerID p = rich.peer;
  // Sliced ops begin at rich.start, so the lamport moves along by as much: lamport 40 with start 2
  // gives 42.
  const Lamport lp = rich.lamport + static_cast<Lamport>(rich.start);
  if (const auto* ins = list->as<ListInsert>()) {
    const std::vector<VeskValue> values = ins->slice.to_vec();
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Each inserted value founds an element named after its own id, which serves as its first
      // position id and value id too. Three values from lamport 42 become elements 42, 43 and 44.
      const IdLp id{lp + static_cast<Lamport>(i), p};
      elements_.insert_or_assign(CompactIdLp(p, id.lamport),
                                 delta::ElementDelta{id, values[i], true, id});
    }
  } else if (const auto* mv = list->as<ListMove>()) {
    const IdLp at{lp, p};
    auto [it, fresh] = elements_.try_emplace(CompactIdLp(mv->elem_id.peer, mv->elem_id.lamport),
                                             delta::ElementDelta{at, VeskValue::Null(), false,
                                                                 std::nullopt});
    // The greatest id wins whatever the replay order: for one peer, a move at lamport 7 does not
    // replace a position set at 9.
    if (!fresh && !(it->second.pos && *it->second.pos > at)) it->second.pos = at;
  } else if (const auto* set = list->as<ListSet>()) {
    const IdLp at{lp, p};
    // A fresh entry leaves the position empty, since a set changes the value and not the place.
    auto [it, fresh] = elements_.try_emplace(CompactIdLp(set->elem_id.peer, set->elem_id.lamport),
                                             delta::ElementDelta{std::nullopt, set->value, true, at});
    if (!fresh && !(it->second.value_id && *it->second.value_id > at)) {
      it->second.value_id = at;
      it->second.value = set->value;
    }
  } else if (!list->as<DeleteSpanWithId>()) {
    panic("InternalError: a movable-list diff calculator is given a style op");
  }
  // Comes after the element bookkeeping, so elements_ stays complete even when the tracker has
  // stopped taking ops.
  if (tracking_.refusal.held()) return {};
  if (replayed) tracker_.list.tracker.checkout_in_run(replayed->vv, replayed->run);
  return tracking_.refusal.hold(tracker_.apply_op(log, rich, mode_ == DiffMode::Checkout),
                                tracking_.ops_not_after_source);
}

VeskResult<CalcOutcome> MovableListDiffCalculator::calculate_diff(ContainerIdx handle,
                                                                  const OpLog& log,
                                                                  const DiffCalcVersionInfo& info,
                                                                  const NewContainerFn& on_new) {
  const VeskResult<void> held = tracking_.refusal.release();
  bool from_mark = std::exchange(tracking_.resumed, false);
  if (tracking_.needs_rebuild(tracker_.list, log, info)) {
    auto rebuilt = rebuild_full_tracker(handle, log, vv_merged(info.from_vv, info.to_vv));
    if (!rebuilt) return std::unexpected(rebuilt.error());
    tracker_ = std::move(*rebuilt);
    from_mark = false;
  } else if (!held) {
    return std::unexpected(held.error());
  }
  // No callback is passed, because new containers are reported below, once the element values are
  // known.
  auto raw = tracker_delta(tracker_.list, handle, log, info, nullptr, from_mark);
  if (!raw) return std::unexpected(raw.error());

  // These modes look up each element's state in history; the others take what the replayed ops
  // collected.
  const bool resolve = mode_ == DiffMode::Checkout || mode_ == DiffMode::Import;
  Elements elements;
  if (resolve) {
    // Only the ids are carried over. The position and value seen during replay need not be those
    // at the target version.
    for (const auto& [id, e] : elements_)
      elements.insert_or_assign(id, delta::ElementDelta{std::nullopt, VeskValue::Null(), false,
                                                        std::nullopt});
  } else {
    // Hands over the collected elements and leaves an empty map for the next run.
    elements = std::exchange(elements_, {});
  }

  // The outgoing list delta carries ids instead of values; the values travel separately in the
  // elements map.
  delta::Delta<delta::IdFullList> list;
  for (delta::DeltaItem<SliceWithId>& item : raw->vec) {
    if (const auto* r = item.as_retain()) {
      list.push(delta::DeltaItem<delta::IdFullList>::retain(r->retain));
      continue;
    }
    if (const auto* d = item.as_delete()) {
      list.push(delta::DeltaItem<delta::IdFullList>::delete_(d->delete_));
      continue;
    }
    const SliceWithId& slice = item.as_insert()->insert;
    const std::size_t k = delta::SeqValue<SliceWithId>::len(slice);
    delta::IdFullList ids;
    for (std::size_t i = 0; i < k; ++i) {
      const IdFull id{slice.id.peer, slice.id.lamport + static_cast<Lamport>(i),
                      slice.id.counter + static_cast<Counter>(i)};
      ids.push_back(id);
      if (!resolve) continue;
      // An insert op names its own element, but an item placed by a move belongs to an older one.
      // The tracker's record of move ops is asked first, then the id carried by the slice.
      IdLp elem = id.idlp();
      if (auto it = tracker_.move_op_elements.find(id.id()); it != tracker_.move_op_elements.end())
        elem = it->second;
      else if (slice.elem_id)
        elem = *slice.elem_id;
      elements.insert_or_assign(CompactIdLp(elem.peer, elem.lamport),
                                delta::ElementDelta{std::nullopt, VeskValue::Null(), false,
                                                    std::nullopt});
    }
    list.push(delta::DeltaItem<delta::IdFullList>::insert(std::move(ids)));
  }

  if (resolve) {
    // Held to the end of the block because h refers into the cache, so on_new below is called with
    // this mutex locked.
    std::lock_guard lock(log.history_cache_mutex());
    auto cache = history_cache_of(log);
    if (!cache) return std::unexpected(cache.error());
    (*cache)->ensure_checkout_and_importing_caches();
    const MovableListHistoryCache& h = (*cache)->for_checkout()->movable_list;
    for (auto it = elements.begin(); it != elements.end();) {
      const IdLp e = it->first.to_idlp();
      auto pos_t = h.last_pos(e, info.to_vv, kNoBound, log);
      if (!pos_t) {
        // Without a position at the target the element does not exist there. erase already returns
        // the next entry, so the loop must not advance again.
        it = elements.erase(it);
        continue;
      }
      auto value_t = h.last_value(e, info.to_vv, kNoBound, log);
      // An insert supplies both position and value, so an element with one and not the other
      // breaks the history's rules.
      if (!value_t) panic("a movable-list element at the target has no value there");
      auto pos_s = h.last_pos(e, info.from_vv, kNoBound, log);
      auto value_s = h.last_value(e, info.from_vv, kNoBound, log);
      delta::ElementDelta& out = it->second;
      out.pos = pos_t->idlp();
      out.value_id = value_t->second;
      if (pos_s || value_s) {
        // Compares contents, not ids: setting 5 over 5 gives a new value id but leaves
        // value_updated false.
        out.value_updated = !value_s || !vesk_common::value::values_eq(value_s->first, value_t->first);
      } else {
        // The element is unknown at the source, so a container it holds is new to the receiver and
        // has to be announced.
        report_container(value_t->first, on_new);
        out.value_updated = true;
      }
      // Moved out last, since the comparison and the report above still read the value.
      out.value = std::move(value_t->first);
      ++it;
    }
  }
  delta::MovableListInnerDelta d;
  d.list = std::move(list);
  d.elements = std::move(elements);
  return CalcOutcome{InternalDiff(std::move(d)), mode_};
}

}  // namespace vesk_internal
