// Opening transactions for a document: with its commit callback (events to
// the observer, the encoded update to the local-update subscribers), and
// the quiet form auto-commit uses. The commits themselves are members of
// `VeskDoc` (commit_internal and friends, auto_commit.cc).
//
// Called with the document's transaction slot held.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "vesk-common/error.h"
#include "vesk-internal/doc/commit_options.h"

namespace vesk_internal {

class Transaction;
class VeskDocInner;

// Editing is allowed while the document is attached, or when detached
// editing is on.
bool can_edit(const VeskDocInner& doc);

// TransactionError on a read-only detached document, else the opening's
// own error.
// `spent`: a committed transaction to make the new one from.
vesk_common::VeskResult<std::shared_ptr<Transaction>> txn_with_origin_under_lock(
    const std::shared_ptr<VeskDocInner>& doc, std::string_view origin, std::shared_ptr<Transaction> spent = nullptr);

// None when a transaction is already open, the document is detached and
// read-only, or the op log refuses the peer; any other failure is a broken
// invariant.
std::shared_ptr<Transaction> auto_commit_txn(const std::shared_ptr<VeskDocInner>& doc,
                                             std::optional<CommitOptions> options,
                                             std::shared_ptr<Transaction> spent = nullptr);

}  // namespace vesk_internal
