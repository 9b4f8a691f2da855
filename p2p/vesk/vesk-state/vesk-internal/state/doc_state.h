// `DocState` (module `vesk_internal::state`): the current value of every
// container of one document at one version (its frontiers). It changes in
// two ways: local ops of an open transaction (`apply_local_op`, closed by
// `commit_txn`), and batches of computed diffs (`apply_diff`), which are
// validated first, applied parents before children, and move the state to
// the batch's version. It also tells where a parent holds a child
// (`get_logical_child_index`) and whether a container dropped out of the
// document (`is_deleted`, cached per kind of the parent that let it go).
//
// Events: with recording on (off by default), each applied container diff
// is converted into its user-facing diff and kept until taken.
//
// Used on one thread at a time under the document state's lock, which is
// taken after the op log's; the arena takes its own locks briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk-internal/event/diff.h"
#include "vesk-internal/state/container_store.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

class VeskDocInner;
class OpLog;

// The diffs that take the containers `only` keeps from the empty version to
// (`vv`, `frontiers`) of the op log's history: a replay by the diff
// calculator, which sits above the state.
using HistoryDiffs = std::function<VeskResult<std::vector<InternalContainerDiff>>(
    const VersionVector& vv, const Frontiers& frontiers, const ContainerFilter& only)>;

class DocState {
 public:
  DocState(SharedArena arena, Configure config, std::shared_ptr<std::atomic<std::uint64_t>> peer,
           std::weak_ptr<VeskDocInner> doc = {});

  const Frontiers& frontiers() const { return frontiers_; }
  ContainerStore& store() { return store_; }
  const SharedArena& arena() const { return arena_; }
  bool is_in_txn() const { return in_txn_; }
  void start_txn() { in_txn_ = true; }
  const std::unordered_set<ContainerIdx>& changed_in_txn() const { return changed_in_txn_; }

  void set_event_recording(bool on) { recording_ = on; }
  bool is_recording() const { return recording_; }
  // The converted diffs recorded since the last take, in apply order.
  std::vector<std::pair<ContainerIdx, Diff>> take_events() { return std::exchange(events_, {}); }

  VeskResult<void> apply_diff(InternalDocDiff batch, DiffMode mode);
  VeskResult<void> apply_local_op(const RawOp& raw, const Op& op);
  // A text's local op, `target` being the text's loaded state: a text reads
  // nothing of the raw op but its id, so none is made for it.
  void apply_local_text_op(ContainerIdx container, State& target, vesk_common::IdFull id, const Op& op);
  void pre_txn(InternalString origin, EventTrigger trigger);
  void commit_txn(Frontiers frontiers, std::optional<InternalDocDiff> batch);
  std::size_t get_text_len(ContainerIdx text, PosType unit);
  bool needs_checkout_diff(std::span<const InternalContainerDiff> diffs);
  void ensure_containers_created_by_op(const Op& op);

  std::optional<Index> get_logical_child_index(ContainerIdx parent, const ContainerID& child);
  bool contains_logical_child(ContainerIdx parent, const ContainerID& child) {
    return get_logical_child_index(parent, child).has_value();
  }
  bool is_deleted(ContainerIdx idx);
  // True when `idx` is the plain root `is_deleted` remembers: alive, and
  // answered without touching the container store.
  bool known_plain_root(ContainerIdx idx) const { return plain_root_ == idx; }

  // Liveness and snapshot install (doc_state_liveness.cc).
  bool does_container_exist(const ContainerID& id);
  bool get_reachable(const ContainerID& id);
  std::vector<ContainerIdx> existing_retention_roots();
  VeskResult<std::shared_ptr<const std::unordered_set<ContainerIdx>>> ensure_all_alive_containers();
  VeskResult<void> validate_alive_parent_with_encoded(
      ContainerIdx idx, std::optional<ContainerIdx> expected,
      const std::optional<std::optional<ContainerID>>& encoded);
  VeskResult<std::vector<std::vector<std::uint8_t>>> unreached_stored_containers(
      const VersionVector& vv);
  bool can_import_snapshot();
  VeskResult<void> check_before_decode_snapshot();
  // Installs the decoded states at `frontiers` (the op log's history up to
  // there). The states of `unknown_containers`, and with `register_parents`
  // those of children that stored parents name but the store does not
  // hold, are computed from that history by `history_diffs`.
  VeskResult<void> init_with_states_and_version(Frontiers frontiers, const OpLog& log,
                                                std::span<const ContainerIdx> unknown_containers,
                                                bool register_parents, InternalString origin,
                                                const HistoryDiffs& history_diffs);
  void reset_to_empty_for_failed_snapshot_import();

  const std::unordered_set<ContainerIdx>& dead_static() const { return dead_static_; }
  const std::unordered_set<ContainerIdx>& dead_movable() const { return dead_movable_; }

 private:
  DiffApplyContext context(DiffMode mode);
  void note_changed_in_txn(ContainerIdx container);
  void register_child(const ContainerID& child, ContainerIdx parent);
  void ensure(const ContainerID& id);

  SharedArena arena_;
  Configure config_;
  std::shared_ptr<std::atomic<std::uint64_t>> peer_;
  // Weak: the document owns its state.
  std::weak_ptr<VeskDocInner> doc_;
  ContainerStore store_;
  Frontiers frontiers_;
  bool in_txn_ = false;
  std::unordered_set<ContainerIdx> changed_in_txn_;
  // The container last added to `changed_in_txn_`, so that every op of a
  // typing run does not hash it again; forgotten when the set is cleared.
  std::optional<ContainerIdx> last_changed_;
  std::unordered_set<ContainerIdx> dead_static_;
  std::unordered_set<ContainerIdx> dead_movable_;
  // The plain root last asked about in `is_deleted`: every local op asks
  // of its container, nearly always the same root.
  std::optional<ContainerIdx> plain_root_;
  struct AliveCache {
    Frontiers version;
    std::vector<ContainerIdx> roots;
    std::shared_ptr<const std::unordered_set<ContainerIdx>> alive;
  };
  std::optional<AliveCache> alive_cache_;
  bool recording_ = false;
  std::vector<std::pair<ContainerIdx, Diff>> events_;
};

}  // namespace vesk_internal
