// Importing a blob: the snapshot start-up of a fresh document (snapshot.cc)
// or the import of changes, which decodes the changes into the op log's
// arena, trims what is known, and then parks them (nothing applicable),
// adds them to the history only (a detached document), or adds them and
// brings the state up to date with the diff from the old version to the
// new one. Everything is undone when a step after the op log changed fails
// and the import owns the op log's rollback record; before the op log
// changes, a failure cuts only the arena back.
#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "vesk-common/decode_budget.h"
#include "vesk-common/panic.h"
#include "vesk-internal/dag/replay_iter.h"
#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/events.h"
#include "vesk-internal/doc/root_materialize.h"
#include "vesk-internal/doc/source_content_check.h"
#include "vesk-internal/oplog/import_changes.h"

namespace vesk_internal {

namespace {

using OpLogGuard = lock::VeskMutex<std::unique_ptr<OpLog>>::Guard;

ImportStatus status_of(AppliedChanges& applied) {
  ImportStatus s;
  s.success = version_range_of(applied.imported);
  if (!applied.still_parked.empty()) s.pending = version_range_of(applied.still_parked);
  return s;
}

// Where a container's tracker replayed the batch on a placeholder for the
// content at its start, the state checks what the ops took it to hold: how
// far their positions reached, the ids their deletes named and the
// elements their moves took. At the state's own version the placeholder is
// that content; from an older start, the claimed elements still live at
// the state's version are found there through the tracker.
VeskResult<void> check_source_trackers(DocState& st, DiffCalculator& calc, const OpLog& log,
                                       const VersionVector& from) {
  for (const auto& [idx, source] : calc.source_trackers()) {
    Tracker& tracker = *source.tracker;
    {
      tracker._checkout(from, false);
      auto state = st.store().get_container(idx);
      if (!state) return std::unexpected(state.error());
      if (auto r = check_source_reach(*state, tracker); !r) return r;
    }
    if (tracker.has_new_placeholder_carriers()) {
      const PlaceholderCarriers taken = tracker.take_placeholder_carriers_at(from);
      if (auto r = check_gone_carriers(log, taken.gone); !r) return r;
      auto state = taken.live.empty() ? VeskResult<State*>(nullptr) : st.store().get_container(idx);
      if (!state) return std::unexpected(state.error());
      if (!taken.live.empty() && !*state)
        return std::unexpected(VeskError::DecodeError("A move takes from a container that holds nothing"));
      if (*state) {
        if (auto r = check_source_carriers(**state, taken.live); !r) return r;
      }
    }
    if (tracker.placeholder_claims().empty()) continue;
    // Compared once: two equal versions of many peers that are not one
    // copy compare entry by entry.
    const bool at_from = *source.start == from;
    std::vector<PlaceholderClaim> moved;
    if (!at_from) moved = tracker.placeholder_claims_at(from);
    const std::vector<PlaceholderClaim>& claims = at_from ? tracker.placeholder_claims() : moved;
    if (claims.empty()) continue;
    auto state = st.store().get_container(idx);
    if (!state) return std::unexpected(state.error());
    if (!*state) return std::unexpected(VeskError::DecodeError("A delete reaches into a container that holds nothing"));
    if (auto r = check_source_content(**state, claims); !r) return r;
  }
  return {};
}

// The spans an import added to the log's version, each from where its peer
// stood before: the version after is the one before with these, so the
// import's comparisons of the two walk only these.
std::vector<IdSpan> added_spans(const SpanRecorder& imported) {
  std::vector<IdSpan> out;
  out.reserve(imported.size());
  for (const auto& [peer, span] : imported)
    if (!span.is_empty()) out.push_back({peer, span});
  return out;
}

// How many times the ops an import brought its calculation must have
// replayed (with what earlier imports' kept trackers hold) for its
// trackers to be kept for the next import.
constexpr std::size_t kKeptTrackersOverImport = 4;

class ChangesImport {
 public:
  // With `hold_earlier_parked`, the changes earlier imports parked that
  // this one would make applicable are held back instead (`held_back`).
  ChangesImport(VeskDocInner& doc, InternalString origin, bool hold_earlier_parked = false)
      : doc_(doc), origin_(std::move(origin)), hold_earlier_parked_(hold_earlier_parked) {}

  VeskResult<ImportStatus> run(const ParsedHeader& header) {
    return in_round([&](OpLog& log) { return run_locked(log, header); });
  }
  // Changes earlier imports parked, decoded into the log's arena and held
  // back since.
  VeskResult<ImportStatus> run_held(std::vector<Change> batch) {
    return in_round([&](OpLog& log) {
      checkpoint_ = doc_.arena.checkpoint_for_rollback();
      return run_changes(log, std::move(batch));
    });
  }
  // Drops a held-back change its own import refused.
  void drop_held(const Change& change) {
    auto log = doc_.oplog.lock();
    (*log)->drop_held_back(change);
  }

  // The import was refused and undone after it had applied changes that
  // earlier imports parked: a refusal of theirs must not shut out the
  // history they waited for.
  bool retry_holding_earlier_parked() const { return retry_holding_earlier_parked_; }
  // What a successful run held back, in the order it was made ready.
  std::vector<Change>& held_back() { return held_back_; }

  VeskResult<ImportStatus> run_locked(OpLog& log, const ParsedHeader& header) {
    {
      auto st = doc_.state.lock();
      if ((*st)->is_in_txn()) return std::unexpected(VeskError::ImportWhenInTxn());
    }
    if (auto e = log.change_store().corrupt_block_error(); !e) return std::unexpected(e.error());
    checkpoint_ = doc_.arena.checkpoint_for_rollback();
    auto trim = [&log](std::vector<Change>& batch, SharedArena& arena) {
      return log.check_and_trim_known_part_in_arena(batch, arena);
    };
    // Nothing is changed before the changes are decoded: an allocation
    // that fails there refuses the input alone.
    VeskResult<std::vector<Change>> changes;
    try {
      changes = decode_oplog_changes(log, header, trim);
    } catch (const std::bad_alloc&) {
      changes = std::unexpected(VeskError::DecodeError("decode: out of memory"));
    }
    if (!changes) return refuse(log, changes.error());
    return run_changes(log, std::move(*changes));
  }

  // From the trimming on, for changes already decoded into the log's arena.
  VeskResult<ImportStatus> run_changes(OpLog& log, std::vector<Change> batch) {
    if (auto r = log.check_and_trim_known_part_in_arena(batch, log.arena()); !r)
      return refuse(log, r.error());
    const bool detached = doc_.detached.load(std::memory_order_acquire);
    auto preflight = log.preflight_import_changes(batch, detached);
    if (!preflight) return refuse(log, preflight.error());
    if (preflight->deps_before_shallow_root && (detached || !preflight->any_applicable))
      return refuse(log, VeskError::ImportUpdatesThatDependsOnOutdatedVersion());
    if (detached) return detached_branch(log, std::move(batch), preflight->needs_rollback);
    if (!preflight->any_applicable) return parking_branch(log, std::move(batch));
    return full_branch(log, std::move(batch), preflight->needs_rollback);
  }

  void set_checkpoint(ArenaCheckpoint c) { checkpoint_ = c; }

 private:
  template <class F>
  VeskResult<ImportStatus> in_round(F&& f) {
    auto log_guard = doc_.oplog.lock();
    OpLog& log = **log_guard;
    log.begin_parking_round(hold_earlier_parked_);
    auto r = f(log);
    retry_holding_earlier_parked_ = !r && rolled_back_ && !hold_earlier_parked_ && log.woke_earlier_parked();
    if (r) held_back_ = log.take_held_back();
    log.end_parking_round(rolled_back_);
    return r;
  }

  VeskResult<ImportStatus> refuse(OpLog& log, VeskError e) {
    auto st = doc_.state.lock();
    log.rollback_arena(checkpoint_);
    return std::unexpected(std::move(e));
  }
  VeskResult<ImportStatus> undo(OpLog& log, bool owned, VeskError e) {
    if (owned) {
      auto st = doc_.state.lock();
      roll_back(log);
    }
    return std::unexpected(std::move(e));
  }
  void roll_back(OpLog& log) {
    log.rollback_import();
    rolled_back_ = true;
  }

  VeskResult<ImportStatus> parking_branch(OpLog& log, std::vector<Change> batch) {
    // Every change of the batch waits: refused before any is parked, as
    // this road has no scope to undo parking.
    if (auto room = log.check_room_to_park(batch); !room) return refuse(log, room.error());
    // Readers of the roots these changes touch find them once they wait.
    auto roots = pending_root_containers_to_materialize(log, batch);
    if (!roots) return refuse(log, roots.error());
    auto applied = apply_decoded_changes_to_oplog(log, std::move(batch));
    if (!applied) {
      if (!log.import_rollback()) return refuse(log, applied.error());
      return std::unexpected(applied.error());
    }
    if (applied->depends_on_outdated)
      return std::unexpected(VeskError::ImportUpdatesThatDependsOnOutdatedVersion());
    if (!roots->empty()) {
      auto st = doc_.state.lock();
      for (const ContainerID& id : *roots) {
        if (auto r = (*st)->store().ensure_container(id); !r)
          vesk_common::panic("InternalError: an empty root state cannot be made: " + r.error().message());
      }
    }
    return status_of(*applied);
  }

  // A batch of scalar writes into root maps the state does not hold yet.
  std::optional<IsolatedScalarRootBatch> isolated_batch(OpLog& log, const std::vector<Change>& batch) {
    auto isolated = isolated_scalar_root_batch(log, batch);
    if (!isolated) return isolated;
    auto st = doc_.state.lock();
    for (const InternalString& name : isolated->roots) {
      if ((*st)->store().inner().contains_id(ContainerID::new_root(name.as_str(), vesk_common::ContainerType::Map)))
        return std::nullopt;
    }
    return isolated;
  }

  // Nothing but the batch reached the log: the old version merged with the
  // batch's, each batch peer exactly at its end.
  static bool only_batch_applied(const OpLog& log, const VersionVector& old_vv, const IsolatedScalarRootBatch& b) {
    VersionVector expected = old_vv;
    for (const auto& [peer, end] : b.vv) {
      if (log.vv().get(peer).value_or(0) != end) return false;
      if (expected.get(peer).value_or(0) < end) expected.insert(peer, end);
    }
    return log.vv() == expected;
  }

  VeskResult<ImportStatus> detached_branch(OpLog& log, std::vector<Change> batch,
                                           bool needs_rollback) {
    // The state stays behind, so nothing here would meet an op whose
    // positions reach past its version's content; taken in, it would stop
    // every later move back to the latest version and every snapshot. So
    // the containers the new changes touch are replayed whole, each op on
    // its own version's content, as a fresh replica would take them.
    bool owned = false;
    if (!log.import_rollback()) {
      log.begin_import_rollback_with_arena(checkpoint_);
      owned = true;
    }
    auto applied = apply_decoded_changes_to_oplog(log, std::move(batch));
    if (!applied) return undo(log, owned, applied.error());
    if (owned && needs_rollback)
      if (auto r = log.validate_op_refs_in_import_scope(); !r) return undo(log, owned, r.error());
    if (const std::vector<IdSpan> added = added_spans(applied->imported); !added.empty()) {
      auto touched = log.change_store().containers_in_spans(added);
      if (!touched) return undo(log, owned, touched.error());
      const ContainerFilter only = [&](ContainerIdx c) { return touched->contains(c); };
      auto replayed = DiffCalculator::history_diffs(log)(log.vv(), log.frontiers(), only);
      if (!replayed) return undo(log, owned, replayed.error());
    }
    if (owned) log.commit_import_rollback();
    if (applied->depends_on_outdated)
      return std::unexpected(VeskError::ImportUpdatesThatDependsOnOutdatedVersion());
    return status_of(*applied);
  }

  VeskResult<ImportStatus> full_branch(OpLog& log, std::vector<Change> batch, bool needs_rollback) {
    // Shared with the rollback record; a copy shares the log's entries
    // until the log writes its own.
    const auto old_vv_ptr = std::make_shared<const VersionVector>(log.vv());
    const VersionVector& old_vv = *old_vv_ptr;
    const Frontiers old_frontiers = log.frontiers();
    std::optional<IsolatedScalarRootBatch> isolated = isolated_batch(log, batch);
    bool owned = false;
    if (!log.import_rollback() &&
        (needs_rollback || log.change_store().may_have_unparsed_bodies())) {
      log.begin_import_rollback_with_version(checkpoint_, old_vv_ptr);
      owned = true;
    }
    auto applied = apply_decoded_changes_to_oplog(log, std::move(batch));
    if (!applied) return undo(log, owned, applied.error());
    const std::vector<IdSpan> added = added_spans(applied->imported);
    if (!added.empty()) {
      if (owned)
        if (auto r = log.validate_op_refs_in_import_scope(); !r) return undo(log, owned, r.error());
      if (isolated && !only_batch_applied(log, old_vv, *isolated)) isolated.reset();
      // Changes concurrent with much of the history replay all of it from
      // where they part; imported one message at a time, each replay would
      // place the same ops again among the same neighbours. When the last
      // import left the history as it is now (the same version, and no
      // change gone since, which could let another take its ids), its
      // trackers go on.
      std::unique_ptr<DiffCalculator> last = std::move(doc_.last_import_calc);
      std::optional<DiffCalculator> calc;
      if (last && !isolated && doc_.last_import_vv == old_vv && doc_.last_import_epoch == log.history_epoch())
        calc.emplace(DiffCalculator::continuing(std::move(*last)));
      else
        calc.emplace(DiffCalculatorRetainMode::Once);
      last.reset();
      VeskResult<DiffCalcResult> diff = std::unexpected(VeskError::NotFoundError(""));
      if (isolated) {
        // The roots it writes are new to the state and to the older
        // history, so their diff from the empty version is the whole diff.
        auto to = log.dag().try_vv_to_frontiers(isolated->vv);
        if (!to) return undo(log, owned, to.error());
        diff = calc->try_calc_diff_internal(log, VersionVector(), Frontiers(), isolated->vv, *to);
        if (diff) diff->mode = DiffMode::Import;
      } else {
        diff = calc->try_calc_diff_internal(log, old_vv, old_frontiers, log.vv(), log.frontiers(), nullptr,
                                            &added);
      }
      if (diff) {
        if (auto e = log.change_store().corrupt_block_error(); !e)
          diff = std::unexpected(e.error());
      }
      if (!diff) return undo(log, owned, diff.error());
      auto st_guard = doc_.state.lock();
      DocState& st = **st_guard;
      if (st.needs_checkout_diff(diff->diffs)) {
        calc.emplace(DiffCalculatorRetainMode::Persist);
        diff = calc->try_calc_diff_internal(log, old_vv, old_frontiers, log.vv(), log.frontiers(), nullptr,
                                            &added);
        if (!diff) {
          if (owned) roll_back(log);
          return std::unexpected(diff.error());
        }
      }
      if (auto checked = check_source_trackers(st, *calc, log, old_vv); !checked) {
        if (owned) roll_back(log);
        return std::unexpected(checked.error());
      }
      const Frontiers from = st.frontiers();
      const DiffMode mode = diff->mode;
      auto r = st.apply_diff(InternalDocDiff::owned(origin_, EventTrigger::Import, log.frontiers(),
                                                    std::move(diff->diffs)),
                             mode);
      if (!r) {
        if (!owned)
          vesk_common::panic("state apply returned Err for import without rollback guard: " +
                             r.error().message());
        roll_back(log);
        return std::unexpected(r.error());
      }
      materialize_touched_roots(st.store(), *calc, doc_.arena);
      record_batch(doc_, st, origin_, EventTrigger::Import, from, log.frontiers());
      // Kept only while rebuilding them would cost several times what the
      // import brought (small messages concurrent with much of the
      // history), so that a large merge does not hold its trackers after.
      std::size_t brought = 0;
      for (const IdSpan& span : added) brought += span.counter.len();
      if (calc->retain_mode() == DiffCalculatorRetainMode::Once && !isolated &&
          calc->ops_held() > kKeptTrackersOverImport * brought) {
        doc_.last_import_calc = std::make_unique<DiffCalculator>(std::move(*calc));
        doc_.last_import_vv = log.vv();
        doc_.last_import_epoch = log.history_epoch();
      }
    }
    if (owned) log.commit_import_rollback();
    if (applied->depends_on_outdated)
      return std::unexpected(VeskError::ImportUpdatesThatDependsOnOutdatedVersion());
    return status_of(*applied);
  }

  VeskDocInner& doc_;
  InternalString origin_;
  ArenaCheckpoint checkpoint_;
  bool hold_earlier_parked_ = false;
  bool rolled_back_ = false;
  bool retry_holding_earlier_parked_ = false;
  std::vector<Change> held_back_;
};

// Widens `into` by `more`, peer by peer.
void widen(VersionRange& into, const VersionRange& more) {
  for (const auto& [peer, span] : more) {
    auto [it, fresh] = into.try_emplace(peer, span);
    if (fresh) continue;
    it->second.first = std::min(it->second.first, span.first);
    it->second.second = std::max(it->second.second, span.second);
  }
}

// A snapshot body with a shallow root section; a body that does not split
// is not one (its import refuses it).
bool is_shallow_snapshot_body(ByteView body) {
  auto sections = split_snapshot_body(support::SharedBytes::copy_of(body));
  return sections && !sections->shallow_root_state_bytes.empty();
}

}  // namespace

VeskResult<ImportStatus> import_changes(VeskDocInner& doc, const ParsedHeader& header,
                                        InternalString origin) {
  ChangesImport first(doc, origin);
  auto r = first.run(header);
  if (r || !first.retry_holding_earlier_parked()) return r;
  // The order in which each parked change comes after its history: these
  // changes alone first, then the parked changes they make ready, and what
  // those make ready after them. Ready changes depend on none of their
  // own, so they go in together; a group refused is split until the
  // refused change stands alone, and is refused as it would have been
  // after its history. The changes waiting for it stay parked.
  ChangesImport alone(doc, origin, true);
  auto status = alone.run(header);
  if (!status) return status;
  std::deque<std::vector<Change>> ready;
  if (!alone.held_back().empty()) ready.push_back(std::move(alone.held_back()));
  while (!ready.empty()) {
    std::vector<Change> group = std::move(ready.front());
    ready.pop_front();
    ChangesImport one(doc, origin, true);
    auto taken = one.run_held(group);
    if (taken) {
      widen(status->success, taken->success);
      if (!one.held_back().empty()) ready.push_back(std::move(one.held_back()));
      continue;
    }
    if (group.size() == 1) {
      one.drop_held(group.front());
      continue;
    }
    const auto half = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
    ready.push_front(std::vector<Change>(std::make_move_iterator(half), std::make_move_iterator(group.end())));
    group.erase(half, group.end());
    ready.push_front(std::move(group));
  }
  return status;
}

// The pending changes a snapshot start-up took out, imported again on top
// of the snapshot; the op log is locked by the caller.
VeskResult<ImportStatus> import_replayed_changes(VeskDocInner& doc, OpLog& log,
                                                 std::vector<Change> changes,
                                                 InternalString origin) {
  ChangesImport imp(doc, std::move(origin));
  imp.set_checkpoint(doc.arena.checkpoint_for_rollback());
  return imp.run_changes(log, std::move(changes));
}

VeskResult<ImportStatus> VeskDoc::import_with_history_mode(std::span<const std::uint8_t> blob,
                                                           InternalString origin,
                                                           std::uint8_t history_mode) {
  if (inner_->txn.held_by_calling_thread()) return std::unexpected(VeskError::ImportWhenInTxn());
  return with_barrier([&] { return _import_with(blob, origin, history_mode); });
}

VeskResult<ImportStatus> VeskDoc::_import_with(std::span<const std::uint8_t> blob,
                                               InternalString origin, std::uint8_t history_mode) {
  auto r = import_without_emitting(blob, std::move(origin), history_mode);
  emit_events();
  return r;
}

VeskResult<ImportStatus> VeskDoc::import_without_emitting(std::span<const std::uint8_t> blob,
                                                          InternalString origin,
                                                          std::uint8_t history_mode) {
  auto header = parse_header_and_body(blob);
  if (!header) return std::unexpected(header.error());
  const vesk_common::DecodeBudget budget(blob.size());
  const auto fresh = [&] {
    auto log = inner_->oplog.lock();
    if (inner_->detached.load(std::memory_order_acquire) || !(*log)->vv().empty()) return false;
    auto st = inner_->state.lock();
    return (*st)->can_import_snapshot();
  };
  switch (header->mode) {
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot: {
      // Neither older body is decoded; the refusal changes nothing.
      auto log = inner_->oplog.lock();
      if (auto r = check_not_in_txn(); !r) return std::unexpected(r.error());
      return std::unexpected(VeskError::ImportUnsupportedEncodingMode());
    }
    case EncodeMode::FastSnapshot:
      if (fresh()) {
        // A shallow snapshot has no history to compute its root from.
        if (is_shallow_snapshot_body(header->body))
          return init_snapshot_preserving_pending(support::SharedBytes::copy_of(header->body),
                                                  std::move(origin), history_mode);
        // A whole history from outside is taken as its changes: the state
        // stored beside them is a claim no cheap check holds against them,
        // and the state computed from them is what every replica reaches.
        // The snapshot must still load as a document of its own (every
        // block parsed, every stored state read within its bounds), so
        // that what a node takes in would also start from its file.
        VeskDoc probe;
        auto loaded = probe.with_barrier([&] {
          return probe.init_snapshot_preserving_pending(support::SharedBytes::copy_of(header->body),
                                                        InternalString(), history_mode);
        });
        if (!loaded) return std::unexpected(loaded.error());
      }
      return import_changes(*inner_, *header, std::move(origin));
    case EncodeMode::FastUpdates:
      return import_changes(*inner_, *header, std::move(origin));
    case EncodeMode::Auto:
      break;
  }
  vesk_common::panic("import: a blob mode the header parser refuses");
}

}  // namespace vesk_internal
