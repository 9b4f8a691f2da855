// What every handler edit shares: the auto-commit step for edits made
// without a transaction, the check that a plain value holds no container
// reference, the `OutOfBound` error with the location of its check, and
// the state of an attached container under the state lock.
//
// Called on any thread; the auto-commit step holds the document's
// transaction slot for the whole edit.
#pragma once

#include <memory>
#include <source_location>

#include "vesk-common/error.h"
#include "vesk-common/value.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/utils/fn_ref.h"

namespace vesk_internal {

class Transaction;
class VeskDocInner;
class State;

using vesk_common::VeskError;
using vesk_common::VeskResult;
using vesk_common::VeskValue;

// Runs `edit` with the open transaction, opening the auto-commit
// transaction first when none is open: AutoCommitNotStarted on a detached
// document without detached editing. When no transaction can be opened,
// `check_first` (if given) is asked first and its error wins, so an edit
// whose own checks come before the transaction in its contract may run
// them under the transaction's locks instead.
VeskResult<void> run_with_transaction(const std::shared_ptr<VeskDocInner>& doc,
                                      FnRef<VeskResult<void>(Transaction&)> edit,
                                      const FnRef<VeskResult<void>()>* check_first = nullptr);

// ArgErr when the value holds a container reference at any depth.
VeskResult<void> ensure_no_regular_container_value(const VeskValue& value);

VeskError out_of_bound(std::size_t pos, std::size_t len,
                       std::source_location where = std::source_location::current());

// Runs `read` on the container's state (created when absent) under the
// document's state lock.
void with_state(const std::shared_ptr<VeskDocInner>& doc, ContainerIdx idx, FnRef<void(State&)> read);

}  // namespace vesk_internal
