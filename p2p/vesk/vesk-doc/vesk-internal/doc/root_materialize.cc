/*
 * Decides which root containers need an empty state because changes name them, and spots batches
 * whose diff can skip the older history. After an import has been applied, roots come from the
 * diff calculator's handles and their states are made here. For changes about to be parked, the
 * ids are only collected, and the importer makes the states once parking has succeeded. The batch
 * test answers with nullopt whenever a condition fails, which sends the import down its ordinary
 * diff from the old version.
 */
#include "vesk-internal/doc/root_materialize.h"

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/state/container_store.h"

namespace vesk_internal {

using vesk_common::ContainerType;
using vesk_common::panic;

bool is_mergeable_child_root(const ContainerID& id) {
  if (!id.is_root()) return false;
  constexpr std::string_view kPrefix = "\xF0\x9F\xA4\x9D:";
  const std::string_view name = id.name().as_str();
  // A root that has the prefix but no valid payload still counts as an ordinary root.
  return name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         vesk_common::validate_mergeable_payload(name.substr(kPrefix.size()));
}

void materialize_touched_roots(ContainerStore& store, const DiffCalculator& calc, const SharedArena& arena) {
  for (const ContainerIdx idx : calc.calculator_handles()) {
    const std::optional<ContainerID> id = arena.get_container_id(idx);
    // A kind this engine does not know has no state to make.
    if (!id || !id->is_root() || is_mergeable_child_root(*id) || id->container_type().is_unknown()) continue;
    if (store.inner().contains_id(*id)) continue;
    SharedArena shared = store.arena();  // a handle on the same table
    // The index from the calculator belongs to `arena`; registering the id again yields the one
    // valid in the store's own table.
    const ContainerIdx registered = shared.register_container(*id);
    // The importer calls this after the diff has been applied to the state, so a failure panics
    // instead of returning an error.
    if (auto r = store.inner().ensure_container(registered); !r) {
      panic("InternalError: an empty root state cannot be made: " + r.error().message());
    }
  }
}

namespace {

// Relies on ops lying in counter order: a first op at 10 and a last one ending at 14 give 4.
std::size_t counter_len(const Change& c) {
  if (c.ops.empty()) return 0;
  return static_cast<std::size_t>(c.ops.back().ctr_end() - c.ops.front().counter);
}

}  // namespace

// Must run before the changes reach the op log, since it judges them against the version the log
// has now.
VeskResult<std::vector<ContainerID>> pending_root_containers_to_materialize(const OpLog& oplog,
                                                                            std::span<const Change> changes) {
  std::vector<ContainerID> out;
  std::unordered_set<ContainerID> seen;
  for (const Change& c : changes) {
    const std::size_t len = counter_len(c);
    const std::int64_t known = oplog.vv().get(c.id.peer).value_or(0);
    // A change at counter 5 with length 3 ends at 8: known 8 skips it, known 7 does not. The sum
    // is taken in 64 bits so that it cannot overflow a counter.
    if (known >= std::int64_t{c.id.counter} + static_cast<std::int64_t>(len)) continue;
    if (oplog.dag().is_before_shallow_root(c.deps)) continue;
    auto lamport = oplog.dag().try_get_change_lamport_from_deps(c.deps);
    if (!lamport) return std::unexpected(std::move(lamport).error());
    // A lamport can be had only when the dependencies are present, so such a change would not
    // wait.
    if (lamport->has_value() || c.ops.empty()) continue;
    for (const Op& op : c.ops) {
      const std::optional<ContainerID> id = oplog.arena().get_container_id(op.container);
      if (!id) panic("decoded op container should be registered");
      if (!id->is_root() || is_mergeable_child_root(*id) || id->container_type().is_unknown()) continue;
      if (seen.insert(*id).second) out.push_back(*id);
    }
  }
  return out;
}

std::optional<IsolatedScalarRootBatch> isolated_scalar_root_batch(const OpLog& oplog,
                                                                  std::span<const Change> changes) {
  if (changes.empty() || !oplog.dag().shallow_start_vv().empty()) return std::nullopt;
  IsolatedScalarRootBatch batch;
  for (const Change& c : changes) {
    if (oplog.vv().get(c.id.peer).value_or(0) != 0) return std::nullopt;
    const Counter expected = batch.vv.get(c.id.peer).value_or(0);
    // Per peer the changes must follow one another from 0: lengths 3 and 2 must start at 0 and 3,
    // leaving the end at 5.
    if (c.id.counter != expected) return std::nullopt;
    batch.vv.insert(c.id.peer, static_cast<Counter>(std::int64_t{c.id.counter} + static_cast<std::int64_t>(counter_len(c))));
    for (const Op& op : c.ops) {
      const std::optional<ContainerID> id = oplog.arena().get_container_id(op.container);
      if (!id || !id->is_root() || is_mergeable_child_root(*id) || id->container_type() != ContainerType::Map) {
        return std::nullopt;
      }
      const MapSet* set = op.content.as_map();
      if (set == nullptr) return std::nullopt;
      // A set without a value has nothing to check, yet its root still joins the batch.
      if (set->value) {
        if (set->value->as_container() != nullptr) return std::nullopt;
        const std::string_view name = id->name().as_str();
        if (name.empty() || name.starts_with("\xF0\x9F\xA4\x9D:") || name.find('/') != std::string_view::npos ||
            name.find('\0') != std::string_view::npos) {
          panic("Invalid root container name, it should not be empty or contain '/' or '\\0'");
        }
        const ContainerID root = ContainerID::new_root(name, ContainerType::Map);
        if (vesk_common::parse_mergeable_marker(root, set->key.as_str(), *set->value)) return std::nullopt;
      }
      batch.roots.insert(id->name());
    }
  }
  // A second pass, because a change may depend on one later in the batch and the ends are complete
  // only now. With an end of 5, a dependency on counter 4 passes and one on 5 does not.
  for (const Change& c : changes) {
    for (const ID& dep : c.deps.ids()) {
      const std::optional<Counter> end = batch.vv.get(dep.peer);
      if (!end || dep.counter >= *end) return std::nullopt;
    }
  }
  std::vector<std::string> names;
  for (const auto& n : batch.roots) names.emplace_back(n.as_str());
  // A mere possibility of older writes is enough to refuse, as a diff from the empty version would
  // miss them.
  if (oplog.change_store().old_history_may_touch_root_names(names)) return std::nullopt;
  return batch;
}

}  // namespace vesk_internal
