// Validation of the op references an import introduced: every op on a
// normal container has the op that creates it (the op at the container's
// id) in its causal past, as an edit writes only to containers its version
// shows (an op on a container nothing creates holds state no replay agrees
// on), every style end follows its style start, no text delete removes a style start anchor
// (edits remove text only; the state cannot write an end without its
// start), and every movable-list move or set names an
// element inserted into the same list in the op's causal past, and every
// tree create or move names as parent the root, the deleted root or a node
// created in the same tree in the op's causal past, and every tree move or
// delete moves a node created in the same tree in the op's causal past (a
// node of another tree would tie its metadata map to two trees).
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "vesk-common/panic.h"
#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

using vesk_common::VeskError;

namespace {

VeskError missing_history_cache() {
  return VeskError::NotFoundError(
      "the container history cache that answers for a shallow root is not installed");
}

// Whether the op `id` has `earlier` in its causal past; no when the graph
// does not hold `id`.
VeskResult<bool> in_past_of(const AppDag& dag, ID id, ID earlier) {
  auto node = dag.try_get(id);
  if (!node) return std::unexpected(node.error());
  if (!*node) return false;
  auto past = dag.try_ensure_vv_for(**node);
  if (!past) return std::unexpected(past.error());
  return past->includes_id(earlier);
}

struct ResolvedElem {
  bool in_store = false;
  ID op;
  ContainerIdx container;
  bool is_insert = false;
};

}  // namespace

VeskResult<void> OpLog::validate_delete_refs() {
  const std::vector<DeleteRef> refs = std::exchange(import_rollback_->delete_refs, {});
  for (const DeleteRef& r : refs) {
    if (r.len <= 0 || !r.text) continue;
    const ID id{r.peer, r.counter};
    const std::int64_t end = std::int64_t{r.start.counter} + std::min<std::int64_t>(r.len, std::int64_t{1} << 32);
    // Only ids the history holds can be anchors.
    const Counter known = vv().get(r.start.peer).value_or(0);
    const std::int64_t held = std::min<std::int64_t>(end, known);
    if (held <= r.start.counter) continue;
    auto anchor = store_.find_style_start(r.start.peer, r.start.counter, static_cast<Counter>(held), r.container);
    if (!anchor) return std::unexpected(anchor.error());
    if (*anchor)
      return std::unexpected(VeskError::DecodeError(fmt::format(
          "Text delete {} removes the style start anchor {}, which no edit removes", id,
          ID{r.start.peer, **anchor})));
  }
  return {};
}

VeskResult<void> OpLog::validate_container_op_refs() {
  const std::vector<ContainerOpRef> refs = std::exchange(import_rollback_->container_op_refs, {});
  struct Created {
    bool known = false;
    // Per peer, the lowest counter from which its ops have the creation in
    // their past (later ops of the peer have it too).
    std::unordered_map<PeerID, Counter> seen_from;
  };
  std::unordered_map<ContainerIdx, Created> resolved;
  for (const ContainerOpRef& r : refs) {
    auto cid = arena_.get_container_id(r.container);
    if (!cid || cid->is_root()) continue;
    const ID id{r.peer, r.counter};
    const ID created = cid->id();
    const auto fail = [&] {
      return std::unexpected(VeskError::DecodeError(fmt::format(
          "Op {} writes to the container {}, which no op in its causal history creates", id, *cid)));
    };
    auto it = resolved.find(r.container);
    if (it == resolved.end()) {
      Created c;
      if (auto change = store_.get_change(created)) {
        if (auto op = change->get_op_with_counter(created.counter))
          op->op().content.visit_created_children([&](const ContainerID& child) {
            if (child == *cid) c.known = true;
          });
        if (!c.known) return fail();
      } else {
        if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
        // Only a creation of the history a shallow root left out is not
        // stored; the root's state holds what it created and still reaches
        // (an op after the root edits nothing else).
        if (dag_->shallow_start_vv().empty() || !dag_->shallow_start_vv().includes_id(created)) return fail();
        std::lock_guard lock(history_mu_);
        if (!history_) return std::unexpected(missing_history_cache());
        if (!history_->shallow_root_has_container(r.container)) return fail();
      }
      it = resolved.emplace(r.container, std::move(c)).first;
    }
    Created& c = it->second;
    if (!c.known) continue;
    if (created.peer == r.peer) {
      if (created.counter >= r.counter) return fail();
      continue;
    }
    if (auto s = c.seen_from.find(r.peer); s != c.seen_from.end() && s->second <= r.counter) continue;
    auto seen = in_past_of(*dag_, id, created);
    if (!seen) return std::unexpected(seen.error());
    if (!*seen) return fail();
    auto [s, fresh] = c.seen_from.try_emplace(r.peer, r.counter);
    if (!fresh) s->second = std::min(s->second, r.counter);
  }
  return {};
}

VeskResult<void> OpLog::validate_tree_parent_refs() {
  const std::vector<TreeParentRef> refs = std::exchange(import_rollback_->tree_parent_refs, {});
  // Per parent: where its creating op stands, once looked up.
  std::unordered_map<vesk_common::TreeID, ResolvedElem> resolved;
  for (const TreeParentRef& r : refs) {
    const ID id{r.peer, r.counter};
    const ID created{r.parent.peer, r.parent.counter};
    const auto fail = [&] {
      if (r.moved)
        return std::unexpected(VeskError::DecodeError(fmt::format(
            "Tree op {} moves the node {}, which was not created in the same tree in the op's causal history", id,
            created)));
      return std::unexpected(VeskError::DecodeError(fmt::format(
          "Tree op {} puts its node under {}, which was not created in the op's causal history", id, created)));
    };
    auto it = resolved.find(r.parent);
    if (it == resolved.end()) {
      ResolvedElem e;
      if (auto change = store_.get_change(created)) {
        e.in_store = true;
        e.op = created;
        if (auto op = change->get_op_with_counter(created.counter)) {
          e.container = op->op().container;
          const TreeOp* tree = op->op().content.as_tree();
          e.is_insert = tree && tree->kind == TreeOp::Kind::Create && tree->target == r.parent;
        }
      }
      it = resolved.emplace(r.parent, e).first;
    }
    const ResolvedElem& e = it->second;
    if (!e.in_store) {
      if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
      // Only a node of the history a shallow root left out is not stored.
      if (dag_->shallow_start_vv().empty() || !dag_->shallow_start_vv().includes_id(created)) return fail();
      std::lock_guard lock(history_mu_);
      if (!history_) return std::unexpected(missing_history_cache());
      if (!history_->shallow_root_has_tree_node(r.container, r.parent)) return fail();
      continue;
    }
    if (!e.is_insert || e.container != r.container) return fail();
    if (created.peer == r.peer && created.counter < r.counter) continue;
    if (created.peer == r.peer) return fail();
    auto seen = in_past_of(*dag_, id, created);
    if (!seen) return std::unexpected(seen.error());
    if (!*seen) return fail();
  }
  return {};
}

VeskResult<void> OpLog::validate_op_refs_of_stored_changes() {
  if (import_rollback_) vesk_common::panic("InternalError: stored changes checked inside an import scope");
  // The scope holds only the references, for the checks to read.
  import_rollback_.emplace();
  store_.visit_all_changes([this](const Change& change) { collect_refs(change); });
  VeskResult<void> r = store_.corrupt_block_error();
  if (r) r = validate_op_refs_in_import_scope();
  import_rollback_.reset();
  return r;
}

VeskResult<void> OpLog::validate_op_refs_in_import_scope() {
  if (!import_rollback_) return {};
  const std::vector<StyleEndRef> ends = std::exchange(import_rollback_->style_end_refs, {});
  for (const StyleEndRef& r : ends) {
    const ID id{r.peer, r.counter};
    const auto fail = [&] {
      return std::unexpected(VeskError::DecodeError(fmt::format(
          "Text style end anchor {} is not preceded by a style start anchor in the same text",
          id)));
    };
    if (r.counter == 0) return fail();
    const ID prev{r.peer, r.counter - 1};
    if (auto change = store_.get_change(prev)) {
      auto op = change->get_op_with_counter(prev.counter);
      const InnerListOp* list = op ? op->op().content.as_list() : nullptr;
      if (op && op->op().container == r.container && list && list->as<StyleStart>()) continue;
      return fail();
    }
    if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
    if (dag_->shallow_start_vv().empty()) return fail();
    std::lock_guard lock(history_mu_);
    if (!history_) return std::unexpected(missing_history_cache());
    if (!history_->find_text_style_end_in_shallow_root(r.container, r.peer, r.counter))
      return fail();
  }

  if (!import_rollback_) return {};
  if (auto r = validate_container_op_refs(); !r) return r;
  if (auto r = validate_tree_parent_refs(); !r) return r;
  if (auto r = validate_delete_refs(); !r) return r;

  if (!import_rollback_) return {};
  const std::vector<MovableListElemRef> refs =
      std::exchange(import_rollback_->movable_list_refs, {});
  std::unordered_map<IdLp, ResolvedElem> resolved;
  for (const MovableListElemRef& r : refs) {
    const ID id{r.peer, r.counter};
    const auto fail = [&] {
      return std::unexpected(VeskError::DecodeError(
          fmt::format("Movable list op {} targets element {}, which is not in the list's "
                      "causal history",
                      id, r.target)));
    };
    auto it = resolved.find(r.target);
    if (it == resolved.end()) {
      ResolvedElem e;
      if (auto change = store_.get_change_by_lamport_lte(r.target.peer, r.target.lamport)) {
        const Lamport start = (*change)->lamport;
        if (r.target.lamport < start + static_cast<Lamport>((*change)->atom_len())) {
          e.in_store = true;
          e.op = {r.target.peer,
                  (*change)->id.counter + static_cast<Counter>(r.target.lamport - start)};
          if (auto op = change->get_op_with_counter(e.op.counter)) {
            e.container = op->op().container;
            const InnerListOp* list = op->op().content.as_list();
            e.is_insert = list && list->as<ListInsert>();
          }
        }
      }
      it = resolved.emplace(r.target, e).first;
    }
    const ResolvedElem& e = it->second;
    if (!e.in_store) {
      if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
      if (r.target.lamport >= r.lamport || dag_->shallow_start_vv().empty()) return fail();
      std::lock_guard lock(history_mu_);
      if (!history_) return std::unexpected(missing_history_cache());
      if (!history_->shallow_root_has_movable_list_elem(r.container, r.target)) return fail();
      continue;
    }
    if (r.target.lamport >= r.lamport || !e.is_insert || e.container != r.container) return fail();
    if (e.op.peer == r.peer && e.op.counter < r.counter) continue;
    auto seen = in_past_of(*dag_, id, e.op);
    if (!seen) return std::unexpected(seen.error());
    if (!*seen) return fail();
  }
  return {};
}

}  // namespace vesk_internal
