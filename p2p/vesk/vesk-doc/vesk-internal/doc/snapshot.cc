// Snapshot start-up: a snapshot body taken over by an empty document as it
// is (the op log's stored blocks and the state's stored containers), and
// the state computed from history when the snapshot carries none. A fresh
// document that already parked changes keeps them: they are taken out for
// the decoding and imported again on top of the snapshot. A failure leaves
// the document empty again, with the same parked changes and registered
// containers.
#include <new>

#include "vesk-common/decode_budget.h"
#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/events.h"
#include "vesk-internal/doc/shallow_root.h"
#include "vesk-internal/doc/shallow_snapshot.h"

namespace vesk_internal {

VeskResult<ImportStatus> import_replayed_changes(VeskDocInner& doc, OpLog& log,
                                                 std::vector<Change> changes,
                                                 InternalString origin);

namespace {

VeskError decode_error(const char* text) {
  return VeskError::DecodeError(text);
}

}  // namespace

// Imports a snapshot body into an empty document. A document's own file
// is taken lazily: its stored blocks are parsed when first needed. Bytes
// from outside (`from_outside`) have every stored block parsed first, so
// that a history that does not read is refused rather than kept.
VeskResult<void> decode_snapshot_bytes(VeskDoc& doc, EncodeMode mode, support::SharedBytes body,
                                       InternalString origin, bool from_outside) {
  if (mode == EncodeMode::OutdatedSnapshot)
    return std::unexpected(VeskError::ImportUnsupportedEncodingMode());
  if (mode != EncodeMode::FastSnapshot)
    return std::unexpected(VeskError::DecodeError(std::string("Invalid snapshot encoding mode: ") +
                                                  encode_mode_debug(mode)));
  auto sections = split_snapshot_body(std::move(body));
  if (!sections) return std::unexpected(sections.error());
  // Bytes from outside: a shallow root has no history to be held against
  // and is taken as it is, but the state stored beside the kept history is
  // a claim no cheap check holds against it. The state is computed from
  // the root and that history, as it is when a writer stores none.
  if (from_outside && !sections->shallow_root_state_bytes.empty()) sections->state_bytes.reset();
  VeskDocInner& inner = *doc.inner();
  bool state_absent = false;
  ArenaCheckpoint checkpoint;
  {
    auto log_guard = inner.oplog.lock();
    OpLog& log = **log_guard;
    if (!log.vv().empty() || !log.pending().empty())
      return std::unexpected(
          decode_error("decode_snapshot: cannot import snapshot into a non-empty doc"));
    auto st_guard = inner.state.lock();
    DocState& st = **st_guard;
    if (auto r = st.check_before_decode_snapshot(); !r) return std::unexpected(r.error());
    if (!st.frontiers().empty())
      return std::unexpected(
          decode_error("decode_snapshot: app state frontiers must be empty before import"));
    if (!log.frontiers().empty())
      return std::unexpected(
          decode_error("decode_snapshot: oplog frontiers must be empty before import"));
    state_absent = !sections->state_bytes.has_value();
    checkpoint = inner.arena.checkpoint_for_rollback();
    const auto load = [&]() -> VeskResult<void> {
      if (auto r = log.decode_change_store(sections->oplog_bytes); !r) return r;
      if (from_outside)
        if (auto r = log.change_store().parse_all_blocks(); !r) return r;
      Frontiers version = log.frontiers();
      if (!sections->shallow_root_state_bytes.empty()) {
        // A root from outside may carry states that nothing reaches, which
        // the document's own exports leave out: the document starts from
        // the root those exports write, so that what it holds is what they
        // give.
        if (from_outside) {
          auto written = root_section_as_written(sections->shallow_root_state_bytes, log);
          if (!written) return std::unexpected(written.error());
          sections->shallow_root_state_bytes = std::move(*written);
        }
        auto root = load_shallow_root(inner, log, st, sections->shallow_root_state_bytes,
                                      sections->state_bytes);
        if (!root) return std::unexpected(root.error());
        if (state_absent) version = std::move(*root);
        // No import checked a shallow history from outside: its ops must
        // name what their causal history or the root creates, as those of
        // an import must, before any replay takes them.
        if (from_outside)
          if (auto r = log.validate_op_refs_of_stored_changes(); !r) return r;
      } else if (sections->state_bytes) {
        auto r = st.store().decode(*sections->state_bytes);
        if (!r) return std::unexpected(r.error());
      }
      if (auto r = st.init_with_states_and_version(std::move(version), log, {}, true, origin,
                                                  DiffCalculator::history_diffs(log));
          !r)
        return r;
      // A stored state whose parent is not the container that holds it
      // would make every later walk of the live containers fail.
      if (state_absent) return {};
      auto alive = st.ensure_all_alive_containers();
      if (!alive) return std::unexpected(alive.error());
      if (from_outside) return log.change_store().corrupt_block_error();
      return {};
    };
    // Decoding the snapshot is all that allocates in proportion to it: an
    // allocation that fails refuses it, and the document is emptied again.
    const auto load_or_refuse = [&]() -> VeskResult<void> {
      try {
        return load();
      } catch (const std::bad_alloc&) {
        return std::unexpected(decode_error("decode_snapshot: out of memory"));
      }
    };
    if (auto r = load_or_refuse(); !r) {
      st.reset_to_empty_for_failed_snapshot_import();
      log.reset_to_empty_for_failed_snapshot_import(checkpoint);
      install_history_cache(log);
      drop_shallow_root(inner);
      return std::unexpected(r.error());
    }
  }
  if (state_absent) {
    inner.detached.store(true, std::memory_order_release);
    const auto checkout = [&]() -> VeskResult<void> {
      try {
        if (auto r = doc._checkout_to_latest_without_commit_with_event(origin); !r) return r;
      } catch (const std::bad_alloc&) {
        return std::unexpected(decode_error("decode_snapshot: out of memory"));
      }
      // Blocks read again while the state was computed (each read spends
      // from the budget of the bytes) may have found it spent: the state
      // then stands on part of the history, and every export after would
      // refuse the document.
      if (!from_outside) return {};
      auto log_guard = inner.oplog.lock();
      return (*log_guard)->change_store().corrupt_block_error();
    };
    if (auto r = checkout(); !r) {
      inner.detached.store(false, std::memory_order_release);
      auto log_guard = inner.oplog.lock();
      auto st_guard = inner.state.lock();
      (*st_guard)->reset_to_empty_for_failed_snapshot_import();
      (*log_guard)->reset_to_empty_for_failed_snapshot_import(checkpoint);
      install_history_cache(**log_guard);
      drop_shallow_root(inner);
      return std::unexpected(r.error());
    }
  }
  return {};
}

VeskResult<VeskDoc> VeskDoc::from_snapshot(std::span<const std::uint8_t> blob) {
  VeskDoc doc;
  auto header = parse_header_and_body(blob);
  if (!header) return std::unexpected(header.error());
  if (header->mode != EncodeMode::OutdatedSnapshot && header->mode != EncodeMode::FastSnapshot)
    return std::unexpected(VeskError::DecodeError("Invalid encode mode"));
  const vesk_common::DecodeBudget budget(blob.size());
  auto r = doc.with_barrier([&] {
    support::SharedBytes body = header->mode == EncodeMode::FastSnapshot
                                    ? support::SharedBytes::copy_of(header->body)
                                    : support::SharedBytes();
    return decode_snapshot_bytes(doc, header->mode, std::move(body), InternalString(), false);
  });
  if (!r) return std::unexpected(r.error());
  return doc;
}

VeskResult<ImportStatus> VeskDoc::init_snapshot_preserving_pending(support::SharedBytes body,
                                                                   InternalString origin,
                                                                   std::uint8_t /*history_mode*/) {
  ArenaCheckpoint checkpoint;
  std::vector<ContainerID> containers;
  PendingChanges pending;
  {
    auto log_guard = inner_->oplog.lock();
    auto st_guard = inner_->state.lock();
    checkpoint = inner_->arena.checkpoint_for_rollback();
    if (auto r = (*st_guard)->store().inner().load_all(); !r) return std::unexpected(r.error());
    containers = (*st_guard)->store().inner().iter_all_container_ids();
    pending = std::exchange((*log_guard)->pending_mut(), PendingChanges());
  }
  const bool had_pending = !pending.empty();
  const bool was_detached = inner_->detached.load(std::memory_order_acquire);
  VeskResult<ImportStatus> status;
  if (auto decoded = decode_snapshot_bytes(*this, EncodeMode::FastSnapshot, std::move(body), origin, true);
      !decoded) {
    status = std::unexpected(decoded.error());
  } else if (!had_pending) {
    auto log_guard = inner_->oplog.lock();
    status = ImportStatus{.success = full_range_of((*log_guard)->vv()), .pending = std::nullopt};
  } else {
    inner_->detached.store(was_detached, std::memory_order_release);
    auto log_guard = inner_->oplog.lock();
    OpLog& log = **log_guard;
    auto replayed = import_replayed_changes(*inner_, log, pending.replay_changes(), origin);
    if (!replayed) {
      status = std::unexpected(replayed.error());
    } else {
      ImportStatus s{.success = full_range_of(log.vv()), .pending = std::nullopt};
      if (!log.pending().empty()) {
        VersionRange r;
        for (const auto& [peer, span] : log.pending().version_range())
          r[peer] = {span.min(), span.max() + 1};
        s.pending = std::move(r);
      }
      status = std::move(s);
    }
  }
  inner_->detached.store(was_detached, std::memory_order_release);
  if (status) return status;
  {
    auto log_guard = inner_->oplog.lock();
    auto st_guard = inner_->state.lock();
    (*st_guard)->reset_to_empty_for_failed_snapshot_import();
    (*log_guard)->reset_to_empty_for_failed_snapshot_import(checkpoint);
    install_history_cache(**log_guard);
    drop_shallow_root(*inner_);
    (*log_guard)->pending_mut() = std::move(pending);
    for (const ContainerID& id : containers) {
      inner_->arena.register_container(id);
      (void)(*st_guard)->store().ensure_container(id);
    }
  }
  {
    auto calc = inner_->diff_calculator.lock();
    *calc = std::make_shared<DiffCalculator>(DiffCalculatorRetainMode::Persist);
  }
  return status;
}

}  // namespace vesk_internal
