// What every handler edit shares: the auto-commit step for edits made
// without a transaction, the check that a plain value holds no container
// reference, the `OutOfBound` error with the location of its check, and
// the state of an attached container under the state lock.
//
// Called on any thread; the auto-commit step holds the document's
// transaction slot for the whole edit.
#pragma once

#include <functional>
#include <memory>
#include <source_location>

#include "vesk-common/error.h"
#include "vesk-common/value.h"
#include "vesk-internal/arena/container_idx.h"

namespace vesk_internal {

class Transaction;
class VeskDocInner;
class State;

using vesk_common::VeskError;
using vesk_common::VeskResult;
using vesk_common::VeskValue;

// Runs `edit` with the open transaction, opening the auto-commit
// transaction first when none is open: AutoCommitNotStarted on a detached
// document without detached editing.
VeskResult<void> run_with_transaction(const std::shared_ptr<VeskDocInner>& doc,
                                      const std::function<VeskResult<void>(Transaction&)>& edit);

// ArgErr when the value holds a container reference at any depth.
VeskResult<void> ensure_no_regular_container_value(const VeskValue& value);

VeskError out_of_bound(std::size_t pos, std::size_t len,
                       std::source_location where = std::source_location::current());

// Runs `read` on the container's state (created when absent) under the
// document's state lock.
void with_state(const std::shared_ptr<VeskDocInner>& doc, ContainerIdx idx, const std::function<void(State&)>& read);

}  // namespace vesk_internal
