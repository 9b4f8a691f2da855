// Remote changes that cannot be applied yet. `PendingChanges` parks each
// under the id of the op it waits for, and keeps claims: per peer, the
// counter spans covered by parked changes whose Lamport timestamps are not
// known yet, each span claimed once, by the first change that covers it.
// `remote_change_apply_state` decides whether a change is already known,
// ready, waiting for an id, or depends on history that was trimmed away.
// `PendingChangesRollback` records every edit made during an import so that
// a failed import restores the queue exactly.
//
// Plain values owned by the op log and used under its lock; parked changes
// and claimed changes are shared by count with no mutation after sharing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vesk-common/span.h"
#include "vesk-internal/change/change.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

struct PendingChange {
  std::uint64_t tag = 0;  // set and read by the op log only
  Change change;
};

struct ApplyState {
  enum class Kind : std::uint8_t {
    AlreadyApplied,
    Ready,
    MissingDependency,
    ReachesTrimmedHistory
  };
  Kind kind = Kind::Ready;
  ID missing;  // MissingDependency
  friend bool operator==(const ApplyState&, const ApplyState&) = default;
};

// The causal graph's test whether an id lies before the shallow root and
// is not held.
using TrimmedHistoryTest = std::function<bool(ID)>;

ApplyState remote_change_apply_state(const VersionVector& vv,
                                     const TrimmedHistoryTest& reaches_trimmed,
                                     const Change& change);

// Claimed counter spans of one peer, keyed by their start; spans never
// overlap. `Ref` is how the claim holds its change: shared inside
// `PendingChanges`, a plain pointer in a table built for one import check.
template <class Ref>
class ClaimedSpans {
 public:
  struct Claim {
    Ref change;
    Counter end = 0;
  };
  using Map = std::map<Counter, Claim>;

  // The claims that intersect [start, end), in start order.
  std::vector<std::pair<Counter, const Claim*>> overlapping(Counter start, Counter end) const {
    std::vector<std::pair<Counter, const Claim*>> out;
    if (start >= end) return out;
    Counter lower = start;
    auto it = spans_.lower_bound(start);
    if (it != spans_.begin()) {
      auto prev = std::prev(it);
      if (prev->second.end > start) lower = prev->first;
    }
    for (auto i = spans_.lower_bound(lower); i != spans_.end() && i->first < end; ++i)
      out.emplace_back(i->first, &i->second);
    return out;
  }

  // The parts of [start, end) no claim covers, in order.
  std::vector<std::pair<Counter, Counter>> gaps(Counter start, Counter end) const {
    std::vector<std::pair<Counter, Counter>> out;
    if (start >= end) return out;
    Counter c = start;
    for (const auto& [s, claim] : overlapping(start, end)) {
      if (s > c) out.emplace_back(c, s);
      c = std::max(c, claim->end);
    }
    if (c < end) out.emplace_back(c, end);
    return out;
  }

  Map& spans() { return spans_; }
  const Map& spans() const { return spans_; }
  bool empty() const { return spans_.empty(); }

 private:
  Map spans_;
};

using SharedChange = std::shared_ptr<const Change>;

class PendingChangesRollback;

// What a parked change is taken to hold in memory.
std::size_t parked_cost(const Change& change);

class PendingChanges {
 public:
  // A document keeps at most so many parked changes, and changes of at
  // most so many bytes (parked_cost): a peer may send changes whose
  // dependencies never come, and nothing but a restart would give them
  // back.
  static constexpr std::size_t kMaxParkedChanges = 10'000;
  static constexpr std::size_t kMaxParkedBytes = std::size_t{16} << 20;

  using Parked =
      std::unordered_map<PeerID, std::map<Counter, std::vector<PendingChange>>, PeerHash>;
  using Claims = std::unordered_map<PeerID, ClaimedSpans<SharedChange>, PeerHash>;
  using Marks = std::unordered_map<PeerID, Counter, PeerHash>;

  // Parks `change` under (peer, counter), after the ones already waiting
  // there; the slot is logged first when a rollback record is given.
  void park(ID waiting_for, PendingChange change, PendingChangesRollback* rollback);
  // Takes out, in counter order, every entry of `peer` up to and including
  // `known`; each entry is logged first when a rollback record is given.
  std::vector<PendingChange> take_parked_up_to(PeerID peer, Counter known,
                                               PendingChangesRollback* rollback);

  void claim(const Change& change, PendingChangesRollback* rollback);
  void release_claims_below(PeerID peer, Counter counter, PendingChangesRollback* rollback);
  // Releases the spans `change` claimed (a parked change dropped).
  void release_claims_of(const Change& change, PendingChangesRollback* rollback);
  std::optional<Counter> last_parked_at_or_after(PeerID peer, Counter counter) const;
  bool has_import_rollback_ops(bool flag) const;
  std::map<PeerID, vesk_common::CounterSpan> version_range() const;
  std::vector<Change> replay_changes() const;

  // Whether `change` can be parked beside the changes parked now.
  bool has_room_for(const Change& change) const {
    return parked_count_ < kMaxParkedChanges && parked_cost(change) <= kMaxParkedBytes - parked_bytes_;
  }
  std::size_t parked_count() const { return parked_count_; }
  std::size_t parked_bytes() const { return parked_bytes_; }

  const Parked& parked() const { return parked_; }
  const Claims& claims() const { return claims_; }
  const Marks& dependency_marks() const { return marks_; }
  bool empty() const { return parked_.empty() && claims_.empty(); }

 private:
  friend class PendingChangesRollback;
  void recount();

  Parked parked_;
  std::size_t parked_count_ = 0;
  std::size_t parked_bytes_ = 0;
  Claims claims_;
  Marks marks_;
};

class PendingChangesRollback {
 public:
  struct MarkSet {
    PeerID peer = 0;
    bool had = false;
    Counter previous = 0;
  };
  struct ClaimAdded {
    PeerID peer = 0;
    Counter start = 0;
  };
  struct ClaimReleased {
    PeerID peer = 0;
    Counter start = 0;
    SharedChange change;
    Counter end = 0;
  };
  using ClaimEdit = std::variant<MarkSet, ClaimAdded, ClaimReleased>;

  struct Absent {};
  struct Present {
    std::size_t len = 0;
  };
  struct Saved {
    std::vector<PendingChange> entries;
  };
  using PendingSlot = std::variant<Absent, Present, Saved>;

  void record_added(PeerID peer, Counter counter, bool existed, std::size_t old_len);
  void record_removed(PeerID peer, Counter counter, const std::vector<PendingChange>& entries);
  void record_claim_edit(ClaimEdit edit) { edits_.push_back(std::move(edit)); }
  // Restores `pending` to its state before the import; consumes the record.
  void rollback(PendingChanges& pending) &&;

  const std::vector<ClaimEdit>& claim_edits() const { return edits_; }
  const std::map<std::pair<PeerID, Counter>, PendingSlot>& slots() const { return slots_; }

 private:
  std::vector<ClaimEdit> edits_;
  std::map<std::pair<PeerID, Counter>, PendingSlot> slots_;
};

}  // namespace vesk_internal
