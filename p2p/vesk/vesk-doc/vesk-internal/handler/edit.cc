/*
 * Runs an edit in the document's open transaction, screens plain values for container references
 * and lends out container state under the state lock. The first two report failure as an error to
 * pass on. Lending state returns nothing, so a state that cannot be loaded ends in a panic
 * instead.
 */
#include "vesk-internal/handler/edit.h"

#include <fmt/format.h>

#include <vector>

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {

VeskResult<void> run_with_transaction(const std::shared_ptr<VeskDocInner>& doc,
                                      FnRef<VeskResult<void>(Transaction&)> edit,
                                      const FnRef<VeskResult<void>()>* check_first) {
  // Starting auto-commit does not run the edit: the next pass takes the slot and looks again, so a
  // transaction closed in between only costs another round, and check_first may run more than
  // once.
  for (;;) {
    TxnGuard slot = doc->lock_txn();
    // The slot holds the transaction for as long as the guard is held, and
    // the edit runs under it.
    if (*slot != nullptr) return edit(**slot);
    slot.release();
    if (check_first != nullptr) {
      if (auto r = (*check_first)(); !r) return r;
    }
    if (doc->refuses_edits()) {
      return std::unexpected(VeskError::AutoCommitNotStarted());
    }
    if (auto r = VeskDoc(doc).try_start_auto_commit(); !r) return r;
  }
}

VeskResult<void> ensure_no_regular_container_value(const VeskValue& value) {
  if (value.as_list() == nullptr && value.as_map() == nullptr && value.as_container() == nullptr) return {};
  // An explicit stack: values from outside may nest deeper than the call
  // stack allows.
  std::vector<const VeskValue*> stack{&value};
  // For the list [1, {"a": container}] the map is popped before the 1, then the container, which
  // ends the walk with the error.
  while (!stack.empty()) {
    const VeskValue* v = stack.back();
    stack.pop_back();
    if (v->as_container() != nullptr) {
      return std::unexpected(VeskError::ArgErr(
          "Cannot use a VeskValue::Container as a regular value. To create a child container, use "
          "insert_container/set_container, or ensure_mergeable_* on maps for mergeable children"));
    }
    if (const auto* list = v->as_list()) {
      for (const VeskValue& item : list->items()) stack.push_back(&item);
    } else if (const auto* map = v->as_map()) {
      for (const auto& [key, item] : map->entries()) stack.push_back(&item);
    }
  }
  return {};
}

VeskError out_of_bound(std::size_t pos, std::size_t len, std::source_location where) {
  return VeskError::OutOfBound(pos, len, fmt::format("Position: {}:{}", where.file_name(), where.line()));
}

void with_state(const std::shared_ptr<VeskDocInner>& doc, ContainerIdx idx, FnRef<void(State&)> read) {
  // This guard lives until the function returns, so `read` must not keep the State reference for
  // later use.
  auto state = doc->lock_state();
  auto s = (*state)->store().get_or_create_mut(idx);
  if (!s) vesk_common::panic("InternalError: a container state cannot be loaded: " + s.error().message());
  read(**s);
}

}  // namespace vesk_internal
