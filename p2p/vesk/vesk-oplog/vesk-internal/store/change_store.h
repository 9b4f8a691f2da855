// `ChangeStore`: the whole history of one document, as blocks of consecutive
// changes of one peer. Blocks written out live as encoded bytes in a sorted
// key-value store (12-byte keys: peer and counter of the block's first
// change, both big-endian; beside them the version keys "vv", "fr", "sv" and
// "sf"); blocks created, extended or read since are also held in an
// in-memory ordered map, parsed or not. Reading is lazy: a block is fetched
// from the key-value store only when memory cannot answer, and parsed only
// when its changes are needed. A stored block that fails to decode or parse
// does not stop the document: the failure is logged, the first one is kept
// in `ParseFailures`, and queries that need the whole history report it.
//
// Also here: insertion with block cutting (the 4096-byte estimated block
// budget) and the shape record that lets a failed import be undone
// (`ChangeStoreRollback`); exports of blocks for updates; flushing, the
// byte image of the store, import of such an image and of update blocks;
// the causal-graph queries over stored blocks; the root-name cache; and the
// lookup of a peer's change by Lamport timestamp.
//
// Thread-safety: a `ChangeStore` is a handle; copies share every field and
// may be used from several threads. Locks, when more than one is held, are
// taken in this order: the root-name cache, the key-value store, the
// in-memory blocks, the flushed version vector, then the arena's locks; the
// parse-failure record is taken last and alone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/span.h"
#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/block/changes_block.h"
#include "vesk-internal/change/change.h"
#include "vesk-internal/lock/raw_mutex.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_internal {

using vesk_common::IdSpan;
using vesk_common::VeskResult;

namespace store_detail {
struct Located;  // a lookup answer: none, a block, or a failure
}

// The estimated encoded size at which blocks are cut.
inline constexpr std::size_t kMaxBlockSize = 4096;
// An import decodes at most one op per byte of its input and a full
// block's ops beyond: runs let a few bytes stand for many rows, and a
// peer's bytes must not stand for more memory than that.
inline constexpr std::size_t kMaxOpsBeyondBytes = kMaxBlockSize;
// The sorted-table block target of the store's key-value image. Encoded
// change blocks run to a few KB each, and a table block of 4 KB would hold
// one of them, so LZ4 would see a few KB of text and columns at a time.
// The largest normal block lets it see about eight (a long text history
// stores an op-log image about 8% smaller); a reader takes tables of any
// block size, so images written with smaller blocks still load.
inline constexpr std::size_t kTableBlockSize = 65536;
// The most bytes of root names the root-name cache keeps.
inline constexpr std::size_t kRootNameBudget = 0x40000;

// The 12-byte key of a block starting at `id`.
std::array<std::uint8_t, 12> block_key(ID id);
// The id of a block key; none for a key of another length.
std::optional<ID> block_key_to_id(std::span<const std::uint8_t> key);

// The first stored block that failed to decode or parse.
class ParseFailures {
 public:
  // Keeps only the first failure.
  void record(ID block_id, const vesk_common::VeskError& error);
  std::optional<std::pair<ID, std::string>> first() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<ID, std::string>> first_;
};

struct RootHistoryNamesState {
  enum class State : std::uint8_t { NotComputed = 0, Known = 1, GivenUp = 2 };
  State state = State::NotComputed;
  std::size_t total = 0;
  std::unordered_set<std::string> names;
};

// How an unflushed block looked before an import first touched it.
struct BlockShape {
  struct LastChange {
    std::size_t op_count = 0;
    std::optional<Op> last_op;
  };
  Counter counter_end = 0;
  Lamport lamport_end = 0;
  std::size_t estimated_size = 0;
  std::size_t change_count = 0;
  std::optional<LastChange> last_change;
};

// Owned by the op log while an import that may be undone runs. An entry
// without a shape stands for a block that was flushed before the import.
struct ChangeStoreRollback {
  std::shared_ptr<const VersionVector> start_version;
  std::map<ID, std::optional<BlockShape>> shapes;
};

// A slice of one parsed block: changes [first, end).
struct BlockSlice {
  std::shared_ptr<ChangesBlock> block;
  std::size_t first = 0;
  std::size_t end = 0;
};

struct ImportAllResult {
  VersionVector vv;
  Frontiers frontiers;
  std::optional<std::pair<VersionVector, Frontiers>> start;
};

// One end of a range of block ids.
struct IdBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  ID id;
  static IdBound included(ID id) { return {Kind::Included, id}; }
  static IdBound excluded(ID id) { return {Kind::Excluded, id}; }
  static IdBound unbounded() { return {}; }
};

class ChangeStore {
 public:
  struct Inner {
    using BlockMap = std::map<ID, std::shared_ptr<ChangesBlock>>;
    std::optional<ImVersionVector> start_vv;
    Frontiers start_frontiers;
    BlockMap mem_blocks;
    bool retired = false;
    bool may_have_unparsed_bodies = false;
  };

  // An empty store over a new memory key-value store (block size
  // kTableBlockSize, LZ4, empty values not encoded).
  static ChangeStore new_mem(SharedArena arena,
                             std::shared_ptr<std::atomic<std::int64_t>> merge_interval);

  // The callback the document installs into the arena: 0 when the creating
  // change was loaded, 1 when no block holds it or the store is gone, 2 when
  // its block cannot be parsed.
  CreatorResolver creator_resolver() const;

  // --- lookups ---
  std::optional<BlockChangeRef> get_change(ID id) const;
  // Brings the peer's block starting at or before `id` into memory, unparsed.
  VeskResult<void> try_ensure_id_lte(ID id) const;
  VeskResult<void> load_blocks_in_range(IdBound start, IdBound end, bool strict) const;
  // The parsed slices of the blocks that hold the changes of `span`
  // (start <= end; an empty span gives nothing).
  VeskResult<std::vector<BlockSlice>> iter_blocks_inner(IdSpan span, bool strict) const;
  // Every change in key order, skipping (and recording) blocks that fail to
  // parse. The visitor runs under the store's lock and must not use it.
  void visit_all_changes(const std::function<void(const Change&)>& visitor) const;
  // Parses every stored block, keeping it parsed: a history taken from
  // outside is refused whole at its first block that does not read, where a
  // lazy read would leave it to the first export that needs the block.
  // Fails with "cannot parse change block <counter@peer>: ...".
  VeskResult<void> parse_all_blocks() const;
  bool may_have_unparsed_bodies() const;
  VeskResult<void> corrupt_block_error() const;
  // The first style start op of `container` among the ops of `peer` in
  // [start, end), nothing when there is none. Blocks held as bytes stay
  // bytes (their ops section is read once per bytes); ids no block holds
  // (trimmed history) are passed over. Fails, recording the block, as
  // get_change does at a block that cannot be read.
  VeskResult<std::optional<Counter>> find_style_start(PeerID peer, Counter start, Counter end,
                                                      ContainerIdx container) const;
  // The change of `peer` with the greatest Lamport start not above `lamport`.
  std::optional<BlockChangeRef> get_change_by_lamport_lte(PeerID peer, Lamport lamport) const;

  // --- insertion ---
  void insert_change_inner(Change change, bool split, bool local,
                           ChangeStoreRollback* rollback) const;
  // As above; when the change is appended to the peer's last one, its ops
  // are moved out and `change` keeps the emptied op list, whose room a
  // committing transaction takes back. Otherwise the change is moved in.
  void insert_change_keeping_ops(Change& change, bool split, bool local,
                                 ChangeStoreRollback* rollback) const;
  // A local change of the ops `ops` (its peer's, starting where the peer's
  // last stored change ends, depending on that change's last id alone,
  // with no message, dated `timestamp`, at `lamport`) when inserting it
  // would only append it to the stored last change: the ops are moved into
  // that change (merged into its last op where they continue it), and the
  // block's ranges and size grow, exactly as `insert_change_keeping_ops`
  // would do. False, with the blocks unchanged, in any other case (the
  // root-name cache may have learnt the ops' names, as the general
  // insertion's would anyway).
  bool try_extend_last_change(PeerID peer, std::span<Op> ops, Lamport lamport, std::int64_t timestamp) const;

  // --- exports for updates ---
  // Both fail, appending nothing, with the DecodeError "cannot parse change
  // block <counter@peer>: ..." of the first block they need that cannot be
  // loaded.
  // With `peers`, only those peers are looked at: the caller knows that
  // `from` holds everything else `latest` holds.
  VeskResult<void> export_blocks_from(const VersionVector& from, const VersionVector& trimmed,
                                      const VersionVector& latest, std::vector<std::uint8_t>& out,
                                      const std::vector<PeerID>* peers = nullptr) const;
  VeskResult<void> export_blocks_in_range(std::span<const IdSpan> spans,
                                          std::vector<std::uint8_t>& out) const;
  // Every container touched by an op inside the spans.
  VeskResult<std::unordered_set<ContainerIdx>> containers_in_spans(
      std::span<const IdSpan> spans) const;
  // Every container touched by an op `from` holds beyond `below`, a
  // version `from` holds. Changes concurrent on one version and imported
  // one at a time each ask this of every change before them, with the same
  // `below` and a `from` that grew by the last import: the answer is kept
  // for one `below`, and a later `from` that holds the kept one walks only
  // the spans it adds. The op log forgets it wherever stored changes may
  // go away (`forget_containers_beyond`), as ids may then name other ops.
  // `next`, when given, names the spans the caller's history holds beyond
  // `from` (an import's additions): a later `from` that differs from this
  // one only on their peers is told apart from it by those peers alone,
  // rather than by a walk of every peer.
  VeskResult<std::unordered_set<ContainerIdx>> containers_beyond(
      const VersionVector& from, const VersionVector& below,
      const std::vector<IdSpan>* next = nullptr) const;
  void forget_containers_beyond() const;

  // --- persistence and imports ---
  void flush_and_compact(const VersionVector& vv, const Frontiers& frontiers) const;
  VeskResult<support::SharedBytes> encode_all(const VersionVector& vv,
                                              const Frontiers& frontiers) const;
  // Fails like the exports above at a block it cannot load.
  VeskResult<support::SharedBytes> export_from(const VersionVector& start_vv,
                                               const Frontiers& start_frontiers,
                                               const VersionVector& latest_vv,
                                               const Frontiers& latest_frontiers) const;
  VeskResult<ImportAllResult> import_all(support::SharedBytes bytes) const;
  VeskResult<std::vector<Change>> decode_update_block(const ChangesBlockBytes& block,
                                                      const VersionVector& vv) const;
  // The changes of a snapshot's op-log section that this store does not
  // hold byte for byte, sorted by Lamport, trimmed by `trim` (which gets the
  // changes and the temporary arena they refer to) and then moved into this
  // store's arena.
  using TrimKnown = std::function<VeskResult<void>(std::vector<Change>&, SharedArena&)>;
  VeskResult<std::vector<Change>> decode_snapshot_for_updates(support::SharedBytes bytes,
                                                              const TrimKnown& trim) const;
  bool contains_encoded_block(PeerID peer, Counter counter,
                              std::span<const std::uint8_t> bytes) const;
  // Undoes the arena to `checkpoint`, returning blocks parsed after it to
  // bytes; the caller holds `inner`.
  void rollback_arena_in(Inner& inner, const ArenaCheckpoint& checkpoint) const;
  // Undoes an import recorded in `record` (rollback.cc), then the arena as
  // rollback_arena_in does; the caller holds `inner`.
  void rollback_import_in(Inner& inner, const ChangeStoreRollback& record,
                          const ArenaCheckpoint& checkpoint) const;

  std::optional<std::vector<DagNodeSeed>> get_dag_nodes_that_contains(ID id) const;
  std::optional<std::vector<DagNodeSeed>> get_last_dag_nodes_for_peer(PeerID peer) const;
  bool old_history_may_touch_root_names(std::span<const std::string> names) const;

  // --- access for the op log ---
  const SharedArena& arena() const { return arena_; }
  sync::RawMutex& inner_mutex() const { return shared_->inner_mu; }
  // Only under inner_mutex().
  Inner& inner_locked() const { return shared_->inner; }
  VersionVector flushed_vv() const;
  RootHistoryNamesState::State root_names_state() const;
  void set_root_names_known() const;
  std::size_t mem_block_count() const;
  const vesk_kv_store::KvStoreHandle& kv() const { return shared_->kv; }

 private:
  // What `containers_beyond` found last: the containers of the ops
  // `covered` holds beyond `below`.
  struct ContainersBeyond {
    VersionVector below;
    VersionVector covered;
    std::unordered_set<ContainerIdx> containers;
    // The peers the next `from` is expected to differ on (`next` of the
    // call that left this), each once.
    std::vector<PeerID> next_peers;
  };
  // The engine's plain mutexes: every commit takes inner_mu.
  struct Shared {
    sync::RawMutex inner_mu;
    Inner inner;
    vesk_kv_store::KvStoreHandle kv;
    sync::RawMutex flushed_mu;
    VersionVector flushed_vv;
    std::shared_ptr<std::atomic<std::int64_t>> merge_interval;
    sync::RawMutex root_mu;
    RootHistoryNamesState root_names;
    // Set under root_mu whenever root_names becomes Known, never cleared:
    // while it is false the names are not kept and an insertion need not
    // take root_mu at all.
    std::atomic<bool> root_names_ever_known{false};
    std::shared_ptr<ParseFailures> parse_failures;
    sync::RawMutex beyond_mu;
    std::optional<ContainersBeyond> beyond;
  };

  using Located = store_detail::Located;
  Located load_parsed_block(ID id, SharedArena& arena) const;
  static Located load_parsed_block_in(Shared& s, ID id, SharedArena& arena);
  void update_root_names(const Change& change) const;
  void update_root_names(std::span<const Op> ops) const;
  void insert_placed(Change change, bool local, ChangeStoreRollback* rollback) const;
  void insert_cut(Change change, std::size_t estimate, ChangeStoreRollback* rollback) const;
  VeskResult<void> try_ensure_id_lte_locked(ID id) const;

  ChangeStore() = default;  // stores come from new_mem

  SharedArena arena_;
  std::shared_ptr<Shared> shared_;
};

// Appends every block of `store` to `out` as an updates body (each block's
// length in unsigned LEB128, then its bytes) and drops the store.
void encode_blocks_in_store(ChangeStore store, const SharedArena& arena,
                            std::vector<std::uint8_t>& out);

// The estimated encoded size of a change within a block.
std::size_t estimate_change_size(const Change& change);

}  // namespace vesk_internal
