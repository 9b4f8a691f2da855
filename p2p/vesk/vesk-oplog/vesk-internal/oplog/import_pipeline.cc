// The road of remote changes into the op log: the preflight look at a
// batch, inserting, parking and waking parked changes, and the ordering
// check of a new local change.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "vesk-common/mergeable.h"
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

using vesk_common::VeskError;
using K = vesk_common::ContainerType::Kind;

namespace {

// Whether undoing an import of `op` needs the full rollback record: with the
// document detached only ops that name other ops (style ends, text deletes,
// movable-list moves and sets, tree creates and moves under a node, tree
// moves and deletes) do; attached, any op
// on a sequence or a tree does. Ops on a container that is no root need it
// too (`on_normal_container`): they name the op that creates it.
bool is_reference_op(const Op& op, bool detached) {
  const ContainerType type = op.container.get_type();
  if (type.is_unknown()) return false;
  const K k = type.kind();
  if (!detached) return k == K::List || k == K::Text || k == K::Tree || k == K::MovableList;
  if (const TreeOp* tree = op.content.as_tree())
    return k == K::Tree && (tree->parent_node().has_value() || tree->kind != TreeOp::Kind::Create);
  const InnerListOp* list = op.content.as_list();
  if (!list) return false;
  if (k == K::Text) return list->as<StyleEnd>() || list->as<DeleteSpanWithId>();
  if (k == K::MovableList) return list->as<ListMove>() || list->as<ListSet>();
  return false;
}

// Whether `op` writes to a container that is no root, whose creating op the
// import checks against the op's causal past. `checked` is the root met
// last, which most ops share.
bool on_normal_container(const Op& op, const SharedArena& arena, std::optional<ContainerIdx>& checked) {
  if (checked == op.container) return false;
  const std::optional<ContainerID> id = arena.get_container_id(op.container);
  if (id && !id->is_root()) return true;
  checked = op.container;
  return false;
}

// A container of a kind this engine does not know has no state it could
// write into a shallow or state-only snapshot, so no import brings one in:
// neither an op on one nor an op that makes one a child.
VeskResult<void> refuse_unknown_kinds(const Change& c) {
  for (const Op& op : c.ops) {
    std::optional<ContainerType> odd;
    if (op.container.get_type().is_unknown()) {
      odd = op.container.get_type();
    } else {
      op.content.visit_created_children([&odd](const ContainerID& child) {
        if (child.container_type().is_unknown()) odd = child.container_type();
      });
    }
    if (odd)
      return std::unexpected(VeskError::DecodeError(fmt::format(
          "Op {} names a container of kind {}, which this engine does not know", ID{c.id.peer, op.counter}, *odd)));
  }
  return {};
}

// A root is named by a plain name or by a mergeable child's name; no
// writer makes any other (an empty name, one holding '/' or NUL, a bad
// mergeable payload), and the engine's lookups of roots by name abort on
// one. `checked` is the container met last, which most ops share.
VeskResult<void> refuse_bad_root_names(const Change& c, const SharedArena& arena,
                                       std::optional<ContainerIdx>& checked) {
  for (const Op& op : c.ops) {
    if (checked == op.container) continue;
    const std::optional<ContainerID> id = arena.get_container_id(op.container);
    if (id && id->is_root()) {
      const std::string_view name = id->name().as_str();
      const bool mergeable = name.starts_with(vesk_common::kMergeablePrefix) &&
                             vesk_common::validate_mergeable_payload(
                                 name.substr(vesk_common::kMergeablePrefix.size()));
      if (!mergeable && !vesk_common::is_valid_root_container_name(name))
        return std::unexpected(VeskError::DecodeError(
            fmt::format("Op {} names a root container whose name no root may have", ID{c.id.peer, op.counter})));
    }
    checked = op.container;
  }
  return {};
}

}  // namespace

VeskResult<ImportPreflight> OpLog::preflight_import_changes(std::span<const Change> batch,
                                                            bool detached) const {
  ImportPreflight out;
  bool reference_ops = false;
  bool may_park = false;
  std::optional<ContainerIdx> checked_root, known_root;
  for (const Change& c : batch) {
    if (vv().get(c.id.peer).value_or(0) >= c.ctr_end()) continue;
    if (auto r = refuse_unknown_kinds(c); !r) return std::unexpected(r.error());
    if (auto r = refuse_bad_root_names(c, arena(), checked_root); !r) return std::unexpected(r.error());
    auto before_root = dag_->try_import_deps_before_shallow_root(c.deps);
    if (!before_root) return std::unexpected(before_root.error());
    if (*before_root) {
      out.deps_before_shallow_root = true;
      continue;
    }
    if (!reference_ops) {
      for (const Op& op : c.ops) {
        if (is_reference_op(op, detached) || on_normal_container(op, arena(), known_root)) {
          reference_ops = true;
          break;
        }
      }
    }
    auto lamport = dag_->try_get_change_lamport_from_deps(c.deps);
    if (!lamport) return std::unexpected(lamport.error());
    if (*lamport) {
      out.any_applicable = true;
    } else {
      may_park = true;
    }
  }
  // A change that waits may find the parked changes full, which refuses
  // the import after others went in.
  out.needs_rollback = reference_ops || may_park ||
                       (out.any_applicable && pending_.has_import_rollback_ops(detached));
  return out;
}

std::optional<Change> OpLog::trim_the_known_part_of_change(const Change& change) const {
  return trim_known_part(change, vv());
}

VeskResult<void> OpLog::check_room_to_park(std::span<const Change> changes) const {
  std::size_t count = pending_.parked_count(), bytes = pending_.parked_bytes();
  for (const Change& c : changes) {
    ++count;
    bytes += parked_cost(c);
  }
  if (count <= PendingChanges::kMaxParkedChanges && bytes <= PendingChanges::kMaxParkedBytes) return {};
  return std::unexpected(VeskError::DecodeError(fmt::format(
      "the document keeps at most {} changes of {} bytes waiting for their dependencies",
      PendingChanges::kMaxParkedChanges, PendingChanges::kMaxParkedBytes)));
}

void OpLog::push_pending_change(ID waiting_for, Change change) {
  pending_.park(waiting_for, PendingChange{parking_round_, std::move(change)}, pending_record());
}

void OpLog::begin_parking_round(bool hold_earlier) {
  ++parking_round_;
  hold_earlier_parked_ = hold_earlier;
  woke_earlier_parked_ = false;
  held_back_.clear();
}

std::vector<Change> OpLog::take_held_back() {
  std::vector<Change> out;
  out.reserve(held_back_.size());
  for (auto& [waiting_for, pc] : held_back_) out.push_back(std::move(pc.change));
  held_back_.clear();
  return out;
}

void OpLog::end_parking_round(bool restored) {
  if (!restored) {
    for (auto& [waiting_for, pc] : held_back_) pending_.park(waiting_for, std::move(pc), pending_record());
  }
  held_back_.clear();
  hold_earlier_parked_ = false;
  woke_earlier_parked_ = false;
}

void OpLog::drop_held_back(const Change& change) { pending_.release_claims_of(change, pending_record()); }

VeskResult<void> OpLog::apply_change_from_remote(Change change, SpanRecorder* recorder) {
  std::optional<Change> rest = trim_the_known_part_of_change(change);
  if (!rest) return {};
  auto lamport = dag_->try_get_change_lamport_from_deps(rest->deps);
  if (!lamport) return std::unexpected(lamport.error());
  if (!*lamport) return std::unexpected(VeskError::ImportUpdatesThatDependsOnOutdatedVersion());
  rest->lamport = **lamport;
  if (recorder) widen_span(*recorder, rest->id_span());
  insert_new_change(std::move(*rest), false);
  return {};
}

VeskResult<bool> OpLog::try_apply_pending(std::vector<ID> stack, SpanRecorder* recorder) {
  bool trimmed = false;
  const TrimmedHistoryTest reaches_trimmed = [this](ID id) { return dag_->is_trimmed(id); };
  while (!stack.empty()) {
    const ID id = stack.back();
    stack.pop_back();
    pending_.release_claims_below(id.peer, vv().get(id.peer).value_or(0), pending_record());
    std::vector<PendingChange> woken =
        pending_.take_parked_up_to(id.peer, id.counter, pending_record());
    for (PendingChange& pc : woken) {
      const ApplyState state = remote_change_apply_state(vv(), reaches_trimmed, pc.change);
      switch (state.kind) {
        case ApplyState::Kind::AlreadyApplied:
          break;
        case ApplyState::Kind::Ready: {
          if (pc.tag != parking_round_) {
            if (hold_earlier_parked_) {
              held_back_.emplace_back(id, std::move(pc));
              break;
            }
            woke_earlier_parked_ = true;
          }
          stack.push_back(pc.change.id_last());
          if (auto r = apply_change_from_remote(std::move(pc.change), recorder); !r)
            return std::unexpected(r.error());
          break;
        }
        case ApplyState::Kind::MissingDependency:
          // Still the round's that parked it first.
          pending_.park(state.missing, std::move(pc), pending_record());
          break;
        case ApplyState::Kind::ReachesTrimmedHistory:
          trimmed = true;
          break;
      }
    }
  }
  return trimmed;
}

VeskResult<UnknownLamportImport> OpLog::import_unknown_lamport_pending_changes(
    std::vector<Change> changes, SpanRecorder* recorder) {
  UnknownLamportImport out;
  std::vector<ID> applied;
  std::vector<IdSpan> parked;
  const TrimmedHistoryTest reaches_trimmed = [this](ID id) { return dag_->is_trimmed(id); };
  for (Change& c : changes) {
    const ApplyState state = remote_change_apply_state(vv(), reaches_trimmed, c);
    switch (state.kind) {
      case ApplyState::Kind::AlreadyApplied:
        break;
      case ApplyState::Kind::Ready: {
        applied.push_back(c.id_last());
        if (auto r = apply_change_from_remote(std::move(c), recorder); !r)
          return std::unexpected(r.error());
        break;
      }
      case ApplyState::Kind::MissingDependency:
        if (auto room = check_room_to_park({&c, 1}); !room) return std::unexpected(room.error());
        parked.push_back(c.id_span());
        pending_.claim(c, pending_record());
        push_pending_change(state.missing, std::move(c));
        break;
      case ApplyState::Kind::ReachesTrimmedHistory:
        out.depends_on_trimmed = true;
        break;
    }
  }
  if (!applied.empty()) {
    auto woke = try_apply_pending(std::move(applied), recorder);
    if (!woke) return std::unexpected(woke.error());
    out.depends_on_trimmed = out.depends_on_trimmed || *woke;
  }
  for (const IdSpan& s : parked) {
    const Counter start = s.counter.start;
    const Counter end = s.counter.end <= start ? start + 1 : s.counter.end;
    const Counter known = vv().get(s.peer).value_or(0);
    if (known < end) widen_span(out.still_parked, IdSpan{s.peer, {std::max(start, known), end}});
  }
  return out;
}

void OpLog::collect_refs(const Change& change) {
  for (std::size_t i = 0; i < change.ops.size(); ++i) {
    const Op& op = change.ops[i];
    const ContainerType type = op.container.get_type();
    if (type.is_unknown()) continue;
    if (i == 0 || !(change.ops[i - 1].container == op.container))
      import_rollback_->container_op_refs.push_back({change.id.peer, op.counter, op.container});
    if (const TreeOp* tree = op.content.as_tree(); tree && type.kind() == K::Tree) {
      const Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
      if (auto parent = tree->parent_node())
        import_rollback_->tree_parent_refs.push_back({change.id.peer, op.counter, *parent, op.container, lamport});
      if (tree->kind != TreeOp::Kind::Create)
        import_rollback_->tree_parent_refs.push_back(
            {change.id.peer, op.counter, tree->target, op.container, lamport, true});
      continue;
    }
    const InnerListOp* list = op.content.as_list();
    if (!list) continue;
    if (const auto* del = list->as<DeleteSpanWithId>()) {
      const K k = type.kind();
      if (k == K::Text)
        import_rollback_->delete_refs.push_back({change.id.peer, op.counter, del->id_start,
                                                 static_cast<std::int64_t>(std::min<std::size_t>(del->span.len(), INT64_MAX)),
                                                 op.container, true});
    } else if (type.kind() == K::Text && list->as<StyleEnd>()) {
      bool paired = false;
      if (i > 0) {
        const Op& prev = change.ops[i - 1];
        const InnerListOp* pl = prev.content.as_list();
        paired = prev.container == op.container && prev.counter == op.counter - 1 && pl &&
                 pl->as<StyleStart>();
      }
      if (!paired)
        import_rollback_->style_end_refs.push_back({change.id.peer, op.counter, op.container});
    } else if (type.kind() == K::MovableList) {
      const IdLp* target = nullptr;
      if (const auto* mv = list->as<ListMove>()) target = &mv->elem_id;
      if (const auto* set = list->as<ListSet>()) target = &set->elem_id;
      if (!target) continue;
      const Lamport lamport = change.lamport + static_cast<Lamport>(op.counter - change.id.counter);
      import_rollback_->movable_list_refs.push_back(
          {change.id.peer, op.counter, *target, op.container, lamport});
    }
  }
}

void OpLog::insert_new_change(Change change, bool from_local) {
  insert_change_keeping_ops(change, from_local);
}

void OpLog::insert_local_change(Change& change) { insert_change_keeping_ops(change, true); }

void OpLog::insert_change_keeping_ops(Change& change, bool from_local) {
  const VersionVector* start = nullptr;
  if (import_rollback_ && import_rollback_->vv_before && !import_rollback_->vv_before->empty())
    start = import_rollback_->vv_before.get();
  // The peer's counter before the change: a remote change continues it,
  // and a local one's transaction raised it op by op (and the count with
  // it) from there.
  const PeerID peer = change.id.peer;
  const Counter before = change.id.counter;
  dag_->handle_new_change(change, from_local, start);
  {
    std::lock_guard lock(history_mu_);
    if (history_) history_->insert_by_new_change(change, true, true);
  }
  std::vector<std::pair<ContainerIdx, ContainerIdx>> created;
  struct Visit {
    OpLog* log;
    std::vector<std::pair<ContainerIdx, ContainerIdx>>* created;
    ContainerIdx parent;
  } visit{this, &created, {}};
  for (const Op& op : change.ops) {
    visit.parent = op.container;
    // One captured pointer keeps the callback inside std::function's own
    // room: every commit passes here.
    op.content.visit_created_children([v = &visit](const ContainerID& child) {
      v->created->emplace_back(v->log->arena_.register_container(child), v->parent);
    });
  }
  // Decoding refused blocks whose containers would be their own ancestors,
  // so the links here are already known and cannot close a cycle; a refusal
  // would leave the links as they were.
  if (!created.empty()) (void)arena_.try_set_parents(created);
  if (import_rollback_) {
    collect_refs(change);
    store_.insert_change_keeping_ops(change, true, from_local, &import_rollback_->change_store);
  } else {
    store_.insert_change_keeping_ops(change, true, from_local, nullptr);
  }
  count_new_ops(peer, before);
}

VeskResult<void> OpLog::check_change_greater_than_last_peer_id(PeerID peer, Counter counter,
                                                               const Frontiers& deps) const {
  // Nothing parked and nothing waited for: every local transaction asks.
  const bool none_parked = pending_.claims().empty() && pending_.dependency_marks().empty();
  if (auto last = none_parked ? std::nullopt : pending_.last_parked_at_or_after(peer, counter))
    return std::unexpected(VeskError::ConcurrentOpsWithSamePeerID(peer, *last, counter));
  if (counter == 0 || !config_.detached_editing()) return {};
  Counter last = -1;
  for (ID d : deps.ids()) {
    auto node = dag_->try_get(d);
    if (!node) return std::unexpected(node.error());
    if (!*node) return std::unexpected(VeskError::FrontiersNotFound(d));
    Counter end = 0;
    if (d.peer == peer) {
      end = d.inc(1).counter;
    } else {
      auto past = dag_->try_ensure_vv_for(**node);
      if (!past) return std::unexpected(past.error());
      auto got = past->get(peer);
      if (!got) continue;
      end = *got;
    }
    last = std::max(last, end - 1);
  }
  if (counter != last + 1)
    return std::unexpected(VeskError::ConcurrentOpsWithSamePeerID(peer, last, counter));
  return {};
}

}  // namespace vesk_internal
