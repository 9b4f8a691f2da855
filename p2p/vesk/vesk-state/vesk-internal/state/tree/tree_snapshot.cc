// The fast snapshot of a tree: the peer table, then a record of four
// fields: node ids (peer index, counter), nodes (parent code: 0 root, 1
// deleted, k >= 2 the node of row k - 2; the last move's peer index,
// counter and Lamport minus counter; the position's index), the sorted
// distinct positions as a position table, and an empty reserved string.
// Alive nodes come first, each parent's children together in sibling order,
// then the deleted ones.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "vesk-common/decode_budget.h"
#include "vesk-internal/block/position_arena.h"
#include "vesk-internal/block/value_register.h"
#include "vesk-internal/state/column_tables.h"
#include "vesk-internal/state/decode_helpers.h"
#include "vesk-internal/state/tree/tree_state.h"

namespace vesk_internal {

namespace {

using state::ByteView;
using vesk_common::VeskError;

constexpr std::string_view kContext = "Decode tree state failed";

struct NodeIdRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&NodeIdRow::peer_idx>,
                                   strevel::DeltaRleColumn<&NodeIdRow::counter>>;
};

struct NodeRow {
  std::uint64_t parent = 0;
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  // Lamport time minus counter, kept modulo 2^32, so it is negative when the counter is the larger
  // of the two.
  std::int32_t lamport_sub_counter = 0;
  std::uint64_t position_idx = 0;
  using Columns = strevel::Columns<strevel::DeltaRleColumn<&NodeRow::parent>,
                                   strevel::DeltaRleColumn<&NodeRow::peer_idx>,
                                   strevel::DeltaRleColumn<&NodeRow::counter>,
                                   strevel::DeltaRleColumn<&NodeRow::lamport_sub_counter>,
                                   strevel::GenericColumn<&NodeRow::position_idx>>;
};

std::unexpected<VeskError> fail(std::string_view why) {
  return std::unexpected(state::state_decode_error(fmt::format("{}: {}", kContext, why)));
}
std::unexpected<VeskError> metadata(const strevel::ColumnarError& e) {
  return fail(fmt::format("invalid metadata: {}", e.message()));
}

struct Decoded {
  TreeParentId parent = TreeParentId::root();
  FractionalIndex position;
  IdFull last_move;
  TreeID id;
};

// Position bytes, then Lamport time, then peer.
int compare_key(const Decoded& a, const Decoded& b) {
  if (auto c = a.position <=> b.position; c != 0) return c < 0 ? -1 : 1;
  if (a.last_move.lamport != b.last_move.lamport)
    return a.last_move.lamport < b.last_move.lamport ? -1 : 1;
  if (a.last_move.peer != b.last_move.peer) return a.last_move.peer < b.last_move.peer ? -1 : 1;
  return 0;
}

// Whether every parent's children come in ascending sibling order; equal
// keys of two siblings are an error.
VeskResult<bool> siblings_in_order(std::span<const Decoded> rows) {
  // Holds the latest row seen for each parent, so rows of different parents may be mixed freely.
  // Only neighbouring siblings are compared, which finds every duplicate only when the siblings
  // are sorted.
  std::unordered_map<TreeParentId, const Decoded*, TreeParentIdHash> last;
  bool in_order = true;
  for (const Decoded& r : rows) {
    auto [it, fresh] = last.try_emplace(r.parent, &r);
    if (fresh) continue;
    const int c = compare_key(*it->second, r);
    if (c == 0) return fail("duplicate sibling position");
    if (c > 0) in_order = false;
    it->second = &r;
  }
  return in_order;
}

}  // namespace

// Works in two passes over the same node list. The first collects ids, peers and positions and
// fixes each node's row number; the second writes the node rows, which refer to parents and
// positions by those numbers. Nothing goes into the output until both are done.
void TreeState::encode_snapshot_fast(std::vector<std::uint8_t>& out) const {
  std::vector<TreeNode> nodes;
  _bfs_all_nodes(TreeParentId::root(), nodes);
  _bfs_all_nodes(TreeParentId::deleted(), nodes);

  ValueRegister<vesk_common::PeerID> peers;
  std::map<FractionalIndex, std::uint64_t> positions;
  std::unordered_map<TreeID, std::uint64_t> row_of;
  std::vector<NodeIdRow> ids;
  ids.reserve(nodes.size());
  for (const TreeNode& n : nodes) {
    // A node without a position is stored under the default index, the same key it is sorted by
    // among its siblings.
    positions.emplace(n.fractional_index.value_or(FractionalIndex::default_index()), 0);
    ids.push_back({peers.register_value(n.id.peer), n.id.counter});
    row_of[n.id] = ids.size() - 1;
  }
  std::uint64_t rank = 0;
  // The map iterates in sorted order, so a position's rank is also its place in the position table
  // written below.
  for (auto& [p, r] : positions) r = rank++;
  std::vector<NodeRow> rows;
  rows.reserve(nodes.size());
  for (const TreeNode& n : nodes) {
    NodeRow r;
    switch (n.parent.kind()) {
      case TreeParentId::Kind::Root:
        r.parent = 0;
        break;
      case TreeParentId::Kind::Deleted:
        r.parent = 1;
        break;
      default:
        // Codes 0 and 1 are taken, so a parent in row 3 is written as 5, and the decoder subtracts
        // 2 again.
        r.parent = row_of.at(*n.parent.tree_id()) + 2;
        break;
    }
    const IdFull& m = trees_.at(n.id).last_move_op;
    r.peer_idx = peers.register_value(m.peer);
    r.counter = m.counter;
    // Subtracting as unsigned keeps the wrap-around defined: Lamport 10 with counter 4 gives 6,
    // and Lamport 2 with counter 5 gives -3.
    r.lamport_sub_counter = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.lamport) -
                                                      static_cast<std::uint32_t>(m.counter));
    r.position_idx = positions.at(n.fractional_index.value_or(FractionalIndex::default_index()));
    rows.push_back(r);
  }
  std::vector<ByteView> views;
  views.reserve(positions.size());
  // The views point at the map's keys, so positions must stay unchanged until the arena is
  // encoded.
  for (const auto& [p, r] : positions) views.push_back(p.as_bytes());
  const std::vector<std::uint8_t> arena = encoding::PositionArena::from_positions(views).encode();

  // The peer table comes first in the output but can be written only now, because the second pass
  // may still have registered peers that appear in last moves and in no node id.
  state::encode_peer_table(peers.values(), out);
  support::record::Writer w(out);
  w.usize(4);
  strevel::write_table(out, std::span<const NodeIdRow>(ids));
  strevel::write_table(out, std::span<const NodeRow>(rows));
  w.bytes(arena);
  w.bytes({});
}

// Every index, counter and sibling order is checked here and reported as an error, because the
// methods that later walk the tree stop the program on broken links. The tree is filled only after
// all rows have passed.
VeskResult<TreeState> TreeState::decode_snapshot_fast(ContainerIdx idx, vesk_common::PeerID peer,
                                                      ByteView bytes) {
  ByteView cursor = bytes;
  auto peers = state::decode_peer_table(cursor, kContext);
  if (!peers) return std::unexpected(std::move(peers).error());
  TreeState tree(idx, peer);

  support::record::Reader r(cursor);
  if (auto n = strevel::read_field_count(r, 4); !n) return metadata(n.error());
  auto id_rows = state::read_table<NodeIdRow>(r);
  if (!id_rows) return metadata(id_rows.error());
  auto node_rows = state::read_table<NodeRow>(r);
  if (!node_rows) return metadata(node_rows.error());
  auto arena_bytes = r.bytes();
  if (!arena_bytes) return metadata(strevel::ColumnarError::from_record(arena_bytes.error()));
  // The reserved field must be present, but its content is ignored.
  if (auto reserved = r.bytes(); !reserved)
    return metadata(strevel::ColumnarError::from_record(reserved.error()));

  auto arena = encoding::PositionArena::decode(*arena_bytes);
  if (!arena) return std::unexpected(std::move(arena).error());
  auto positions = arena->try_parse_to_positions();
  if (!positions) return std::unexpected(std::move(positions).error());
  std::vector<FractionalIndex> keys;
  keys.reserve(positions->size());
  for (auto& p : *positions) keys.push_back(FractionalIndex::from_bytes(std::move(p)));

  // Both tables are taken in step, so neither can make the reader hold more
  // rows than the other carries bytes.
  std::vector<NodeIdRow> ids;
  std::vector<NodeRow> rows;
  for (;;) {
    auto a = id_rows->next();
    if (!a) return metadata(a.error());
    auto b = node_rows->next();
    if (!b) return metadata(b.error());
    if (!*a && !*b) break;
    if (!*a || !*b) return fail("node id/node length mismatch");
    // Run-length columns can describe many rows in a few bytes, so each row is charged to the
    // budget before it is stored.
    if (!vesk_common::DecodeBudget::take_elements(1)) return fail("more nodes than the input can hold");
    ids.push_back(**a);
    rows.push_back(**b);
  }
  std::vector<TreeID> tree_ids;
  tree_ids.reserve(ids.size());
  // All ids are resolved before any node row is read, since a parent code may point at a later
  // row.
  for (const NodeIdRow& row : ids) {
    auto p = state::decode_peer_from_table(*peers, row.peer_idx, kContext);
    if (!p) return std::unexpected(std::move(p).error());
    if (row.counter < 0) return fail("negative counter");
    tree_ids.push_back({*p, row.counter});
  }
  std::vector<Decoded> decoded;
  decoded.reserve(rows.size());
  std::unordered_set<TreeID> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const NodeRow& row = rows[i];
    // A repeated id would put one node into two sibling lists while the node table keeps a single
    // entry for it.
    if (!seen.insert(tree_ids[i]).second) return fail("duplicate node id");
    Decoded d;
    d.id = tree_ids[i];
    if (row.parent == 0) {
      d.parent = TreeParentId::root();
    } else if (row.parent == 1) {
      d.parent = TreeParentId::deleted();
    } else {
      // The code is at least 2 in this branch, so the subtraction cannot wrap. A row that names
      // itself passes this test and is caught by the cycle check at the end.
      if (row.parent - 2 >= tree_ids.size()) return fail("parent index out of range");
      const TreeID p = tree_ids[row.parent - 2];
      // A row may carry the id of the deleted root itself; its children then go under the deleted
      // parent and not under an ordinary node.
      d.parent = p == kDeletedTreeRoot ? TreeParentId::deleted() : TreeParentId::node(p);
    }
    auto mp = state::decode_peer_from_table(*peers, row.peer_idx, kContext);
    if (!mp) return std::unexpected(std::move(mp).error());
    auto lamport = state::decode_lamport_from_delta(row.counter, row.lamport_sub_counter, kContext);
    if (!lamport) return std::unexpected(std::move(lamport).error());
    d.last_move = IdFull{*mp, *lamport, row.counter};
    if (row.position_idx >= keys.size()) return fail("fractional index out of range");
    d.position = keys[row.position_idx];
    decoded.push_back(std::move(d));
  }
  // Appending siblings out of order or with equal keys stops the program, so the order has to be
  // settled before the tree is filled. Input already in order skips the sort.
  auto ordered = siblings_in_order(decoded);
  if (!ordered) return std::unexpected(std::move(ordered).error());
  if (!*ordered) {
    // Sorting all rows by key alone is enough, because each parent's children then follow one
    // another in ascending order. Rows may change places here since their parents are already ids
    // and no longer row numbers.
    std::stable_sort(decoded.begin(), decoded.end(),
                     [](const Decoded& a, const Decoded& b) { return compare_key(a, b) < 0; });
    // The first pass can miss a duplicate among unsorted rows: sibling keys 5, 7, 5 only show as
    // out of order, while sorted to 5, 5, 7 the equal pair meets.
    auto again = siblings_in_order(decoded);
    if (!again) return std::unexpected(std::move(again).error());
  }
  for (Decoded& d : decoded)
    tree._init_push_tree_node_in_order(d.id, d.parent, d.last_move, std::move(d.position));
  // Rows whose parents lead back to themselves would make every later walk
  // up the tree stop the program.
  if (!tree.acyclic()) return fail("parent cycle");
  return tree;
}

}  // namespace vesk_internal
