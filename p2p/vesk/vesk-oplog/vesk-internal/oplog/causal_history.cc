/*
 * Checks that a change which does not start its peer's history has the peer's previous counter
 * somewhere in its causal past. Cheap tests on direct dependencies and the log's heads come first,
 * and only changes they cannot settle are walked. The walk follows dependencies through unapplied
 * changes, stops at known history, and returns a summary of both that the check compares with the
 * needed id. Parked changes that the batch could wake are judged by the same rules. The workspace
 * keeps finished summaries, so changes sharing unapplied history do not walk it twice.
 */
#include "vesk-internal/oplog/causal_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace vesk_internal {

using vesk_common::VeskError;

namespace {

constexpr Counter kMinCounter = std::numeric_limits<Counter>::min();
constexpr Counter kMaxCounter = std::numeric_limits<Counter>::max();

void raise(ImVersionVector& v, PeerID peer, Counter n) {
  auto cur = v.get(peer);
  if (!cur || *cur < n) v.insert(peer, n);
}

void merge_summary(CausalSummary& into, const CausalSummary& from) {
  merge_im_vv(into.pending_vv, from.pending_vv);
  merge_im_vv(into.known_vv, from.known_vv);
  into.unresolved = into.unresolved || from.unresolved;
}

template <class Ref>
const Change* holder_of(const ClaimedSpans<Ref>& spans, Counter counter) {
  // The upper bound is exclusive; at the largest counter it stays put, since adding one would
  // overflow.
  auto hit = spans.overlapping(counter, counter == kMaxCounter ? counter : counter + 1);
  if (hit.empty()) return nullptr;
  const Ref& ref = hit.front().second->change;
  if constexpr (std::is_pointer_v<Ref>) {
    return ref;
  } else {
    return ref.get();
  }
}

}  // namespace

BatchClaims build_batch_claims(std::span<const Change> changes) {
  BatchClaims claims;
  for (const Change& c : changes) {
    if (c.id.counter < 0) continue;
    auto& table = claims[c.id.peer];
    // The first change to cover a counter keeps it: after 0..5, a change 3..8 claims only 5..8.
    // Claims point into `changes`, which must outlive them.
    for (const auto& [s, e] : table.gaps(c.id.counter, c.ctr_end()))
      table.spans().emplace(s, ClaimedSpans<const Change*>::Claim{&c, e});
  }
  return claims;
}

const Change* find_unapplied_source(const OpLog& log, const BatchClaims& batch, PeerID peer,
                                    Counter counter) {
  if (auto it = batch.find(peer); it != batch.end()) {
    if (const Change* h = holder_of(it->second, counter)) return h;
  }
  const auto& parked = log.pending().claims();
  if (auto it = parked.find(peer); it != parked.end()) return holder_of(it->second, counter);
  return nullptr;
}

void merge_im_vv(ImVersionVector& target, const ImVersionVector& other) {
  if (target.empty()) {
    target = other;
    return;
  }
  if (other.empty()) return;
  const ImVersionVector* small = &other;
  // Starts from a copy of the larger vector so that only the smaller one's entries are inserted
  // one by one.
  if (target.size() < other.size()) {
    ImVersionVector grown = other;
    for (const auto& [peer, c] : target.entries())
      if (c > 0) raise(grown, peer, c);
    target = std::move(grown);
    return;
  }
  for (const auto& [peer, c] : small->entries())
    if (c > 0) raise(target, peer, c);
}

VeskResult<CausalSummary> CausalWorkspace::summary_of(const OpLog& log, const BatchClaims& batch,
                                                      const Change& change) {
  // Finished summaries last as long as the workspace; the tables cleared below belong to a single
  // walk, including one that ended in an error.
  if (auto it = summaries_.find(change.id); it != summaries_.end()) return it->second;
  index_.clear();
  low_.clear();
  on_stack_.clear();
  components_.clear();
  frames_.clear();
  std::uint32_t next = 0;
  // Opens a change: gives it the next index and pushes its frame. The explicit stack keeps long
  // dependency chains from using up the call stack.
  auto visit = [&](const Change* c) {
    index_[c->id] = next;
    low_[c->id] = next;
    ++next;
    on_stack_.insert(c->id);
    components_.emplace_back(c->id, CausalSummary{});
    frames_.push_back(Frame{c, c->deps.ids(), 0, {}});
  };
  visit(&change);
  const VersionVector& vv = log.vv();
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    if (f.pos < f.deps.size()) {
      const ID d = f.deps[f.pos++];
      const Counter n = d.counter == kMaxCounter ? kMaxCounter : d.counter + 1;
      // Known history is not entered. Its exclusive end goes into `known_vv`, or the summary
      // becomes unresolved when that history is trimmed away.
      if (d.counter < vv.get(d.peer).value_or(0)) {
        if (log.dag().is_trimmed_and_unresolved(d)) {
          f.acc.unresolved = true;
        } else if (n > 0) {
          raise(f.acc.known_vv, d.peer, n);
        }
        continue;
      }
      const Change* h = find_unapplied_source(log, batch, d.peer, d.counter);
      if (!h) {
        // Nobody holds this dependency yet, so the past behind it cannot be judged; the caller
        // lets such a change through.
        f.acc.unresolved = true;
        continue;
      }
      if (n > 0) raise(f.acc.pending_vv, d.peer, n);
      if (auto s = summaries_.find(h->id); s != summaries_.end()) {
        merge_summary(f.acc, s->second);
        continue;
      }
      // The child's summary reaches this frame when the child is finished, not here. Pushing a
      // frame may reallocate `frames_`, which is why `f` must not be touched afterwards.
      if (!index_.contains(h->id)) {
        visit(h);  // `f` is not used after this
        continue;
      }
      // The dependency is still open, so the walk has come back on itself. If A (index 0) needs B
      // (index 1) and B needs A, B's low drops to 0 and B stays in `components_`; when A finishes,
      // B is on top instead of A, and the cycle is refused.
      if (on_stack_.contains(h->id)) {
        auto& low = low_[f.change->id];
        low = std::min(low, index_[h->id]);
      }
      continue;
    }
    const ID id = f.change->id;
    CausalSummary s = std::move(f.acc);
    frames_.pop_back();
    const std::uint32_t low = low_[id];
    if (low == index_[id]) {
      const ID top = components_.back().first;
      components_.pop_back();
      if (top != id)
        return std::unexpected(
            VeskError::DecodeError(fmt::format("Invalid change {}: cyclic causal dependency", id)));
      on_stack_.erase(id);
      if (!frames_.empty()) merge_summary(frames_.back().acc, s);
      summaries_.emplace(id, std::move(s));
    } else {
      for (auto& entry : components_)
        if (entry.first == id) entry.second = s;
      if (!frames_.empty()) {
        auto& parent_low = low_[frames_.back().change->id];
        parent_low = std::min(parent_low, low);
      }
    }
  }
  // The starting change has index 0, and no low can go below that, so a walk without an error has
  // stored its summary.
  return summaries_.at(change.id);
}

VeskResult<void> check_causal_predecessors(const OpLog& log, std::span<const Change> batch) {
  const VersionVector& vv = log.vv();
  const Frontiers& heads = log.frontiers();
  auto known = [&](ID id) { return id.counter < vv.get(id.peer).value_or(0); };
  auto heads_in = [&](const Frontiers& deps) {
    // Without this, `all_of` over no heads would be true for every change.
    if (heads.empty()) return false;
    const auto ids = heads.ids();
    return std::all_of(ids.begin(), ids.end(), [&](ID id) { return deps.contains(id); });
  };
  auto direct = [](const Change& c) {
    return c.id.counter > 0 && c.deps.contains({c.id.peer, c.id.counter - 1});
  };
  const bool fast = log.pending().parked().empty() &&
                    std::all_of(batch.begin(), batch.end(), [&](const Change& c) {
                      return c.id.counter == 0 || direct(c) ||
                             (known({c.id.peer, c.id.counter - 1}) && heads_in(c.deps));
                    });
  if (fast) return {};

  std::vector<const Change*> work;
  work.reserve(batch.size());
  for (const Change& c : batch) work.push_back(&c);
  std::set<ID> seen;
  std::unordered_map<PeerID, Counter, PeerHash> reached;
  std::optional<BatchClaims> claims;
  auto batch_claims = [&]() -> const BatchClaims& {
    if (!claims) claims = build_batch_claims(batch);
    return *claims;
  };
  CausalWorkspace workspace;
  const auto& parked = log.pending().parked();
  // Indexed, because the loop appends to `work`. `c` refers to the change itself, not to a slot of
  // the vector, so it survives the growth.
  for (std::size_t i = 0; i < work.size(); ++i) {
    const Change& c = *work[i];
    if (!seen.insert(c.id).second) continue;
    const PeerID p = c.id.peer;
    const Counter last = c.ctr_end() - 1;
    // Exclusive end of the parked counters already scanned for this peer. A change ending at
    // counter 7 scans up to 7 and sets it to 8; a later one ending at 10 scans only 8 to 10.
    Counter& r = reached.try_emplace(p, kMinCounter).first->second;
    if (last >= r) {
      if (auto pit = parked.find(p); pit != parked.end()) {
        for (auto it = pit->second.lower_bound(r); it != pit->second.end() && it->first <= last;
             ++it)
          for (const PendingChange& pc : it->second) work.push_back(&pc.change);
      }
      r = last == kMaxCounter ? kMaxCounter : last + 1;
    }
    if (c.id.counter <= 0 || direct(c)) continue;
    const ID prev{p, c.id.counter - 1};
    const auto fail = [&] {
      return std::unexpected(VeskError::DecodeError(
          fmt::format("Invalid change {}: its deps do not include {} in their causal history, "
                      "so it skips counters of its peer",
                      c.id, prev)));
    };
    // A change that depends on all current heads has the log's whole known history behind it,
    // `prev` included.
    if (known(prev) && heads_in(c.deps)) continue;
    auto before_root = log.dag().try_import_deps_before_shallow_root(c.deps);
    if (!before_root) return std::unexpected(before_root.error());
    if (*before_root) continue;
    bool held = false;
    // Looks one step back before paying for a full walk: an unapplied dependency may itself name
    // `prev`.
    for (ID d : c.deps.ids()) {
      if (known(d)) continue;
      const Change* h = find_unapplied_source(log, batch_claims(), d.peer, d.counter);
      if (h && h->deps.contains(prev)) {
        held = true;
        break;
      }
    }
    if (held) continue;
    auto s = workspace.summary_of(log, batch_claims(), c);
    if (!s) return std::unexpected(s.error());
    // An unresolved past is no proof of a gap, so it passes here, as does a `prev` found in the
    // unapplied history.
    if (s->unresolved || s->pending_vv.includes_id(prev)) continue;
    // From here only known history could hold `prev`, so the change must reach some, and the log
    // must have `prev`.
    if (s->known_vv.empty() || !vv.includes_id(prev)) return fail();
    if (s->known_vv.includes_id(prev)) continue;
    const auto head_ids = heads.ids();
    if (std::all_of(head_ids.begin(), head_ids.end(),
                    [&](ID id) { return s->known_vv.includes_id(id); }))
      continue;
    bool covered = false;
    // `known_vv` records only the ids where the walk met known history, not what lies behind them.
    // The graph is therefore asked whether the last id of an entry, `e - 1`, covers `prev`; one
    // that does is enough.
    for (const auto& [q, e] : s->known_vv.entries()) {
      if (e < 1) continue;
      auto cover = log.dag().try_does_id_cover({q, e - 1}, prev);
      if (!cover) return std::unexpected(cover.error());
      if (*cover && **cover) {
        covered = true;
        break;
      }
    }
    if (!covered) return fail();
  }
  return {};
}

}  // namespace vesk_internal
