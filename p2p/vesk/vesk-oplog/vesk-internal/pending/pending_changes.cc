/*
 * Decides whether a remote change fits the known version, and keeps the queue of those that must
 * wait, with an undo record for it. A waiting change is parked in a slot under the missing id,
 * while its claims and dependency marks are kept apart from the slot and are released by separate
 * calls. Parking and taking out keep a running count and byte total in step with the slots. Each
 * edit given a rollback record logs the old state before it changes anything, and undoing replays
 * that log and then recounts the totals.
 */
#include "vesk-internal/pending/pending_changes.h"

#include <algorithm>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::ContainerType;

// The order of the tests decides the answer: known changes first, then trimmed history, then a gap
// in the peer's own counters, then the other dependencies. A change that reaches trimmed history
// is thus reported as such even if something else is missing too. Counters are widened to 64 bits
// so that adding the length cannot overflow.
ApplyState remote_change_apply_state(const VersionVector& vv,
                                     const TrimmedHistoryTest& reaches_trimmed,
                                     const Change& change) {
  const PeerID peer = change.id.peer;
  const std::int64_t start = change.id.counter;
  const std::int64_t end = start + static_cast<std::int64_t>(change.atom_len());
  const std::int64_t known = vv.get(peer).value_or(0);
  if (end <= known) return {ApplyState::Kind::AlreadyApplied, {}};

  // A change overlapping known ops only needs its continuation checked.
  const std::vector<ID> deps = start < known
                                   ? std::vector<ID>{ID{peer, static_cast<Counter>(known - 1)}}
                                   : change.deps.ids();
  // An empty test function means that no history is trimmed, and the check is skipped.
  if (reaches_trimmed && std::any_of(deps.begin(), deps.end(), reaches_trimmed)) {
    return {ApplyState::Kind::ReachesTrimmedHistory, {}};
  }
  // The op just before the change is what it waits for: with 5 known ops and a start at 7, that is
  // counter 6. With a start at 3 and an end at 8 the change overlaps, and its only dependency is
  // counter 4, which is held.
  if (known < start)
    return {ApplyState::Kind::MissingDependency, ID{peer, static_cast<Counter>(start - 1)}};
  for (const ID& dep : deps) {
    const auto have = vv.get(dep.peer);
    // The vector stores an exclusive end, so a dependency on counter 4 needs an entry of at least
    // 5. For a peer without an entry only a negative counter passes.
    const bool satisfied =
        have ? std::int64_t{dep.counter} <= std::int64_t{*have} - 1 : dep.counter < 0;
    if (!satisfied) return {ApplyState::Kind::MissingDependency, dep};
  }
  return {ApplyState::Kind::Ready, {}};
}

// The same change must cost the same when it is parked and when it is taken out, or the byte total
// drifts. Ops in containers of unknown type count only their fixed size.
std::size_t parked_cost(const Change& change) {
  std::size_t n = sizeof(Change);
  for (const Op& op : change.ops) {
    n += sizeof(Op);
    const ContainerType type = op.container.get_type();
    if (!type.is_unknown()) n += op.content.estimate_storage_size(type);
  }
  return n;
}

void PendingChanges::recount() {
  parked_count_ = 0;
  parked_bytes_ = 0;
  for (const auto& [peer, entries] : parked_) {
    for (const auto& [counter, list] : entries) {
      for (const PendingChange& pc : list) {
        ++parked_count_;
        parked_bytes_ += parked_cost(pc.change);
      }
    }
  }
}

// The cost is added before the change is moved away, and the slot's old length is logged before
// the push, so that undoing can cut the slot back to it.
void PendingChanges::park(ID waiting_for, PendingChange change, PendingChangesRollback* rollback) {
  ++parked_count_;
  parked_bytes_ += parked_cost(change.change);
  auto& peer_map = parked_[waiting_for.peer];
  auto it = peer_map.find(waiting_for.counter);
  if (rollback) {
    rollback->record_added(waiting_for.peer, waiting_for.counter, it != peer_map.end(),
                           it != peer_map.end() ? it->second.size() : 0);
  }
  peer_map[waiting_for.counter].push_back(std::move(change));
}

std::vector<PendingChange> PendingChanges::take_parked_up_to(PeerID peer, Counter known,
                                                             PendingChangesRollback* rollback) {
  std::vector<PendingChange> out;
  auto pit = parked_.find(peer);
  if (pit == parked_.end()) return out;
  auto& peer_map = pit->second;
  // The upper bound makes `known` inclusive: with slots at 3, 5 and 8 and `known` at 5, the first
  // two are taken and 8 stays.
  auto stop = peer_map.upper_bound(known);
  for (auto it = peer_map.begin(); it != stop; ++it) {
    // The record copies the entries, so it has to run before the loop moves them out. The cost is
    // likewise taken off before each move.
    if (rollback) rollback->record_removed(peer, it->first, it->second);
    for (PendingChange& c : it->second) {
      --parked_count_;
      parked_bytes_ -= parked_cost(c.change);
      out.push_back(std::move(c));
    }
  }
  peer_map.erase(peer_map.begin(), stop);
  if (peer_map.empty()) parked_.erase(pit);
  return out;
}

// Raises the mark of each dependency's peer to the highest counter asked for, then claims only
// those counters no earlier change holds. With claims on [0, 4) and [6, 8), a change over [2, 10)
// gets [4, 6) and [8, 10).
void PendingChanges::claim(const Change& change, PendingChangesRollback* rollback) {
  for (const ID& dep : change.deps.ids()) {
    auto it = marks_.find(dep.peer);
    if (it != marks_.end() && it->second >= dep.counter) continue;
    if (rollback) {
      rollback->record_claim_edit(PendingChangesRollback::MarkSet{
          dep.peer, it != marks_.end(), it != marks_.end() ? it->second : 0});
    }
    marks_[dep.peer] = dep.counter;
  }
  const PeerID peer = change.id.peer;
  const Counter start = change.id.counter;
  const Counter end = change.ctr_end();
  std::vector<std::pair<Counter, Counter>> gaps;
  if (auto it = claims_.find(peer); it != claims_.end()) {
    gaps = it->second.gaps(start, end);
  } else if (start < end) {
    gaps.emplace_back(start, end);
  }
  if (gaps.empty()) return;
  // One copy is shared by all the new spans, and none is made when every counter is already
  // claimed.
  auto shared = std::make_shared<const Change>(change);
  auto& table = claims_[peer];
  for (const auto& [s, e] : gaps) {
    table.spans().emplace(s, ClaimedSpans<SharedChange>::Claim{shared, e});
    if (rollback) rollback->record_claim_edit(PendingChangesRollback::ClaimAdded{peer, s});
  }
}

void PendingChanges::release_claims_below(PeerID peer, Counter counter,
                                          PendingChangesRollback* rollback) {
  auto it = claims_.find(peer);
  if (it == claims_.end()) return;
  auto& spans = it->second.spans();
  // Spans do not overlap, so their ends rise with their starts and the walk can stop at the first
  // one that reaches past `counter`. That span is kept whole: with [0, 4) and [4, 9) and a counter
  // of 6, only the first is released.
  while (!spans.empty() && spans.begin()->second.end <= counter) {
    auto first = spans.begin();
    if (rollback) {
      rollback->record_claim_edit(PendingChangesRollback::ClaimReleased{
          peer, first->first, first->second.change, first->second.end});
    }
    spans.erase(first);
  }
  if (spans.empty()) claims_.erase(it);
}

void PendingChanges::release_claims_of(const Change& change, PendingChangesRollback* rollback) {
  const PeerID peer = change.id.peer;
  auto it = claims_.find(peer);
  if (it == claims_.end()) return;
  auto& spans = it->second.spans();
  for (auto s = spans.lower_bound(change.id.counter); s != spans.end() && s->first < change.ctr_end();) {
    // Spans inside the change's range may belong to another change that claimed them earlier, so
    // the id is compared and those are left in place.
    if (!(s->second.change->id == change.id)) {
      ++s;
      continue;
    }
    if (rollback) {
      rollback->record_claim_edit(
          PendingChangesRollback::ClaimReleased{peer, s->first, s->second.change, s->second.end});
    }
    s = spans.erase(s);
  }
  if (spans.empty()) claims_.erase(it);
}

// Returns the highest counter that a claim covers or a mark names for the peer, if it is not below
// `counter`. A last claim of [4, 9) and a mark of 11 give 11, and nothing when asked from 12.
std::optional<Counter> PendingChanges::last_parked_at_or_after(PeerID peer, Counter counter) const {
  std::optional<Counter> best;
  if (auto it = claims_.find(peer); it != claims_.end() && !it->second.empty()) {
    // The last span by start also has the highest end, which is exclusive, hence the minus one.
    best = static_cast<Counter>(std::prev(it->second.spans().end())->second.end - 1);
  }
  if (auto it = marks_.find(peer); it != marks_.end())
    best = best ? std::max(*best, it->second) : it->second;
  if (best && *best >= counter) return best;
  return std::nullopt;
}

// Without the flag, any op in a list, text, tree or movable list counts. With it, only some do:
// tree ops that have a parent node, style ends and deletes in text, and moves and sets in movable
// lists. Ops in unknown containers never count.
bool PendingChanges::has_import_rollback_ops(bool flag) const {
  using K = ContainerType::Kind;
  for (const auto& [peer, entries] : parked_) {
    for (const auto& [counter, list] : entries) {
      for (const PendingChange& pc : list) {
        for (const Op& op : pc.change.ops) {
          const ContainerType type = op.container.get_type();
          if (type.is_unknown()) continue;
          const K k = type.kind();
          if (!flag) {
            if (k == K::List || k == K::Text || k == K::Tree || k == K::MovableList) return true;
            continue;
          }
          if (const TreeOp* tree = op.content.as_tree(); tree && k == K::Tree && tree->parent_node())
            return true;
          const InnerListOp* list_op = op.content.as_list();
          if (!list_op) continue;
          if (k == K::Text && (list_op->as<StyleEnd>() || list_op->as<DeleteSpanWithId>())) return true;
          if (k == K::MovableList && (list_op->as<ListMove>() || list_op->as<ListSet>()))
            return true;
        }
      }
    }
  }
  return false;
}

// The span is keyed by the change's own peer, not by the peer it waits for. It runs from the
// lowest start to the highest end, holes included: changes over [0, 3) and [7, 9) give [0, 9).
std::map<PeerID, vesk_common::CounterSpan> PendingChanges::version_range() const {
  std::map<PeerID, vesk_common::CounterSpan> out;
  for (const auto& [peer, entries] : parked_) {
    for (const auto& [counter, list] : entries) {
      for (const PendingChange& pc : list) {
        const Change& c = pc.change;
        auto [it, fresh] =
            out.try_emplace(c.id.peer, vesk_common::CounterSpan{c.id.counter, c.ctr_end()});
        if (!fresh) {
          it->second.start = std::min(it->second.start, c.id.counter);
          it->second.end = std::max(it->second.end, c.ctr_end());
        }
      }
    }
  }
  return out;
}

std::vector<Change> PendingChanges::replay_changes() const {
  std::vector<Change> out;
  for (const auto& [peer, table] : claims_) {
    for (const auto& [start, claim] : table.spans()) {
      const Change& c = *claim.change;
      // Claims hold absolute counters, while slicing counts from the change's start: for a change
      // starting at 2, a claim on [4, 6) becomes the slice from 2 to 4. A claim over the whole
      // change copies it uncut.
      const auto from = static_cast<std::size_t>(std::int64_t{start} - c.id.counter);
      const auto to = static_cast<std::size_t>(std::int64_t{claim.end} - c.id.counter);
      out.push_back(from == 0 && to == c.atom_len() ? c : c.slice(from, to));
    }
  }
  // The claims are hashed by peer, so sorting by id makes the result independent of the map's
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Change& a, const Change& b) { return a.id < b.id; });
  return out;
}

void PendingChangesRollback::record_added(PeerID peer, Counter counter, bool existed,
                                          std::size_t old_len) {
  const auto key = std::make_pair(peer, counter);
  // Only the first record of a slot describes it as it was before the import, so later additions
  // leave it alone.
  if (slots_.contains(key)) return;
  if (existed) {
    slots_.emplace(key, Present{old_len});
  } else {
    slots_.emplace(key, Absent{});
  }
}

// Saves what the slot held before the import, not what it holds now. A slot recorded as present
// with 2 entries that has since grown to 3 saves the first 2, as new ones go to the end. One
// recorded as absent stays so, and one already saved keeps its first copy.
void PendingChangesRollback::record_removed(PeerID peer, Counter counter,
                                            const std::vector<PendingChange>& entries) {
  const auto key = std::make_pair(peer, counter);
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    slots_.emplace(key, Saved{entries});
    return;
  }
  if (const auto* present = std::get_if<Present>(&it->second)) {
    if (present->len > entries.size())
      vesk_common::panic("InternalError: a parked slot shrank during an import");
    it->second = Saved{std::vector<PendingChange>(
        entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(present->len))};
  }
}

// Each slot has a single record, so slots can be restored in any order. Claim edits build on one
// another and are undone newest first: a mark raised from 5 to 7 and then 9 goes back to 7, then
// 5.
void PendingChangesRollback::rollback(PendingChanges& pending) && {
  for (auto& [key, slot] : slots_) {
    const auto [peer, counter] = key;
    if (std::holds_alternative<Absent>(slot)) {
      if (auto it = pending.parked_.find(peer); it != pending.parked_.end())
        it->second.erase(counter);
    } else if (const auto* present = std::get_if<Present>(&slot)) {
      if (auto it = pending.parked_.find(peer); it != pending.parked_.end()) {
        if (auto e = it->second.find(counter);
            e != it->second.end() && e->second.size() > present->len) {
          e->second.erase(e->second.begin() + static_cast<std::ptrdiff_t>(present->len),
                          e->second.end());
        }
      }
    } else {
      pending.parked_[peer][counter] = std::move(std::get<Saved>(slot).entries);
    }
  }
  // Erasing or cutting slots can leave a peer with an empty map, which would make the queue look
  // non-empty.
  std::erase_if(pending.parked_, [](const auto& kv) { return kv.second.empty(); });
  for (auto it = edits_.rbegin(); it != edits_.rend(); ++it) {
    if (const auto* m = std::get_if<MarkSet>(&*it)) {
      if (m->had) {
        pending.marks_[m->peer] = m->previous;
      } else {
        pending.marks_.erase(m->peer);
      }
    } else if (const auto* a = std::get_if<ClaimAdded>(&*it)) {
      if (auto t = pending.claims_.find(a->peer); t != pending.claims_.end()) {
        t->second.spans().erase(a->start);
        if (t->second.empty()) pending.claims_.erase(t);
      }
    } else {
      const auto& r = std::get<ClaimReleased>(*it);
      pending.claims_[r.peer].spans()[r.start] = ClaimedSpans<SharedChange>::Claim{r.change, r.end};
    }
  }
  edits_.clear();
  slots_.clear();
  // The count and byte total are not logged, so they are computed afresh from the restored slots.
  pending.recount();
}

}  // namespace vesk_internal
