// Writing the store out (flush, the byte image, a partial export), loading
// an image back, reading update blocks and snapshot sections for an import,
// returning parsed blocks to bytes on an arena rollback, and the history
// queries of the causal graph and the document facade.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "support/log.h"
#include "vesk-common/panic.h"
#include "vesk-internal/arena/remote_op.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/block/envelope.h"
#include "vesk-internal/store/root_names.h"
#include "vesk-internal/store/store_internal.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;
using vesk_kv_store::Bound;
using namespace store_detail;

namespace {

const std::array<std::uint8_t, 2> kVv{'v', 'v'};
const std::array<std::uint8_t, 2> kFr{'f', 'r'};
const std::array<std::uint8_t, 2> kSv{'s', 'v'};
const std::array<std::uint8_t, 2> kSf{'s', 'f'};

support::SharedBytes owned(std::vector<std::uint8_t> v) {
  return support::SharedBytes(std::move(v));
}

// One key read under the store's lock; a read error counts as corruption.
VeskResult<std::optional<support::SharedBytes>> read_key(const vesk_kv_store::KvStoreHandle& kv,
                                                         std::span<const std::uint8_t> key) {
  std::lock_guard lock(kv->mutex);
  auto r = kv->store->get(key);
  if (!r) return std::unexpected(VeskError::DecodeDataCorruptionError());
  return *r;
}

// What the checks across blocks keep of one block's header; its changes'
// counters, times and dependencies lie in the shared lists from the
// offsets given. A pass over a long history keeps a few long lists, not a
// header of lists per block.
struct CheckedBlock {
  PeerID peer;
  Counter counter;
  std::size_t n_changes;
  std::size_t counters_at;  // n_changes + 1 entries: each change's first counter, then the end
  std::size_t lamports_at;  // n_changes entries
  std::size_t deps_at;      // n_changes + 1 entries of dep_starts: each change's first dependency
};

// Every stored block must lie where the version says the history is: per
// peer, blocks follow one another without gap or overlap from the start
// version (0 for a complete history) up to "vv", each under the key of its
// own peer and first counter, and every dependency names an op the version
// holds or trims. The causal graph and the insertion of later changes rely
// on it; only the blocks' headers are read for it. A block covers at least
// one counter. Every change's Lamport time exceeds those of the ops it
// depends on, so no chain of dependencies comes back to where it began.
//
// The blocks hold no more ops than an update of the same bytes may: one
// full block's and one per byte. Counter ranges bound the op counts; only
// when they do not fit are the op rows of each block counted, before any
// block is parsed. And the frontiers are the heads of the history: the
// last op of each peer with retained history that no dependency names.
VeskResult<void> check_blocks_against(const vesk_kv_store::KvStoreHandle& kv,
                                      const VersionVector& vv, const VersionVector& start,
                                      const Frontiers& frontiers) {
  const auto corrupt = [] { return std::unexpected(VeskError::DecodeDataCorruptionError()); };
  const auto begin_of = [&](PeerID p) { return std::max<Counter>(start.get(p).value_or(0), 0); };
  const auto end_of = [&](PeerID p) { return std::max(vv.get(p).value_or(0), begin_of(p)); };
  std::lock_guard lock(kv->mutex);
  auto iter = kv->store->scan(Bound::unbounded(), Bound::unbounded());
  if (!iter) return corrupt();
  std::size_t peers_seen = 0;
  std::optional<PeerID> peer;
  Counter next = 0;
  std::vector<CheckedBlock> checked;
  std::vector<Counter> counters;
  std::vector<Lamport> lamports;
  std::vector<std::size_t> dep_starts;
  std::vector<ID> deps;
  std::vector<support::SharedBytes> blocks;
  ChangesBlockHeader h;
  HeaderScratch scratch;
  for (;;) {
    auto entry = (*iter)->next();
    if (!entry) return corrupt();
    std::optional<ID> key;
    if (*entry) {
      key = block_key_to_id((*entry)->first);
      if (!key) continue;
    }
    if (peer && (!key || key->peer != *peer)) {
      if (next != end_of(*peer)) return corrupt();
      peer.reset();
    }
    if (!key) break;
    if (!peer) {
      peer = key->peer;
      next = begin_of(key->peer);
      peers_seen += end_of(key->peer) > next;
    }
    // A block of no ops is never written: the flush refuses one.
    if (!decode_header_into((*entry)->second.span(), h, scratch) || h.peer != key->peer ||
        h.counter != key->counter || key->counter != next || h.counters.back() <= next) {
      return corrupt();
    }
    bool beyond = false;
    checked.push_back({h.peer, h.counter, h.n_changes, counters.size(), lamports.size(), dep_starts.size()});
    for (const Frontiers& of_change : h.deps) {
      dep_starts.push_back(deps.size());
      of_change.for_each_id([&](const ID& d) {
        beyond = beyond || d.counter >= end_of(d.peer);
        deps.push_back(d);
      });
    }
    dep_starts.push_back(deps.size());
    if (beyond) return corrupt();
    counters.insert(counters.end(), h.counters.begin(), h.counters.end());
    lamports.insert(lamports.end(), h.lamports.begin(), h.lamports.end());
    next = h.counters.back();
    blocks.push_back((*entry)->second);
  }
  std::uint64_t block_bytes = 0, ranges = 0;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    block_bytes += blocks[i].size();
    ranges += static_cast<std::uint64_t>(counters[checked[i].counters_at + checked[i].n_changes] - checked[i].counter);
  }
  const std::uint64_t max_ops = kMaxOpsBeyondBytes + block_bytes;
  if (ranges > max_ops) {
    std::uint64_t ops = 0;
    for (const support::SharedBytes& block : blocks) {
      auto env = EncodedBlock::deserialize(block.span());
      if (!env) return corrupt();
      auto rows = EncodedOpsIter::open(env->ops);
      if (!rows) return corrupt();
      for (;;) {
        auto row = rows->next();
        if (!row) return corrupt();
        if (!*row) break;
        if (++ops > max_ops)
          return std::unexpected(
              VeskError::DecodeError("decode_snapshot: more ops than the snapshot's bytes can hold"));
      }
    }
  }
  // Blocks in key order: by peer, then by first counter.
  const auto lamport_of = [&](ID id) -> std::optional<Lamport> {
    auto it = std::upper_bound(checked.begin(), checked.end(), id, [](ID x, const CheckedBlock& c) {
      return x.peer < c.peer || (x.peer == c.peer && x.counter < c.counter);
    });
    if (it == checked.begin()) return std::nullopt;
    const CheckedBlock& c = *std::prev(it);
    const auto first = counters.begin() + static_cast<std::ptrdiff_t>(c.counters_at);
    const auto end = first + static_cast<std::ptrdiff_t>(c.n_changes + 1);
    if (c.peer != id.peer || id.counter >= *std::prev(end)) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(first, end, id.counter) - first) - 1;
    return lamports[c.lamports_at + i] + static_cast<Lamport>(id.counter - first[static_cast<std::ptrdiff_t>(i)]);
  };
  for (const CheckedBlock& c : checked) {
    for (std::size_t i = 0; i < c.n_changes; ++i) {
      const Lamport at = lamports[c.lamports_at + i];
      for (std::size_t d = dep_starts[c.deps_at + i]; d < dep_starts[c.deps_at + i + 1]; ++d) {
        // A dependency in the trimmed history has no time here.
        const auto dep = lamport_of(deps[d]);
        if (dep && *dep >= at) return corrupt();
      }
    }
  }
  // Every peer the version has history of holds blocks.
  std::size_t peers_with_history = 0;
  for (const auto& [p, c] : vv) peers_with_history += end_of(p) > begin_of(p);
  if (peers_with_history != peers_seen) return corrupt();
  // Each peer's last op, less those a dependency names.
  std::unordered_set<ID> heads;
  for (const auto& [p, c] : vv) {
    if (end_of(p) > begin_of(p)) heads.insert(ID{p, end_of(p) - 1});
  }
  for (const ID& d : deps) heads.erase(d);
  std::size_t given = 0;
  for (const ID& id : frontiers.ids()) {
    if (!heads.contains(id)) return corrupt();
    ++given;
  }
  if (given != heads.size()) return corrupt();
  return {};
}

// A shallow history starts at one op: the first retained op of its peer,
// so that the causal graph finds a node starting there.
// A start version names no op beyond the history, and a history with one
// always has its start op: without it no version of the history could be
// checked out, so no snapshot of it written.
bool valid_start(const Frontiers& start_frontiers, const VersionVector& start,
                 const VersionVector& vv) {
  for (const auto& [peer, counter] : start) {
    if (counter > vv.get(peer).value_or(0)) return false;
  }
  auto root = start_frontiers.as_single();
  if (!root) return false;
  return root->counter == std::max<Counter>(start.get(root->peer).value_or(0), 0) &&
         root->counter < vv.get(root->peer).value_or(0);
}

}  // namespace

void ChangeStore::flush_and_compact(const VersionVector& vv, const Frontiers& frontiers) const {
  Shared& s = *shared_;
  std::lock_guard kv_lock(s.kv->mutex);
  std::lock_guard inner_lock(s.inner_mu);
  std::lock_guard flushed_lock(s.flushed_mu);
  auto& kv = *s.kv->store;
  for (auto& [key, block] : s.inner.mem_blocks) {
    if (block->flushed) continue;
    const Counter k = s.flushed_vv.get(block->peer).value_or(0);
    if (k >= block->counter_range.second) {
      panic(fmt::format("Peer={} Block Counter Range=({}, {}), counter_start={}", block->peer,
                        block->counter_range.first, block->counter_range.second, k));
    }
    const auto key_bytes_ = block_key(key);
    if (block->counter_range.first < k) {
      auto present = kv.contains_key(key_bytes_);
      if (!present || !*present) panic("assertion failed: store.get(&id_bytes).is_some()");
    }
    s.flushed_vv.insert(block->peer, block->counter_range.second);
    const ChangesBlockBytes bytes = ChangesBlock::to_bytes(block, arena_);
    kv.set(key_bytes_, bytes.bytes());
    if (block.use_count() != 1) block = std::make_shared<ChangesBlock>(*block);
    block->flushed = true;
  }
  if (!s.inner.start_vv || s.inner.start_vv->empty()) {
    if (!(s.flushed_vv == vv)) {
      panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", s.flushed_vv,
                        vv));
    }
  }
  kv.set(kVv, owned(vv.encode()));
  kv.set(kFr, owned(frontiers.encode()));
}

VeskResult<support::SharedBytes> ChangeStore::encode_all(const VersionVector& vv,
                                                         const Frontiers& frontiers) const {
  flush_and_compact(vv, frontiers);
  std::lock_guard lock(shared_->kv->mutex);
  return shared_->kv->store->export_all();
}

VeskResult<support::SharedBytes> ChangeStore::export_from(const VersionVector& start_vv,
                                                          const Frontiers& start_frontiers,
                                                          const VersionVector& latest_vv,
                                                          const Frontiers& latest_frontiers) const {
  QIV_DEBUG(kStoreTarget,
            "export_from start_vv={} start_frontiers={} latest_vv={} latest_frontiers={}", start_vv,
            start_frontiers, latest_vv, latest_frontiers);
  ChangeStore out = new_mem(arena_, shared_->merge_interval);
  for (const auto& [peer, end] : latest_vv) {
    const Counter start = std::max<Counter>(start_vv.get(peer).value_or(0), 0);
    if (end <= start) continue;
    auto slices = iter_blocks_inner({peer, {start, end}}, true);
    if (!slices) return std::unexpected(std::move(slices).error());
    for (const BlockSlice& sl : *slices) {
      const auto& changes = *sl.block->content.changes;
      for (std::size_t i = sl.first; i < sl.end; ++i) {
        const Change& c = changes[i];
        const std::int64_t len = static_cast<std::int64_t>(c.atom_len());
        const std::int64_t lo =
            std::clamp<std::int64_t>(std::int64_t{start} - c.id.counter, 0, len);
        const std::int64_t hi = std::clamp<std::int64_t>(std::int64_t{end} - c.id.counter, 0, len);
        if (lo >= hi) continue;
        out.insert_change_inner(c.slice(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)),
                                false, false, nullptr);
      }
    }
  }
  {
    std::lock_guard kv_lock(out.shared_->kv->mutex);
    out.shared_->kv->store->set(kSv, owned(start_vv.encode()));
    out.shared_->kv->store->set(kSf, owned(start_frontiers.encode()));
    std::lock_guard inner_lock(out.shared_->inner_mu);
    out.shared_->inner.start_frontiers = start_frontiers;
    out.shared_->inner.start_vv = ImVersionVector::from_vv(start_vv);
  }
  out.flush_and_compact(latest_vv, latest_frontiers);
  std::lock_guard kv_lock(out.shared_->kv->mutex);
  return out.shared_->kv->store->export_all();
}

VeskResult<ImportAllResult> ChangeStore::import_all(support::SharedBytes bytes) const {
  QIV_DEBUG(kStoreTarget, "change_store import_all");
  Shared& s = *shared_;
  {
    std::lock_guard kv_lock(s.kv->mutex);
    auto len = s.kv->store->len();
    if (len && *len > 2) panic("kv store should be empty when using decode_all");
    if (auto r = s.kv->store->import_all(std::move(bytes)); !r) {
      return std::unexpected(VeskError::DecodeError(r.error()));
    }
  }
  {
    std::lock_guard lock(s.root_mu);
    s.root_names = RootHistoryNamesState{};
  }
  const auto corrupt = [] { return std::unexpected(VeskError::DecodeDataCorruptionError()); };

  auto vv_bytes = read_key(s.kv, kVv);
  if (!vv_bytes) return std::unexpected(std::move(vv_bytes).error());
  if (!*vv_bytes) return corrupt();
  auto vv = VersionVector::decode((*vv_bytes)->span());
  if (!vv) return corrupt();

  VersionVector start_vv;
  auto sv_bytes = read_key(s.kv, kSv);
  if (!sv_bytes) return std::unexpected(std::move(sv_bytes).error());
  if (*sv_bytes && !(*sv_bytes)->empty()) {
    auto d = VersionVector::decode((*sv_bytes)->span());
    if (!d) return corrupt();
    start_vv = std::move(*d);
  }
  auto fr_bytes = read_key(s.kv, kFr);
  if (!fr_bytes) return std::unexpected(std::move(fr_bytes).error());
  if (!*fr_bytes) return corrupt();
  auto frontiers = Frontiers::decode((*fr_bytes)->span());
  if (!frontiers) return corrupt();
  if (auto r = check_blocks_against(s.kv, *vv, start_vv, *frontiers); !r)
    return std::unexpected(std::move(r).error());
  {
    std::lock_guard inner_lock(s.inner_mu);
    s.inner.may_have_unparsed_bodies = !vv->empty();
  }
  {
    std::lock_guard lock(s.flushed_mu);
    s.flushed_vv = *vv;
  }

  Frontiers start_frontiers;
  auto sf_bytes = read_key(s.kv, kSf);
  if (!sf_bytes) return std::unexpected(std::move(sf_bytes).error());
  if (*sf_bytes && !(*sf_bytes)->empty()) {
    auto d = Frontiers::decode((*sf_bytes)->span());
    if (!d) return corrupt();
    start_frontiers = std::move(*d);
  }
  if (!start_vv.empty() && !valid_start(start_frontiers, start_vv, *vv)) return corrupt();
  // The blocks the frontiers name are parsed now, within the op bound the
  // headers were held to: a history whose last changes do not read is
  // refused here rather than at the first export.
  for (const ID& id : frontiers->ids()) {
    if (!get_change(id)) return corrupt();
  }

  ImportAllResult result{std::move(*vv), std::move(*frontiers), std::nullopt};
  if (!start_vv.empty()) {
    std::lock_guard inner_lock(s.inner_mu);
    s.inner.start_frontiers = start_frontiers;
    s.inner.start_vv = ImVersionVector::from_vv(start_vv);
    result.start.emplace(std::move(start_vv), std::move(start_frontiers));
  }
  return result;
}

bool ChangeStore::contains_encoded_block(PeerID peer, Counter counter,
                                         std::span<const std::uint8_t> bytes) const {
  Shared& s = *shared_;
  std::lock_guard kv_lock(s.kv->mutex);
  std::lock_guard inner_lock(s.inner_mu);
  const auto equal = [&](std::span<const std::uint8_t> held) {
    return std::equal(held.begin(), held.end(), bytes.begin(), bytes.end());
  };
  if (auto it = s.inner.mem_blocks.find(ID{peer, counter}); it != s.inner.mem_blocks.end()) {
    const auto& content = it->second->content;
    return content.bytes && equal(content.bytes->bytes().span());
  }
  auto held = s.kv->store->get(block_key(ID{peer, counter}));
  return held && *held && equal((*held)->span());
}

VeskResult<std::vector<Change>> ChangeStore::decode_update_block(const ChangesBlockBytes& block,
                                                                 const VersionVector& vv) const {
  if (auto r = block.ensure_header(); !r) return std::unexpected(std::move(r).error());
  const ChangesBlockHeader& h = *block.header();
  if (h.counters.empty())
    return std::unexpected(VeskError::DecodeError("Decode block error: missing counters"));
  SharedArena arena = arena_;
  if (vv.get(h.peer).value_or(0) < h.counters.back()) return block.parse(arena);
  if (contains_encoded_block(h.peer, h.counter, block.bytes().span())) return std::vector<Change>{};
  return block.parse(arena);
}

VeskResult<std::vector<Change>> ChangeStore::decode_snapshot_for_updates(
    support::SharedBytes bytes, const TrimKnown& trim) const {
  SharedArena tmp_arena;
  ChangeStore tmp = new_mem(tmp_arena, std::make_shared<std::atomic<std::int64_t>>(0));
  const std::size_t max_ops = kMaxOpsBeyondBytes + bytes.size();
  std::size_t ops = 0;
  if (auto r = tmp.import_all(std::move(bytes)); !r) return std::unexpected(std::move(r).error());

  std::vector<Change> changes;
  {
    Shared& t = *tmp.shared_;
    std::lock_guard kv_lock(t.kv->mutex);
    std::lock_guard inner_lock(t.inner_mu);
    auto iter = t.kv->store->scan(Bound::unbounded(), Bound::unbounded());
    if (!iter) return std::unexpected(std::move(iter).error());
    while (true) {
      auto entry = (*iter)->next();
      if (!entry) return std::unexpected(std::move(entry).error());
      if (!*entry) break;
      auto key_id = block_key_to_id((*entry)->first);
      if (!key_id) continue;
      const support::SharedBytes& value = (*entry)->second;
      if (contains_encoded_block(key_id->peer, key_id->counter, value.span())) continue;
      auto node = t.inner.mem_blocks.extract(*key_id);
      std::vector<Change> parsed;
      if (node.empty() || node.mapped()->content.state == ChangesBlockContent::State::Bytes) {
        if (!node.empty() && node.mapped().use_count() != 1)
          panic("temporary store owns its blocks");
        auto p = ChangesBlockBytes(value).parse(tmp_arena);
        if (!p) return std::unexpected(std::move(p).error());
        parsed = std::move(*p);
      } else {
        if (node.mapped().use_count() != 1) panic("temporary store owns its blocks");
        SharedChanges held = std::move(node.mapped()->content.changes);
        if (held.use_count() != 1) panic("temporary store owns its changes");
        parsed = std::move(*held);
      }
      for (Change& c : parsed) {
        ops += c.ops.size();
        changes.push_back(std::move(c));
      }
      if (ops > max_ops)
        return std::unexpected(
            VeskError::DecodeError("decode_snapshot: more ops than the snapshot's bytes can hold"));
    }
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  if (auto r = trim(changes, tmp_arena); !r) return std::unexpected(std::move(r).error());

  SharedArena doc = arena_;
  for (Change& c : changes) {
    std::vector<Op> ops = std::move(c.ops);
    c.ops.clear();
    for (const Op& op : ops) {
      for (RemoteOp& remote : local_op_to_remote(tmp_arena, op)) {
        Op converted =
            doc.convert_single_op(remote.container, remote.counter, std::move(remote.content));
        converted.content.visit_created_children(
            [&](const ContainerID& child) { doc.register_container(child); });
        c.push_op(std::move(converted));
      }
    }
  }
  return changes;
}

void ChangeStore::rollback_arena_in(Inner& inner, const ArenaCheckpoint& checkpoint) const {
  bool returned = false;
  for (auto& [key, block] : inner.mem_blocks) {
    if (block->content.state != ChangesBlockContent::State::Both || !block->parsed_extent) continue;
    const ArenaExtent& e = *block->parsed_extent;
    if (e.containers <= checkpoint.containers && e.str_bytes <= checkpoint.text.bytes_len) continue;
    if (block.use_count() != 1) block = std::make_shared<ChangesBlock>(*block);
    block->content.state = ChangesBlockContent::State::Bytes;
    block->content.changes.reset();
    returned = true;
  }
  if (returned) inner.may_have_unparsed_bodies = true;
  SharedArena arena = arena_;
  arena.rollback(checkpoint);
}

std::optional<std::vector<DagNodeSeed>> ChangeStore::get_dag_nodes_that_contains(ID id) const {
  (void)load_blocks_in_range(IdBound::included(id), IdBound::included(id), false);
  std::shared_ptr<ChangesBlock> block;
  {
    std::lock_guard inner_lock(shared_->inner_mu);
    auto& blocks = shared_->inner.mem_blocks;
    auto it = block_at_or_before(blocks, id);
    if (it != blocks.end() && covers(*it->second, id)) block = it->second;
  }
  if (!block) return std::nullopt;
  return block->iter_dag_nodes();
}

std::optional<std::vector<DagNodeSeed>> ChangeStore::get_last_dag_nodes_for_peer(
    PeerID peer) const {
  const ID last{peer, std::numeric_limits<Counter>::max()};
  (void)try_ensure_id_lte(last);
  std::shared_ptr<ChangesBlock> block;
  {
    std::lock_guard inner_lock(shared_->inner_mu);
    auto& blocks = shared_->inner.mem_blocks;
    auto it = block_at_or_before(blocks, last);
    if (it != blocks.end() && it->second->peer == peer) block = it->second;
  }
  if (!block) return std::nullopt;
  return block->iter_dag_nodes();
}

bool ChangeStore::old_history_may_touch_root_names(std::span<const std::string> names) const {
  if (names.empty()) return false;
  Shared& s = *shared_;
  std::lock_guard root_lock(s.root_mu);
  RootHistoryNamesState& st = s.root_names;
  if (st.state == RootHistoryNamesState::State::NotComputed) {
    RootHistoryNamesState building;
    bool ok = true;
    auto apply_cids = [&](const std::vector<ContainerID>& cids) {
      for (const ContainerID& cid : cids) {
        if (cid.is_root() && !apply_root_name_rule(building, cid.name().as_str())) return false;
      }
      return true;
    };
    {
      std::lock_guard kv_lock(s.kv->mutex);
      auto iter = s.kv->store->scan(Bound::unbounded(), Bound::unbounded());
      if (!iter) ok = false;
      while (ok) {
        auto entry = (*iter)->next();
        if (!entry) {
          ok = false;
          break;
        }
        if (!*entry) break;
        if (!block_key_to_id((*entry)->first)) continue;
        auto header = decode_cids((*entry)->second.span());
        if (!header) {
          ok = false;
          break;
        }
        const auto* cids = (*header)->cids.get();
        if (!cids || !apply_cids(*cids)) ok = false;
      }
    }
    if (ok) {
      std::lock_guard inner_lock(s.inner_mu);
      for (auto& [key, block] : s.inner.mem_blocks) {
        if (!ok) break;
        if (block->content.state == ChangesBlockContent::State::Bytes) {
          const auto& b = *block->content.bytes;
          std::shared_ptr<ChangesBlockHeader> known;
          if (b.ensure_header()) known = std::make_shared<ChangesBlockHeader>(*b.header());
          auto header = decode_cids(b.bytes().span(), known);
          const auto* cids = header ? (*header)->cids.get() : nullptr;
          if (!cids || !apply_cids(*cids)) ok = false;
          continue;
        }
        for (const Change& c : *block->content.changes) {
          for (const Op& op : c.ops) {
            auto cid = arena_.get_container_id(op.container);
            if (!cid || (cid->is_root() && !apply_root_name_rule(building, cid->name().as_str()))) {
              ok = false;
              break;
            }
          }
          if (!ok) break;
        }
      }
    }
    if (ok) {
      st = std::move(building);
      st.state = RootHistoryNamesState::State::Known;
      s.root_names_ever_known.store(true, std::memory_order_release);
    } else {
      give_up_root_names(st);
    }
  }
  if (st.state == RootHistoryNamesState::State::GivenUp) return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return st.names.contains(n); });
}

}  // namespace vesk_internal
