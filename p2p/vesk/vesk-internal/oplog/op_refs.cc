// Validation of the op references an import introduced: every style end
// follows its style start, and every movable-list move or set names an
// element inserted into the same list in the op's causal past.
#include <fmt/format.h>

#include <unordered_map>

#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

using vesk_common::VeskError;

namespace {

VeskError missing_history_cache() {
  return VeskError::NotFoundError(
      "the container history cache that answers for a shallow root is not installed");
}

// What the store knows about one target element id. If no stored change covers its lamport,
// in_store stays false and the other fields mean nothing. Nothing here depends on the op that
// names the element, so one entry serves every ref to it.
struct ResolvedElem {
  bool in_store = false;
  ID op;
  ContainerIdx container;
  bool is_insert = false;
};

}  // namespace

VeskResult<void> OpLog::validate_op_refs_in_import_scope() {
  if (!import_rollback_) return {};
  // The exchange empties the recorded list, so an early error return leaves no refs behind for a
  // second pass.
  const std::vector<StyleEndRef> ends = std::exchange(import_rollback_->style_end_refs, {});
  for (const StyleEndRef& r : ends) {
    const ID id{r.peer, r.counter};
    const auto fail = [&] {
      return std::unexpected(VeskError::DecodeError(fmt::format(
          "Text style end anchor {} is not preceded by a style start anchor in the same text",
          id)));
    };
    // Counter 0 has no predecessor that could be the start.
    if (r.counter == 0) return fail();
    // The start has to be the same peer's directly preceding op: an end at counter 8 is accepted
    // only with a start at counter 7.
    const ID prev{r.peer, r.counter - 1};
    if (auto change = store_.get_change(prev)) {
      auto op = change->get_op_with_counter(prev.counter);
      const InnerListOp* list = op ? op->op().content.as_list() : nullptr;
      if (op && op->op().container == r.container && list && list->as<StyleStart>()) continue;
      return fail();
    }
    // A recorded block error is returned ahead of the verdict that the start is missing, since the
    // lookup may have missed because of it.
    if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
    if (dag_->shallow_start_vv().empty()) return fail();
    // set_history_cache replaces the pointer under this same mutex, so the lock is held through
    // the lookup.
    std::lock_guard lock(history_mu_);
    if (!history_) return std::unexpected(missing_history_cache());
    if (!history_->find_text_style_end_in_shallow_root(r.container, r.peer, r.counter))
      return fail();
  }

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
      // The change found starts at or before the target but may end before it. With start lamport
      // 10, counter 40 and 5 atoms it covers lamports 10 to 14: target 12 becomes counter 42,
      // target 15 counts as not stored.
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
      // Misses are remembered too, so repeated refs to one element cost one store lookup.
      it = resolved.emplace(r.target, e).first;
    }
    const ResolvedElem& e = it->second;
    if (!e.in_store) {
      if (auto err = store_.corrupt_block_error(); !err) return std::unexpected(err.error());
      // Whatever lies in an op's causal past has a strictly smaller lamport, so an equal or larger
      // one is refused without asking the history cache.
      if (r.target.lamport >= r.lamport || dag_->shallow_start_vv().empty()) return fail();
      std::lock_guard lock(history_mu_);
      if (!history_) return std::unexpected(missing_history_cache());
      if (!history_->shallow_root_has_movable_list_elem(r.container, r.target)) return fail();
      continue;
    }
    if (r.target.lamport >= r.lamport || !e.is_insert || e.container != r.container) return fail();
    // A peer's own earlier ops are in its causal past by definition, which spares the version
    // vector below.
    if (e.op.peer == r.peer && e.op.counter < r.counter) continue;
    auto node = dag_->try_get(id);
    if (!node) return std::unexpected(node.error());
    if (!*node) return fail();
    auto past = dag_->try_ensure_vv_for(**node);
    if (!past) return std::unexpected(past.error());
    // A smaller lamport alone proves nothing, because a concurrent insertion can have one too.
    // Only the version vector tells whether the op had seen the insertion.
    if (!past->includes_id(e.op)) return fail();
  }
  return {};
}

}  // namespace vesk_internal
