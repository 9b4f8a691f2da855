/*
 * Builds snapshots whose history is cut at a start version: the op log from there on, the
 * container states at the start, and if needed an overlay of the states that differ later. An
 * export first picks the start and cuts the history under the op log lock, then obtains the root
 * states from the cached root, from a replay or by checking the live document out. A checkout
 * moves the document, so its version and attachment are noted beforehand and put back afterwards.
 * Both sets of states go through redaction before the snapshot is assembled.
 */
#include "vesk-internal/doc/shallow_snapshot.h"

#include <fmt/format.h>

#include <set>

#include "vesk-internal/doc/shallow_root.h"
#include "vesk-internal/doc/style_redaction.h"
#include "vesk-internal/history/container_history_cache.h"
#include "support/log.h"

namespace vesk_internal {

namespace {

using KeySet = std::set<std::vector<std::uint8_t>>;

constexpr std::string_view kLogTarget = "vesk_internal::doc::shallow";

VeskEncodeError from(const VeskError& e) {
  return VeskEncodeError::from(e);
}

// Steps the version back over the start ops themselves, so that they are part of the exported
// history. With start 5@A and start_vv {A: 6, B: 3} the result is {A: 5, B: 3}.
VersionVector exclusive_start(const VersionVector& start_vv, const Frontiers& start) {
  VersionVector out = start_vv;
  for (ID id : start.sorted_ids()) out.insert(id.peer, id.counter);
  return out;
}

// A peer missing from the older version counts from 0, and a peer that is not ahead adds nothing,
// so the unsigned sum cannot wrap. For latest {A: 10, B: 4} and from {A: 7, C: 2} the result is 3
// + 4 = 7.
std::uint64_t ops_after(const VersionVector& latest, const VersionVector& from) {
  std::uint64_t n = 0;
  for (const auto& [peer, counter] : latest) {
    const std::int64_t base = std::max<std::int64_t>(0, from.get(peer).value_or(0));
    if (counter > base) n += static_cast<std::uint64_t>(counter - base);
  }
  return n;
}

// Adds the stored containers that the root does not hold: roots, and those
// created after the start.
EncodeResult<void> retain_created_after_root(DocState& st, const VersionVector& start_vv,
                                             KeySet& keys) {
  if (auto r = st.store().inner().load_all(); !r) return std::unexpected(from(r.error()));
  for (const ContainerID& id : st.store().inner().iter_all_container_ids()) {
    // The id of a container that is not a root carries the op that created it, so comparing
    // counters tells its age. With start_vv {A: 6}, a container made by 6@A is added and one made
    // by 5@A is not; one from a peer the start does not know is added too.
    const bool after = id.is_root() || id.counter() < 0 || start_vv.empty() ||
                       !start_vv.get(id.peer()) || id.counter() >= *start_vv.get(id.peer());
    if (after) keys.insert(id.to_bytes());
  }
  return {};
}

// The containers of the latest state that differ from the root.
EncodeResult<std::optional<KvWrapper>> overlay(DocState& st, std::uint64_t after,
                                               const VersionVector& start_vv, const KvWrapper& root,
                                               KeySet keys) {
  // With this few ops no overlay is written, and a reader gets from the root to the latest state
  // through the history section.
  if (after <= kShallowOverlayThreshold) return std::nullopt;
  auto alive = st.ensure_all_alive_containers();
  if (!alive) return std::unexpected(from(alive.error()));
  if (auto r = st.store().inner().flush(); !r) return std::unexpected(from(r.error()));
  // The key set was taken by value, so widening it here leaves the caller's set alone; that one
  // still has to describe the root only.
  if (auto r = retain_created_after_root(st, start_vv, keys); !r) return std::unexpected(r.error());
  if (auto r = st.store().inner().flush(); !r) return std::unexpected(from(r.error()));
  // The overlay is cut from a clone of the key-value store, so states still pending in the
  // container store must be flushed before this point. Trimming the clone leaves the live store as
  // it is.
  KvWrapper copy = st.store().inner().kv().clone();
  // A reader decodes the overlay on top of the root section, so an entry equal to the root's would
  // only be written twice.
  if (auto r = copy.remove_same(root); !r) return std::unexpected(from(r.error()));
  if (auto r = copy.retain_keys(keys); !r) return std::unexpected(from(r.error()));
  return copy;
}

EncodeResult<Snapshot> sections(support::SharedBytes oplog_bytes, const Frontiers& start,
                                KvWrapper root, const KeySet& keys, std::optional<KvWrapper> over) {
  if (auto r = root.retain_keys(keys); !r) return std::unexpected(from(r.error()));
  // Redaction has to see both stores before either is exported, because the bytes written below
  // are taken from the stores as it leaves them.
  if (auto r = redact_export_states(root, over ? &*over : nullptr); !r) return std::unexpected(from(r.error()));
  Snapshot s;
  s.oplog_bytes = std::move(oplog_bytes);
  if (over) {
    auto bytes = over->export_all();
    if (!bytes) return std::unexpected(from(bytes.error()));
    s.state_bytes = std::move(*bytes);
  }
  // Goes in after retain_keys, which keeps container keys and would drop this entry. A document
  // loaded without a state section learns its version from it.
  root.insert(InnerStore::kFrontiersKey, support::SharedBytes(start.encode()));
  auto bytes = root.export_all();
  if (!bytes) return std::unexpected(from(bytes.error()));
  s.shallow_root_state_bytes = std::move(*bytes);
  return s;
}

// Puts the document back at the version and attachment it had.
EncodeResult<void> restore(VeskDoc& doc, const Frontiers& state_frontiers, bool was_attached) {
  if (!(doc.state_frontiers() == state_frontiers)) {
    if (auto r = doc._checkout_without_emitting(state_frontiers, false, false); !r)
      return std::unexpected(from(r.error()));
  }
  // The flag is only ever cleared here: a document that was detached on entry is not attached by
  // an export.
  if (was_attached) doc.inner()->detached.store(false, std::memory_order_release);
  return {};
}

// The root store at `start` and the keys of its live containers, by
// checking the document out there.
EncodeResult<std::pair<KvWrapper, KeySet>> root_by_checkout(VeskDoc& doc, const Frontiers& start) {
  if (auto r = doc._checkout_without_emitting(start, false, false); !r)
    return std::unexpected(from(r.error()));
  // Taken only after the checkout has returned. The document is left at the start version, so the
  // caller must move it on and finally call restore; the clone returned below does not follow
  // those moves.
  auto st = doc.inner()->state.lock();
  auto keys = alive_container_keys(**st);
  if (!keys) return std::unexpected(keys.error());
  if (auto r = (*st)->store().inner().flush(); !r) return std::unexpected(from(r.error()));
  return std::pair{(*st)->store().inner().kv().clone(), std::move(*keys)};
}

// The cached root less the stored containers created within the start
// that no root reaches: a root written elsewhere may carry them, and a
// re-export should not pass them on. None when there are none.
EncodeResult<std::optional<PrunedRootState>> prune_cached_root(const support::SharedBytes& cached,
                                                               KvWrapper root,
                                                               const Frontiers& root_frontiers,
                                                               const VersionVector& start_vv) {
  // The section is decoded into a throwaway document, so walking its containers does not touch the
  // live state.
  VeskDoc scratch;
  auto st = scratch.inner()->state.lock();
  DocState& s = **st;
  if (auto r = s.store().inner().decode(cached); !r) return std::unexpected(from(r.error()));
  // These are candidates only. When there are none, the full walk over live containers is skipped;
  // otherwise the walk may still reach some of them, and those are taken off the list before
  // anything is removed.
  auto unreached = s.unreached_stored_containers(start_vv);
  if (!unreached) return std::unexpected(from(unreached.error()));
  if (unreached->empty()) return std::nullopt;
  auto alive = s.ensure_all_alive_containers();
  if (!alive) return std::unexpected(from(alive.error()));
  KeySet reached;
  for (ContainerIdx idx : **alive)
    if (auto id = s.arena().get_container_id(idx)) reached.insert(id->to_bytes());
  std::erase_if(*unreached, [&](const std::vector<std::uint8_t>& k) { return reached.contains(k); });
  if (unreached->empty()) return std::nullopt;
  for (const auto& k : *unreached)
    if (auto r = root.remove(k); !r) return std::unexpected(from(r.error()));
  // Set explicitly, so the new section names its version whether or not the store passed in
  // carried the entry.
  root.insert(InnerStore::kFrontiersKey, support::SharedBytes(root_frontiers.encode()));
  auto bytes = root.export_all();
  if (!bytes) return std::unexpected(from(bytes.error()));
  // The removed keys travel with the bytes, so that an export can take the same containers out of
  // its own copy of the root.
  return PrunedRootState{std::move(*unreached), std::move(*bytes)};
}

// The cached root's pruned form, computed on the first export at the root.
const std::optional<PrunedRootState>& pruned_root(PrunedRootCache& cache,
                                                  const support::SharedBytes& cached,
                                                  const KvWrapper& root,
                                                  const Frontiers& root_frontiers,
                                                  const VersionVector& start_vv) {
  // Exports sharing this cache wait here for the first one. A failed check also uses up the flag:
  // the state stays empty, the warning is logged once, and later exports keep writing the section
  // unchanged.
  std::call_once(cache.once, [&] {
    auto p = prune_cached_root(cached, root.clone(), root_frontiers, start_vv);
    if (p) {
      cache.state = std::move(*p);
    } else {
      QIV_WARN(kLogTarget, "{}: cached shallow root cannot be checked; exporting it verbatim",
               p.error().message());
    }
  });
  return cache.state;
}

// Every key of a root store names a container this version can export.
EncodeResult<void> refuse_unknown_kinds(const KeySet& keys) {
  for (const auto& k : keys) {
    auto id = ContainerID::try_from_bytes(k);
    if (!id) return std::unexpected(from(id.error()));
    if (id->container_type().kind() == vesk_common::ContainerType::Kind::Unknown)
      return std::unexpected(VeskEncodeError::UnknownContainer());
  }
  return {};
}

}  // namespace

// Gives the live containers as encoded ids, the form the store uses for its keys, so the set can
// go straight to retain_keys. A single container of unknown kind fails the whole call.
EncodeResult<std::set<std::vector<std::uint8_t>>> alive_container_keys(DocState& st) {
  auto alive = st.ensure_all_alive_containers();
  if (!alive) return std::unexpected(from(alive.error()));
  KeySet keys;
  for (ContainerIdx idx : **alive) {
    auto id = st.arena().get_container_id(idx);
    if (!id) continue;
    if (id->container_type().kind() == vesk_common::ContainerType::Kind::Unknown)
      return std::unexpected(VeskEncodeError::UnknownContainer());
    keys.insert(id->to_bytes());
  }
  return keys;
}

// Applies the pruning of an export at the root to a section that is not cached. The section comes
// back unchanged when it names no frontiers, when they do not decode, or when the log cannot place
// them. Unlike in pruned_root, a failed check is an error here and not a fallback.
VeskResult<support::SharedBytes> root_section_as_written(const support::SharedBytes& section,
                                                          const OpLog& log) {
  KvWrapper root;
  if (auto r = root.import(section); !r) return std::unexpected(VeskError::DecodeError(r.error()));
  auto named = root.get(InnerStore::kFrontiersKey);
  if (!named) return std::unexpected(named.error());
  if (!*named) return section;
  auto frontiers = Frontiers::decode((*named)->span());
  if (!frontiers) return section;
  auto vv = log.dag().try_frontiers_to_vv(*frontiers);
  if (!vv) return std::unexpected(vv.error());
  if (!*vv) return section;
  auto pruned = prune_cached_root(section, std::move(root), *frontiers, **vv);
  if (!pruned) return std::unexpected(VeskError::DecodeError(pruned.error().message()));
  return *pruned ? (*pruned)->bytes : section;
}

// Looks for one op that can serve as the start. An empty request leaves the start empty, which
// means the whole history, unless the document is already shallow.
EncodeResult<Frontiers> calc_shallow_doc_start(const OpLog& log, const Frontiers& requested,
                                               const Frontiers& upper) {
  Frontiers start;
  if (!requested.empty()) {
    auto head = log.dag().try_latest_single_head_critical_version(requested, upper);
    if (!head) return std::unexpected(from(head.error()));
    if (*head) {
      ID id = **head;
      if (auto change = log.change_store().get_change(id)) {
        if (auto op = change->get_op_with_counter(id.counter)) {
          const auto* list = op->op().content.as_list();
          const bool style_start = list && list->as<StyleStart>();
          // Keeps the increment from overflowing at the largest counter.
          const Counter next =
              id.counter == std::numeric_limits<Counter>::max() ? id.counter : id.counter + 1;
          // A start on a style start op moves to the same peer's next op, if the log has it. When
          // 7@A is a style start and the log's end for A is 9, the start becomes 8@A; with an end
          // of 8 there is no such op and 7@A stays.
          if (style_start && next >= 0 && next < log.vv().get(id.peer).value_or(0))
            id.counter = next;
        }
      }
      start = Frontiers(id);
    }
    // No single op that all later history follows: the whole history stays.
  }
  if (log.dag().shallow_start_frontiers().empty()) return start;
  auto vv = log.dag().try_frontiers_to_vv(start);
  if (!vv) return std::unexpected(from(vv.error()));
  const VersionVector root = log.dag().shallow_start_vv().to_vv();
  // A shallow document has no history before its own root, so a start that lies earlier or cannot
  // be placed is raised to that root. An empty start ends up there as well.
  if (!*vv || (**vv).partial_cmp(root) == std::partial_ordering::less)
    return log.dag().shallow_start_frontiers();
  return start;
}

EncodeResult<std::pair<Snapshot, Frontiers>> export_shallow_snapshot_inner(
    VeskDoc& doc, const Frontiers& requested, const ShallowReplayLimits& limits) {
  VeskDocInner& d = *doc.inner();
  Frontiers start;
  VersionVector start_vv;
  support::SharedBytes oplog_bytes;
  std::uint64_t after = 0;
  Frontiers latest;
  // The trimmed history as an updates blob, when the root is made by
  // replaying it.
  std::optional<std::vector<std::uint8_t>> trimmed;
  {
    // Start, history section, op count and latest version are all taken in this one hold, so they
    // describe the same log. The lock is gone before the checkouts below.
    auto log_guard = d.oplog.lock();
    OpLog& log = **log_guard;
    auto s = calc_shallow_doc_start(log, requested, log.frontiers());
    if (!s) return std::unexpected(s.error());
    start = std::move(*s);
    auto vv = log.dag().try_frontiers_to_vv(start);
    if (!vv) return std::unexpected(from(vv.error()));
    if (!*vv)
      return std::unexpected(VeskEncodeError::FrontiersNotFound(
          fmt::format("export_shallow_snapshot: unreachable frontiers {}", start)));
    start_vv = std::move(**vv);
    const VersionVector excl = exclusive_start(start_vv, start);
    auto bytes = log.change_store().export_from(excl, start, log.vv(), log.frontiers());
    if (!bytes) return std::unexpected(from(bytes.error()));
    oplog_bytes = std::move(*bytes);
    // Counted from the exclusive version, so the start op itself is included in the number
    // compared with the overlay threshold.
    after = ops_after(log.vv(), excl);
    latest = log.frontiers();
    // After a replay the overlay is read from the live state with no checkout in between, so the
    // state must already be at the latest version. If no spans come back, trimmed stays empty and
    // the root is made by checkout.
    if (log.dag().shallow_start_frontiers().empty() && doc.state_frontiers() == latest) {
      auto spans = trimmed_spans_to_replay(log, start_vv, after, limits);
      if (!spans) return std::unexpected(from(spans.error()));
      if (*spans) {
        auto blob = encode_with_capacity(
            EncodeMode::FastUpdates, kBlobHeaderLen,
            [&](std::vector<std::uint8_t>& out) -> EncodeResult<void> {
              auto r = log.change_store().export_blocks_in_range(**spans, out);
              if (!r) return std::unexpected(from(r.error()));
              return {};
            });
        if (!blob) return std::unexpected(blob.error());
        trimmed = std::move(*blob);
      }
    }
  }
  const Frontiers state_frontiers = doc.state_frontiers();
  const bool was_attached = !doc.is_detached();

  // A shallow document exported at its own root keeps the root it has,
  // pruned once of what nothing reaches. The pruning needs a scratch
  // document's state lock, so it runs between two holds of this one.
  std::shared_ptr<PrunedRootCache> pruned;
  {
    auto st = d.state.lock();
    if (d.shallow_root && d.shallow_root->frontiers == start && state_frontiers == latest) {
      pruned = d.shallow_root->pruned;
      // Copies are taken because the lock is released before pruning, and the document's root may
      // be dropped or replaced meanwhile.
      KvWrapper cached_root;
      {
        std::lock_guard lock(d.shallow_root->store->mu);
        cached_root = d.shallow_root->store->store.kv().clone();
      }
      const support::SharedBytes cached = d.shallow_root->bytes;
      st.release();
      pruned_root(*pruned, cached, cached_root, start, start_vv);
    }
  }
  if (pruned) {
    auto st = d.state.lock();
    // Checks that the root is still the one that was pruned. A new root makes its own cache by
    // default, and holding the old pointer keeps its address from being reused. On a mismatch the
    // general path below builds the root instead.
    if (d.shallow_root && d.shallow_root->pruned == pruned) {
      KvWrapper root;
      {
        std::lock_guard lock(d.shallow_root->store->mu);
        root = d.shallow_root->store->store.kv().clone();
      }
      // The remaining keys are parsed as container ids and used to filter the overlay, so the
      // frontiers entry must not be among them.
      if (auto r = root.remove(InnerStore::kFrontiersKey); !r)
        return std::unexpected(from(r.error()));
      support::SharedBytes section = d.shallow_root->bytes;
      if (pruned->state) {
        // The store and the section have to lose the same containers. The overlay leaves out
        // whatever equals an entry of this store, and a reader then looks for it in the section.
        for (const auto& k : pruned->state->removed)
          if (auto r = root.remove(k); !r) return std::unexpected(from(r.error()));
        section = pruned->state->bytes;
      }
      auto root_keys = root.keys();
      if (!root_keys) return std::unexpected(from(root_keys.error()));
      if (after > kShallowOverlayThreshold) {
        if (auto r = refuse_unknown_kinds(*root_keys); !r) return std::unexpected(r.error());
      }
      auto over = overlay(**st, after, start_vv, root, *root_keys);
      if (!over) return std::unexpected(over.error());
      auto redacted = redact_export_states(root, *over ? &**over : nullptr);
      if (!redacted) return std::unexpected(from(redacted.error()));
      Snapshot snap;
      snap.oplog_bytes = std::move(oplog_bytes);
      if (*over) {
        auto bytes = (*over)->export_all();
        if (!bytes) return std::unexpected(from(bytes.error()));
        snap.state_bytes = std::move(*bytes);
      }
      snap.shallow_root_state_bytes = std::move(section);
      // The kept bytes no longer match once redaction has changed the root, so the section is
      // written anew, with the frontiers entry that was taken out above. Otherwise the bytes are
      // reused without encoding the root again.
      if (*redacted) {
        root.insert(InnerStore::kFrontiersKey, support::SharedBytes(start.encode()));
        auto bytes = root.export_all();
        if (!bytes) return std::unexpected(from(bytes.error()));
        snap.shallow_root_state_bytes = std::move(*bytes);
      }
      return std::pair{std::move(snap), start};
    }
  }

  // The work sits in a lambda so that an error ends up here and not with the caller: the document
  // is put back first. Leaving the lambda also releases the state lock before restore may check
  // out again.
  auto built = [&]() -> EncodeResult<Snapshot> {
    auto root = trimmed ? root_by_replay(doc, *trimmed) : root_by_checkout(doc, start);
    if (!root) return std::unexpected(root.error());
    // The checkout left the document at the start, while the overlay needs the latest states. A
    // replay did not move it.
    if (!trimmed) {
      if (auto r = doc._checkout_without_emitting(latest, false, false); !r)
        return std::unexpected(from(r.error()));
    }
    auto st = d.state.lock();
    auto over = overlay(**st, after, start_vv, root->first, root->second);
    if (!over) return std::unexpected(over.error());
    return sections(std::move(oplog_bytes), start, std::move(root->first), root->second,
                    std::move(*over));
  }();
  auto back = restore(doc, state_frontiers, was_attached);
  if (!back) return std::unexpected(back.error());
  doc.drop_pending_events();
  if (!built) return std::unexpected(built.error());
  return std::pair{std::move(*built), start};
}

// Nothing is written to out unless the whole build succeeded. The frontiers returned are the start
// really used, which can differ from the requested ones.
EncodeResult<Frontiers> export_shallow_snapshot(VeskDoc& doc, const Frontiers& requested,
                                                std::vector<std::uint8_t>& out) {
  auto r = export_shallow_snapshot_inner(doc, requested);
  if (!r) return std::unexpected(r.error());
  encode_snapshot_sections(r->first, out);
  return r->second;
}

EncodeResult<Frontiers> export_state_only_snapshot(VeskDoc& doc, const Frontiers& target,
                                                   std::vector<std::uint8_t>& out) {
  VeskDocInner& d = *doc.inner();
  Frontiers start;
  VersionVector start_vv;
  support::SharedBytes oplog_bytes;
  {
    auto log_guard = d.oplog.lock();
    OpLog& log = **log_guard;
    // The target is also the upper bound, so the start is looked for in the history up to the
    // target. For a target such as {3@A, 2@B} it has to be one op that the rest of that history
    // follows.
    auto s = calc_shallow_doc_start(log, target, target);
    if (!s) return std::unexpected(s.error());
    start = std::move(*s);
    const auto unreachable = [](const Frontiers& f) {
      return VeskEncodeError::FrontiersNotFound(
          fmt::format("export_state_only_snapshot: unreachable frontiers {}", f));
    };
    auto vv = log.dag().try_frontiers_to_vv(start);
    if (!vv) return std::unexpected(from(vv.error()));
    if (!*vv) return std::unexpected(unreachable(start));
    start_vv = std::move(**vv);
    // The start may lie before the target, so both versions are needed: the history section runs
    // from one to the other and leaves out anything newer than the target.
    auto target_vv = log.dag().try_frontiers_to_vv(target);
    if (!target_vv) return std::unexpected(from(target_vv.error()));
    if (!*target_vv) return std::unexpected(unreachable(target));
    auto bytes = log.change_store().export_from(exclusive_start(start_vv, start), start,
                                                **target_vv, target);
    if (!bytes) return std::unexpected(from(bytes.error()));
    oplog_bytes = std::move(*bytes);
  }
  const Frontiers state_frontiers = doc.state_frontiers();
  const bool was_attached = !doc.is_detached();
  auto built = [&]() -> EncodeResult<Snapshot> {
    auto root = root_by_checkout(doc, start);
    if (!root) return std::unexpected(root.error());
    if (auto r = doc._checkout_without_emitting(target, false, false); !r)
      return std::unexpected(from(r.error()));
    auto st = d.state.lock();
    auto alive = (*st)->ensure_all_alive_containers();
    if (!alive) return std::unexpected(from(alive.error()));
    // Copied because the containers created after the start belong in the overlay only; sections()
    // trims the root with the original set.
    KeySet keys = root->second;
    if (auto r = retain_created_after_root(**st, start_vv, keys); !r)
      return std::unexpected(r.error());
    if (auto r = (*st)->store().inner().flush(); !r) return std::unexpected(from(r.error()));
    // No threshold applies here: the overlay is written even when few ops, or none, separate the
    // start from the target.
    KvWrapper over = (*st)->store().inner().kv().clone();
    if (auto r = over.remove_same(root->first); !r) return std::unexpected(from(r.error()));
    if (auto r = over.retain_keys(keys); !r) return std::unexpected(from(r.error()));
    return sections(std::move(oplog_bytes), start, std::move(root->first), root->second,
                    std::move(over));
  }();
  auto back = restore(doc, state_frontiers, was_attached);
  // The document ends where it began, so events left from moving it are dropped, also when the
  // build or the way back failed.
  doc.drop_pending_events();
  if (!back) return std::unexpected(back.error());
  if (!built) return std::unexpected(built.error());
  encode_snapshot_sections(*built, out);
  return start;
}

}  // namespace vesk_internal
