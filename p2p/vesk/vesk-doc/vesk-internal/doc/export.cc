// Exporting: the whole-document snapshot, updates from a version vector or
// for id spans, and the snapshot of the document at a version. Exports add
// nothing to the history; those that move the state to another version
// move it back and drop the events recorded meanwhile.
#include <fmt/format.h>

#include <limits>
#include <set>

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/events.h"
#include "vesk-internal/doc/shallow_snapshot.h"

namespace vesk_internal {

namespace {

// T stands only in the return type, so it cannot be deduced from the argument and callers name it.
template <class T>
EncodeResult<T> encode_error(const VeskError& e) {
  return std::unexpected(VeskEncodeError::from(e));
}

// Takes the op log's lock for its own scope, so export_inner calls it outside the scopes in which
// the encoders hold that lock.
EncodeResult<void> corrupt_block(VeskDocInner& d) {
  auto log = d.oplog.lock();
  if (auto e = (*log)->change_store().corrupt_block_error(); !e)
    return std::unexpected(VeskEncodeError::from(e.error()));
  return {};
}

// Encodes the whole history together with the state at its latest version. A detached document's
// state may stand earlier: with history up to op 9 and the state at op 4, the op log bytes reach
// op 9, so the state is moved to 9, encoded and moved back to 4.
EncodeResult<std::vector<std::uint8_t>> export_fast_snapshot(VeskDoc& doc) {
  VeskDocInner& d = *doc.inner();
  // The queue has to be empty on entry, because the drop after the move back clears it whole and
  // would lose events recorded before the export.
  if (!doc.drop_pending_events().empty())
    vesk_common::panic("assertion failed: doc.drop_pending_events().is_empty()");
  const Frontiers state_frontiers = doc.state_frontiers();
  const bool detached = doc.is_detached();
  Snapshot snap;
  {
    auto log_guard = d.oplog.lock();
    auto st_guard = d.state.lock();
    if (d.shallow_root) {
      // The root is copied while the log is locked; both guards are then given up, since the
      // shallow export works on the document itself.
      const Frontiers root = (*log_guard)->dag().shallow_start_frontiers();
      st_guard.release();
      log_guard.release();
      auto s = export_shallow_snapshot_inner(doc, root);
      if (!s) return std::unexpected(s.error());
      snap = std::move(s->first);
    } else {
      if ((*st_guard)->is_in_txn()) vesk_common::panic("assertion failed: !state.is_in_txn()");
      OpLog& log = **log_guard;
      // Encoded before any checkout: these bytes depend on the log's own version, not on where the
      // state stands.
      auto oplog_bytes = log.change_store().encode_all(log.vv(), log.frontiers());
      if (!oplog_bytes) return encode_error<std::vector<std::uint8_t>>(oplog_bytes.error());
      snap.oplog_bytes = std::move(*oplog_bytes);
      if (detached) {
        // A copy, as the log may not be read through its guard once that is released for the
        // checkout.
        const Frontiers latest = log.frontiers();
        st_guard.release();
        log_guard.release();
        if (auto r = doc._checkout_without_emitting(latest, false, true); !r)
          return encode_error<std::vector<std::uint8_t>>(r.error());
      } else {
        st_guard.release();
        log_guard.release();
      }
      {
        // Both branches above have released the guards, so the state is locked afresh, and only
        // for the encoding, which leaves it free for the move back.
        auto st = d.state.lock();
        auto state_bytes = (*st)->store().encode();
        if (!state_bytes) return encode_error<std::vector<std::uint8_t>>(state_bytes.error());
        snap.state_bytes = std::move(*state_bytes);
      }
      // Returns to the version noted on entry. A failure panics instead of leaving the document at
      // a version its caller never chose.
      if (detached) {
        if (auto r = doc._checkout_without_emitting(state_frontiers, false, true); !r)
          vesk_common::panic("export: the state's own version cannot be checked out again");
        // The two moves cancel out, so what they recorded must not reach subscribers.
        doc.drop_pending_events();
      }
    }
  }
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Missing state bytes still take one byte, the `E` that stands for a state to be computed; that
  // differs from a present but empty section, whose length is 0.
  const std::size_t state_len = snap.state_bytes ? snap.state_bytes->size() : 1;
  if (snap.oplog_bytes.size() > kMax || state_len > kMax ||
      snap.shallow_root_state_bytes.size() > kMax)
    return std::unexpected(VeskEncodeError::internal("snapshot length overflow"));
  std::vector<std::uint8_t> out;
  out.reserve(snap.oplog_bytes.size() + state_len + snap.shallow_root_state_bytes.size() +
              kBlobHeaderLen + 12);
  write_blob_header(EncodeMode::FastSnapshot, out);
  encode_snapshot_sections(snap, out);
  seal_blob(out);
  return out;
}

// The state to export at `vv`: every live container, and every stored one
// created within `vv`.
EncodeResult<KvWrapper> prepare_snapshot_container_state(DocState& st, const VersionVector& vv) {
  auto alive = alive_container_keys(st);
  if (!alive) return std::unexpected(std::move(alive).error());
  std::set<std::vector<std::uint8_t>> keys = std::move(*alive);
  // Flushed before the copy is taken, so that the copy has the containers' current contents. The
  // pruning below is then done on the copy and not on the document's own store.
  if (auto r = st.store().inner().flush(); !r) return encode_error<KvWrapper>(r.error());
  KvWrapper copy = st.store().inner().kv().clone();
  auto stored = copy.keys();
  if (!stored) return encode_error<KvWrapper>(stored.error());
  for (const auto& key : *stored) {
    if (keys.contains(key)) continue;
    auto id = ContainerID::try_from_bytes(key);
    if (!id) return encode_error<KvWrapper>(id.error());
    // A root's id names no creating op, so it cannot be compared with `vv`; a root is kept only
    // through the live set.
    if (id->is_root()) continue;
    // A version vector holds the end of each peer's counters, exclusive. With 5 for peer 7, the
    // container made by op 4 is kept and the one made by op 5 is left out; a peer not in `vv`
    // counts as 0, so none of its containers pass.
    if (id->counter() >= 0 && id->counter() < vv.get(id->peer()).value_or(0)) {
      if (id->container_type().kind() == vesk_common::ContainerType::Kind::Unknown)
        return std::unexpected(VeskEncodeError::UnknownContainer());
      keys.insert(key);
    }
  }
  if (auto r = copy.retain_keys(keys); !r) return encode_error<KvWrapper>(r.error());
  return copy;
}

// Moves the state to `version`, writes the history and state up to there, and moves back. It
// appends only the sections to `out`; the caller passes the blob's mode to encode_with_capacity.
EncodeResult<void> encode_snapshot_at(VeskDoc& doc, const Frontiers& version,
                                      std::vector<std::uint8_t>& out) {
  VeskDocInner& d = *doc.inner();
  const bool was_detached = doc.is_detached();
  const Frontiers state_frontiers = doc.state_frontiers();
  if (auto r = doc._checkout_without_emitting(version, true, false); !r)
    return std::unexpected(VeskEncodeError::from(r.error()));
  EncodeResult<void> result;
  {
    auto log_guard = d.oplog.lock();
    auto st_guard = d.state.lock();
    OpLog& log = **log_guard;
    DocState& st = **st_guard;
    // The lambda lets each failure return early while control still reaches the restoring steps
    // below.
    result = [&]() -> EncodeResult<void> {
      if (d.shallow_root)
        return std::unexpected(
            VeskEncodeError::from(VeskError::NotImplemented("fork_at on shallow docs")));
      if (st.is_in_txn())
        return std::unexpected(VeskEncodeError::internal(
            "encode_snapshot_at: state is unexpectedly still in a transaction"));
      const auto not_found = [&] {
        return VeskEncodeError::FrontiersNotFound(
            fmt::format("frontiers: {} when export in SnapshotAt mode", version));
      };
      auto oplog_bytes = log.fork_changes_up_to(version);
      if (!oplog_bytes) return std::unexpected(VeskEncodeError::from(oplog_bytes.error()));
      // Two layers: the outer one carries an error, the inner one is empty when the version is not
      // found. The version vector below is unpacked the same way.
      if (!*oplog_bytes) return std::unexpected(not_found());
      auto vv = log.dag().try_frontiers_to_vv(version);
      if (!vv) return std::unexpected(VeskEncodeError::from(vv.error()));
      if (!*vv) return std::unexpected(not_found());
      auto store = prepare_snapshot_container_state(st, **vv);
      if (!store) return std::unexpected(store.error());
      auto state_bytes = store->export_all();
      if (!state_bytes) return std::unexpected(VeskEncodeError::from(state_bytes.error()));
      encode_snapshot_sections(Snapshot{.oplog_bytes = std::move(**oplog_bytes),
                                        .state_bytes = std::move(*state_bytes),
                                        .shallow_root_state_bytes = {}},
                               out);
      return {};
    }();
  }
  // The block above has ended, so its locks are released before the state is moved again.
  auto back = doc._checkout_without_emitting(state_frontiers, false, false);
  // Stored after the move, so that the document ends attached or detached as it began, whatever
  // the checkouts did to the flag.
  d.detached.store(was_detached, std::memory_order_release);
  doc.drop_pending_events();
  // The export's own error comes before one from moving back.
  if (!result) return result;
  if (!back) return std::unexpected(VeskEncodeError::from(back.error()));
  return {};
}

// Run before the encoders for every mode that names a target version, so an unreachable one is
// refused before the state is moved.
EncodeResult<void> check_target_version_reachable(VeskDocInner& d, const Frontiers& f) {
  auto log = d.oplog.lock();
  if ((*log)->dag().can_export_shallow_snapshot_on(f)) return {};
  return std::unexpected(VeskEncodeError::FrontiersNotFound(fmt::format("{}", f)));
}

}  // namespace

EncodeResult<std::vector<std::uint8_t>> VeskDoc::export_(const ExportMode& mode) {
  return export_inner(mode, true);
}

EncodeResult<std::vector<std::uint8_t>> VeskDoc::export_inner(const ExportMode& mode,
                                                              bool history_check) {
  return with_barrier([&]() -> EncodeResult<std::vector<std::uint8_t>> {
    VeskDocInner& d = *inner_;
    // With `history_check` false, this look and the one after encoding are both skipped.
    if (history_check)
      if (auto r = corrupt_block(d); !r) return std::unexpected(r.error());
    auto blob = std::visit(
        [&]<class M>(const M& m) -> EncodeResult<std::vector<std::uint8_t>> {
          if constexpr (std::is_same_v<M, ExportMode::Snapshot>) {
            return export_fast_snapshot(*this);
          } else if constexpr (std::is_same_v<M, ExportMode::Updates>) {
            return encode_with_capacity(
                EncodeMode::FastUpdates, kBlobHeaderLen,
                [&](std::vector<std::uint8_t>& out) -> EncodeResult<void> {
                  auto log = d.oplog.lock();
                  // Kept in a local because the export receives a pointer into it, or null when
                  // there is no list.
                  const std::optional<std::vector<PeerID>> behind = (*log)->peers_behind(m.from);
                  auto r = (*log)->change_store().export_blocks_from(
                      m.from, (*log)->dag().shallow_start_vv().to_vv(), (*log)->vv(), out,
                      behind ? &*behind : nullptr);
                  if (!r) return std::unexpected(VeskEncodeError::from(r.error()));
                  return {};
                });
          } else if constexpr (std::is_same_v<M, ExportMode::UpdatesInRange>) {
            // Locked outside the callback, which reads through this guard, so the lock lasts for
            // the whole encoding.
            auto log = d.oplog.lock();
            return encode_with_capacity(
                EncodeMode::FastUpdates, kBlobHeaderLen,
                [&](std::vector<std::uint8_t>& out) -> EncodeResult<void> {
                  auto r = (*log)->change_store().export_blocks_in_range(m.spans, out);
                  if (!r) return std::unexpected(VeskEncodeError::from(r.error()));
                  return {};
                });
          } else {
            Frontiers target;
            if constexpr (std::is_same_v<M, ExportMode::StateOnly>) {
              // Without frontiers the target is the op log's latest version, which for a detached
              // document can be later than its state.
              target = m.frontiers ? *m.frontiers : oplog_frontiers();
            } else if constexpr (std::is_same_v<M, ExportMode::ShallowSnapshot>) {
              target = m.frontiers;
            } else {
              target = m.version;
            }
            if (auto r = check_target_version_reachable(d, target); !r)
              return std::unexpected(r.error());
            return encode_with_capacity(
                EncodeMode::FastSnapshot, kBlobHeaderLen,
                [&](std::vector<std::uint8_t>& out) -> EncodeResult<void> {
                  if constexpr (std::is_same_v<M, ExportMode::SnapshotAt>) {
                    return encode_snapshot_at(*this, target, out);
                  } else if constexpr (std::is_same_v<M, ExportMode::StateOnly>) {
                    auto r = export_state_only_snapshot(*this, target, out);
                    if (!r) return std::unexpected(r.error());
                    return {};
                  } else {
                    auto r = export_shallow_snapshot(*this, target, out);
                    if (!r) return std::unexpected(r.error());
                    return {};
                  }
                });
          }
        },
        mode.v);
    if (!blob) return blob;
    // Looks again because encoding may have come upon a corrupt block; the finished blob is then
    // withheld and the error returned.
    if (history_check)
      if (auto r = corrupt_block(d); !r) return std::unexpected(r.error());
    return blob;
  });
}

}  // namespace vesk_internal
