/*
 * Builds update and snapshot blobs that keep the outer format but carry odd or contradictory
 * content, and lists them by name. Updates go from changes made against an arena, through encoded
 * blocks, to a blob with its header in front and the seal applied last. Snapshots come from a real
 * document's export with a stored entry altered, from a store filled by hand, or from recorded
 * files. The arena that registered a container must also encode the changes that use it. Helpers
 * unwrap results and panic on failure, so a builder that breaks stops the run instead of yielding
 * some other input.
 */
#include "vesk-internal/doc/testing/hostile_inputs.h"

#include <fstream>
#include <iterator>

#include "support/record/leb128.h"
#include "vesk-common/panic.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/block/envelope.h"
#include "vesk-internal/block/leb128.h"
#include "vesk-internal/block/value_codec.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-internal/state/container_wrapper.h"
#include "vesk-internal/state/decode_helpers.h"
#include "vesk-internal/state/value_codec.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_internal::testing {

namespace {

using vesk_common::ContainerType;
using vesk_common::VeskMap;
using vesk_common::VeskValue;

// The peers of the crafted histories.
constexpr PeerID kKindPeer = 0xBAD0001, kTreePeer = 0xBAD0003, kEmptyPeer = 0xBAD0004,
                 kDeletePeer = 0xBAD0005, kRootPeer = 0xBAD0006, kUncreatedPeer = 0xBAD0007,
                 kParkedPeer = 0xBAD0008, kMovePeer = 0xBAD000A;

// Puts the block's byte length before it as an unsigned LEB128 number, which lets a reader step
// from block to block. A block of 300 bytes gets the prefix 0xAC 0x02.
void append_block_bytes(const Bytes& block, HostileBytes& out) {
  support::leb128::append_unsigned(out, block.size());
  out.insert(out.end(), block.begin(), block.end());
}

// Gives the change a block of its own. `arena` has to be the one its ops were converted with,
// because an op refers to its container by an index that has meaning only there.
void append_block(const Change& c, const SharedArena& arena, HostileBytes& out) {
  append_block_bytes(encode_block(std::span(&c, 1), arena), out);
}

// Makes a change of a single op that starts at `at`. Nothing here checks that `deps` and `lamport`
// fit the other changes, so the caller works them out. The content decides how many counters the
// op takes: "abcdef" at counter 0 uses 0 to 5, and the peer's next change then starts at 6 and
// depends on 5.
Change change_of(SharedArena& arena, ID at, Frontiers deps, Lamport lamport, ContainerIdx container,
                 RawOpContent content) {
  Change c;
  c.id = at;
  c.deps = std::move(deps);
  c.lamport = lamport;
  c.push_op(arena.inner_convert_op(std::move(content), at.counter, container));
  return c;
}

// Unwraps a result or panics, with `what` naming the step that failed. It takes the result by
// value, so the value can be moved out and large byte vectors are not copied again.
template <class T>
T must(VeskResult<T> r, const char* what) {
  if (!r) vesk_common::panic(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

void must_ok(VeskResult<void> r, const char* what) {
  if (!r) vesk_common::panic(std::string(what) + ": " + r.error().message());
}

HostileBytes must_blob(EncodeResult<std::vector<std::uint8_t>> r, const char* what) {
  if (!r) vesk_common::panic(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// Both forms end with a node under `never`, an id no op in the blob creates. Without `move` the
// node is created straight under it, in one change. With `move` the node is first created at the
// top level and then moved there, so the creation is well formed and the move alone names the
// missing parent.
HostileBytes tree_blob(bool move) {
  SharedArena arena;
  const ContainerIdx tree = arena.register_container(ContainerID::new_root("tree", ContainerType::Tree));
  // This id belongs to a peer with no change in the blob, so it cannot be mistaken for the node
  // made by kTreePeer.
  const TreeID never{0x5EED, 9};
  std::vector<Change> changes;
  if (!move) {
    changes.push_back(change_of(arena, {kTreePeer, 0}, Frontiers(), 0, tree,
                                std::make_shared<const TreeOp>(TreeOp::create(
                                    TreeID{kTreePeer, 0}, never, vesk_fractional_index::FractionalIndex()))));
  } else {
    changes.push_back(change_of(arena, {kTreePeer, 0}, Frontiers(), 0, tree,
                                std::make_shared<const TreeOp>(TreeOp::create(
                                    TreeID{kTreePeer, 0}, std::nullopt, vesk_fractional_index::FractionalIndex()))));
    // The dependency on counter 0 puts the node's creation in the move's causal history, which
    // leaves the parent as the one thing missing.
    changes.push_back(change_of(arena, {kTreePeer, 1}, Frontiers(ID{kTreePeer, 0}), 1, tree,
                                std::make_shared<const TreeOp>(TreeOp::move(
                                    TreeID{kTreePeer, 0}, never, vesk_fractional_index::FractionalIndex()))));
  }
  return updates_blob(changes, arena);
}

}  // namespace

// Writes one block for each change, in the order given, so a change must come after those it
// depends on if the input is meant to arrive in causal order. An empty span gives a header with no
// blocks. The seal comes last because any byte appended after it would not be covered.
HostileBytes updates_blob(std::span<const Change> changes, const SharedArena& arena) {
  HostileBytes out;
  write_blob_header(EncodeMode::FastUpdates, out);
  for (const Change& c : changes) append_block(c, arena, out);
  seal_blob(out);
  return out;
}

// Adds changes behind those of an existing updates blob. The old body is copied under a new header
// and sealed afresh, since the old seal belongs to the shorter blob. The old blocks are taken over
// as bytes and never decoded into changes, so `arena` has to cover the new changes only.
HostileBytes append_changes(const HostileBytes& blob, std::span<const Change> changes,
                            const SharedArena& arena) {
  auto header = must(parse_header_and_body(blob), "an updates blob");
  HostileBytes out;
  write_blob_header(EncodeMode::FastUpdates, out);
  out.insert(out.end(), header.body.begin(), header.body.end());
  for (const Change& c : changes) append_block(c, arena, out);
  seal_blob(out);
  return out;
}

// Sets the key "odd" of a root map to a child container whose kind is the raw number `code`. The
// op has an ordinary form, which leaves the kind as the one unusual thing a reader meets.
HostileBytes child_of_kind(std::uint8_t code) {
  SharedArena arena;
  const ContainerIdx meta = arena.register_container(ContainerID::new_root("meta", ContainerType::Map));
  // A normal container is named after the op that creates it, so this id has to repeat the peer
  // and the counter 0 of the change below. With another counter the input would test a wrong
  // container id instead of an odd kind.
  const ContainerID child = ContainerID::new_normal({kKindPeer, 0}, ContainerType::Unknown(code));
  Change c = change_of(arena, {kKindPeer, 0}, Frontiers(), 0, meta,
                       MapSet{InternalString("odd"), VeskValue::Container(child)});
  return updates_blob(std::span(&c, 1), arena);
}

namespace {

// "abcdef" in the root text "aside", "bcd" marked bold, then a delete of
// the mark's start anchor by its position that names the element `named`.
HostileBytes style_start_deleted_naming(Counter named) {
  // The text and its mark come from a real document, so the history up to the delete is one the
  // engine wrote itself, and only the last change is made by hand.
  VeskDoc doc;
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "aside");
  must_ok(text.insert(0, "abcdef", PosType::Unicode), "insert");
  VeskMap attrs;
  attrs.insert_or_assign("bold", VeskValue::Bool(true));
  const std::vector<TextDelta> mark = {TextDelta::retain(1), TextDelta::retain(3, attrs)};
  must_ok(run_with_transaction(doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, mark); }),
             "mark");
  // The commit has to come before the export, so that the insert and the mark are part of the
  // history the crafted delete builds on.
  doc.commit_then_renew();
  const PeerID peer = doc.peer_id();
  // Six characters (counters 0 to 5), then the style's start (6) and end (7).
  const HostileBytes history = must_blob(doc.export_(ExportMode::all_updates()), "export");
  // A fresh arena is enough, as it serves the one appended change. Registering the root by the
  // same name and type makes the op land in the same container as the exported history. The delete
  // goes on as the same peer: counter 8 follows the end anchor at 7, and the Lamport time follows
  // as well.
  SharedArena arena;
  const ContainerIdx t = arena.register_container(ContainerID::new_root("aside", ContainerType::Text));
  // The start anchor sits at entity index 1, after "a".
  Change del = change_of(arena, {peer, 8}, Frontiers(ID{peer, 7}), 8, t,
                         ListOp{DeleteSpanWithId{ID{peer, named}, DeleteSpan{1, 1}}});
  return append_changes(history, std::span(&del, 1), arena);
}

}  // namespace

// Inserts a few elements and then deletes one by position while giving the id of another, so the
// two halves of the delete disagree. Both changes are valid in counters, dependencies and Lamport
// times, so a reader has to compare the position with the id to notice. A kind that is neither
// Text nor List is taken as a movable list.
HostileBytes delete_naming_others(ContainerType kind) {
  SharedArena arena;
  const bool text = kind == ContainerType::Text;
  const char* name = text ? "aside" : kind == ContainerType::List ? "items" : "moves";
  const ContainerIdx c = arena.register_container(ContainerID::new_root(name, kind));
  // The number of counters the insert takes, and so the counter and Lamport time of the delete.
  // For the text, the insert holds 0 to 5 and the delete is op 6, depending on 5; for a list, it
  // holds 0 to 2 and the delete is op 3, depending on 2.
  const std::uint32_t n = text ? 6 : 3;
  RawOpContent insert = text ? RawOpContent(ListOp{RawListInsertText{"abcdef", 6, 0}})
                             : RawOpContent(ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)}, 0}});
  // Text: the "b" at position 1 goes, the "e" (counter 4) is named; a
  // list: the 1 at position 0 goes, the 3 (counter 2) is named.
  const DeleteSpanWithId del = text ? DeleteSpanWithId{ID{kDeletePeer, 4}, DeleteSpan{1, 1}}
                                    : DeleteSpanWithId{ID{kDeletePeer, 2}, DeleteSpan{0, 1}};
  const std::vector<Change> changes = {
      change_of(arena, {kDeletePeer, 0}, Frontiers(), 0, c, std::move(insert)),
      change_of(arena, {kDeletePeer, static_cast<Counter>(n)}, Frontiers(ID{kDeletePeer, static_cast<Counter>(n - 1)}),
                n, c, ListOp{del}),
  };
  return updates_blob(changes, arena);
}

// Moves an element of [1, 2, 3] while giving as its source a position where a different element
// sits. The move comes as counter 3, right after the three inserted values, and depends on the
// last of them, so the element it names is known by then.
HostileBytes move_taking_another() {
  SharedArena arena;
  const ContainerIdx c = arena.register_container(ContainerID::new_root("moves", ContainerType::MovableList));
  // The insert starts at Lamport time 0, so its values have the times 0, 1 and 2, and this pair
  // names the value 3. The move below gives position 0 as the source, which holds the value 1.
  const vesk_common::IdLp three{2, kMovePeer};
  const std::vector<Change> changes = {
      change_of(arena, {kMovePeer, 0}, Frontiers(), 0, c,
                ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2), VeskValue::I64(3)}, 0}}),
      change_of(arena, {kMovePeer, 3}, Frontiers(ID{kMovePeer, 2}), 3, c, ListOp{ListMove{0, three, 2}}),
  };
  return updates_blob(changes, arena);
}

// Position and id disagree here: the position is that of the bold mark's start anchor, while the
// id is that of a character further on.
HostileBytes style_start_deleted_by_position() {
  // The "e" is counter 4.
  return style_start_deleted_naming(4);
}

// Writes an ordinary number into a root map, so the map's name is the one thing out of the
// ordinary. The name comes as a string_view because it may hold a NUL or be empty, and a C string
// could not tell those two apart.
HostileBytes scalar_in_root_named(std::string_view name) {
  SharedArena arena;
  const ContainerIdx root =
      arena.register_container(ContainerID::root(InternalString(name), ContainerType::Map));
  Change c = change_of(arena, {kRootPeer, 0}, Frontiers(), 0, root, MapSet{InternalString("title"), VeskValue::I64(1)});
  return updates_blob(std::span(&c, 1), arena);
}

// Inserts into a normal container whose id points at no op that creates it. With `named_op_exists`
// the id names counter 0, an op that is there but stores a number; without it the id names an op
// the blob does not have. The insert depends on counter 0, so in the first case the named op is in
// its causal history and a check that the op merely exists would pass.
HostileBytes op_on_uncreated_container(ContainerType kind, bool named_op_exists) {
  SharedArena arena;
  const ContainerIdx meta = arena.register_container(ContainerID::new_root("meta", ContainerType::Map));
  // Counter 0 writes a number; counter 9 is past the input's ops.
  const ContainerIdx c =
      arena.register_container(ContainerID::new_normal({kUncreatedPeer, named_op_exists ? 0 : 9}, kind));
  // The text insert takes counters 1 to 3 and the list insert 1 to 2, so the input ends well short
  // of counter 9 for either kind.
  RawOpContent insert = kind == ContainerType::Text
                            ? RawOpContent(ListOp{RawListInsertText{"abc", 3, 0}})
                            : RawOpContent(ListOp{RawListInsert{{VeskValue::I64(1), VeskValue::I64(2)}, 0}});
  const std::vector<Change> changes = {
      change_of(arena, {kUncreatedPeer, 0}, Frontiers(), 0, meta, MapSet{InternalString("n"), VeskValue::I64(1)}),
      change_of(arena, {kUncreatedPeer, 1}, Frontiers(ID{kUncreatedPeer, 0}), 1, c, std::move(insert)),
  };
  return updates_blob(changes, arena);
}

// Position and id agree here, both meaning the start anchor, so the delete is consistent in
// itself. What sets it apart is that it removes the start of a style and leaves the end.
HostileBytes style_start_deleted() {
  // The anchor itself is counter 6.
  return style_start_deleted_naming(6);
}

// Encodes an ordinary block with two inserts, takes it apart, and puts an empty text insert and an
// empty list insert in front. Going through a real block keeps its other sections in their proper
// form, so only the ops and the values sections have to be rebuilt.
HostileBytes empty_inserts() {
  SharedArena arena;
  const ContainerIdx t = arena.register_container(ContainerID::new_root("aside", ContainerType::Text));
  const ContainerIdx l = arena.register_container(ContainerID::new_root("items", ContainerType::List));
  Change c;
  c.id = {kEmptyPeer, 0};
  // The text insert takes counters 0 and 1, which puts the list insert at counter 2. Their order
  // also fixes which decoded row is which below: row 0 is the text, row 1 the list.
  c.push_op(arena.inner_convert_op(ListOp{RawListInsertText{"ab", 2, 0}}, 0, t));
  c.push_op(arena.inner_convert_op(ListOp{RawListInsert{{VeskValue::I64(1)}, 0}}, 2, l));
  const Bytes block = encode_block(std::span(&c, 1), arena);
  auto env = EncodedBlock::deserialize(block);
  if (!env) vesk_common::panic("the block does not read");
  auto it = must(EncodedOpsIter::open(env->ops), "the ops");
  std::vector<EncodedOp> rows;
  while (auto row = must(it.next(), "a row")) rows.push_back(*row);
  // Each empty row takes its container from the row of the same kind, its
  // value comes first in the values section as its row comes first.
  Bytes values;
  ValueRegister<InternalString> keys;
  // The writer appends to `values` as each value is written, so the text value has to be written
  // before the list value to match the order of the rows.
  ValueWriter writer(values, keys);
  const EncodedOp empty_text{rows[0].container_index, 1, writer.write(OwnedValue::Str("")), 0};
  const EncodedOp empty_list{rows[1].container_index, 0, writer.write(OwnedValue::Value(VeskValue::List({}))), 0};
  // The values are written against a new, empty key register, while the block keeps its old keys
  // section. A key registered here would have an index into the wrong table, so the builder stops
  // if there is one.
  if (keys.size() != 0) vesk_common::panic("an empty insert names a key");
  // The old values go behind the two new ones, just as the old rows go behind the new rows in the
  // next step. Rows and values are paired by order, so changing only one of the two would hand
  // values to the wrong ops.
  values.insert(values.end(), env->values.begin(), env->values.end());
  rows.insert(rows.begin(), {empty_text, empty_list});
  const Bytes ops = encode_ops(rows);
  // Only these two sections are replaced. The block's other fields still describe a change of
  // three counters, which stays right because the empty rows add none.
  env->ops = ops;
  env->values = values;
  HostileBytes out;
  write_blob_header(EncodeMode::FastUpdates, out);
  append_block_bytes(env->serialize(), out);
  seal_blob(out);
  return out;
}

// Creates a node in the root "tree" and then moves the same node id in the root "forest". The move
// depends on the creation, so the node is known to the history but belongs to a different
// container than the one the move is addressed to.
HostileBytes tree_node_moved_into_another_tree() {
  SharedArena arena;
  const ContainerIdx tree = arena.register_container(ContainerID::new_root("tree", ContainerType::Tree));
  const ContainerIdx forest = arena.register_container(ContainerID::new_root("forest", ContainerType::Tree));
  const TreeID node{kTreePeer, 0};
  const std::vector<Change> changes = {
      change_of(arena, {kTreePeer, 0}, Frontiers(), 0, tree,
                std::make_shared<const TreeOp>(
                    TreeOp::create(node, std::nullopt, vesk_fractional_index::FractionalIndex()))),
      change_of(arena, {kTreePeer, 1}, Frontiers(ID{kTreePeer, 0}), 1, forest,
                std::make_shared<const TreeOp>(
                    TreeOp::move(node, std::nullopt, vesk_fractional_index::FractionalIndex()))),
  };
  return updates_blob(changes, arena);
}

// Returned as fixed bytes, without going through the encoders or the seal used by the builders
// above. A change to the format therefore does not reach it, and the array has to be treated as
// one piece.
HostileBytes unreachable_tree_moves() {
  return {
    0x76, 0x65, 0x73, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x77, 0xc3, 0x79, 0xbc, 0x00, 0x04, 0x83, 0x03, 0x00, 0x2a, 0x00, 0x2a, 0x01, 0x10, 0x01, 0x0b,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01,
    0x00, 0x00, 0x01, 0x00, 0x29, 0x08, 0x04, 0x01, 0x00, 0x00, 0x14, 0x04, 0x00, 0x02, 0x00, 0x02,
    0x04, 0x00, 0x01, 0x00, 0x22, 0x04, 0x00, 0x00, 0x00, 0x24, 0x04, 0x00, 0x05, 0x00, 0x2c, 0x04,
    0x00, 0x04, 0x00, 0x30, 0x04, 0x00, 0x03, 0x00, 0x38, 0x04, 0x00, 0x00, 0x00, 0x3c, 0x35, 0x05,
    0x74, 0x69, 0x74, 0x6c, 0x65, 0x04, 0x74, 0x65, 0x78, 0x74, 0x04, 0x62, 0x6f, 0x6c, 0x64, 0x04,
    0x6c, 0x69, 0x6e, 0x6b, 0x04, 0x6c, 0x69, 0x73, 0x74, 0x01, 0x6b, 0x05, 0x63, 0x6f, 0x75, 0x6e,
    0x74, 0x06, 0x6d, 0x6f, 0x76, 0x69, 0x6e, 0x67, 0x04, 0x74, 0x72, 0x65, 0x65, 0x04, 0x6e, 0x61,
    0x6d, 0x65, 0x01, 0x6d, 0x10, 0x01, 0x02, 0x02, 0x06, 0x00, 0x0a, 0x03, 0x02, 0x40, 0x80, 0x02,
    0x50, 0x80, 0x02, 0x60, 0x80, 0x6c, 0x01, 0x04, 0x1d, 0x04, 0x00, 0x01, 0x02, 0x08, 0x00, 0x11,
    0x01, 0x04, 0x02, 0x00, 0x02, 0x07, 0x0a, 0x09, 0x0c, 0x04, 0x00, 0x03, 0x02, 0x0b, 0x04, 0x00,
    0x09, 0x08, 0x00, 0x02, 0x03, 0x07, 0x1d, 0x05, 0x00, 0x02, 0x01, 0x04, 0x00, 0x15, 0x10, 0x0f,
    0x08, 0x07, 0x0a, 0x02, 0x0b, 0x0e, 0x0d, 0x10, 0x0f, 0x04, 0x00, 0x07, 0x12, 0x01, 0x0f, 0x08,
    0x04, 0x03, 0x06, 0x00, 0x1a, 0x04, 0x0b, 0x09, 0x05, 0x0c, 0x00, 0x0c, 0x00, 0x08, 0x0b, 0x01,
    0x04, 0x06, 0x0b, 0x06, 0x10, 0x11, 0x0b, 0x0c, 0x00, 0x05, 0x0e, 0x0f, 0x10, 0x03, 0x0b, 0x12,
    0x04, 0x01, 0x01, 0x0b, 0x0a, 0x01, 0x01, 0x03, 0x08, 0x01, 0x01, 0x03, 0x0e, 0x01, 0x01, 0x02,
    0x0a, 0x01, 0x00, 0x86, 0x01, 0x05, 0x04, 0x73, 0x65, 0x65, 0x64, 0x09, 0x02, 0x0d, 0x68, 0xc3,
    0xa9, 0x6c, 0x6c, 0x6f, 0x20, 0x77, 0xc3, 0xb6, 0x72, 0x6c, 0x64, 0x84, 0x05, 0x02, 0x01, 0x80,
    0x05, 0x03, 0x05, 0x05, 0x78, 0x2e, 0x6f, 0x72, 0x67, 0x09, 0x01, 0x07, 0x03, 0x09, 0x00, 0x03,
    0x7d, 0x04, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x03, 0x00, 0x01, 0xff, 0x09,
    0x05, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x04, 0x07, 0x03, 0x05, 0x01, 0x61,
    0x05, 0x01, 0x62, 0x05, 0x01, 0x63, 0x09, 0x00, 0x00, 0x1d, 0x00, 0x01, 0x00, 0x1e, 0x00, 0x00,
    0x00, 0x1d, 0x00, 0x1f, 0x02, 0x00, 0x00, 0x1d, 0x05, 0x04, 0x6c, 0x65, 0x66, 0x74, 0x86, 0x03,
    0x03, 0x00, 0x02, 0x58, 0x59, 0x00, 0x00, 0x19, 0x00, 0x1a, 0x03, 0x07, 0x00, 0x1f, 0x01, 0x00,
    0x00, 0x1e, 0x7f, 0x05, 0x06, 0x66, 0x72, 0x6f, 0x6d, 0x20, 0x61, 0xf7, 0x01, 0x00, 0x12, 0x21,
    0x12, 0x01, 0x23, 0x03, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00, 0x24, 0x07, 0x04, 0x00,
    0x02, 0x01, 0x02, 0x04, 0x00, 0x04, 0x01, 0x30, 0x04, 0x00, 0x03, 0x01, 0x38, 0x04, 0x00, 0x00,
    0x00, 0x14, 0x04, 0x00, 0x05, 0x01, 0x2c, 0x04, 0x01, 0x00, 0x00, 0x08, 0x04, 0x00, 0x02, 0x00,
    0x1a, 0x18, 0x04, 0x62, 0x02, 0x6c, 0x64, 0x04, 0x6e, 0x61, 0x6d, 0x65, 0x05, 0x6e, 0x6f, 0x7f,
    0x65, 0x73, 0x05, 0x74, 0x69, 0x74, 0x6c, 0x65, 0x01, 0x6d, 0x0d, 0x01, 0x02, 0x02, 0x04, 0x00,
    0x07, 0x02, 0x02, 0x20, 0x80, 0x02, 0x30, 0x80, 0x3d, 0x01, 0x04, 0x0c, 0x0a, 0x00, 0x05, 0x02,
    0x00, 0x02, 0x04, 0x00, 0x08, 0x02, 0x01, 0x01, 0x12, 0x05, 0x06, 0x05, 0x14, 0x04, 0x03, 0x05,
    0x0b, 0x02, 0x01, 0x04, 0x00, 0x09, 0x02, 0x01, 0x04, 0x03, 0x06, 0x10, 0x03, 0x0c, 0x00, 0x06,
    0x09, 0x03, 0x0e, 0x09, 0x06, 0x10, 0x09, 0x0b, 0x03, 0x0b, 0x05, 0x08, 0x09, 0x04, 0x01, 0x01,
    0x02, 0x14, 0x01, 0x03, 0x03, 0x01, 0x14, 0x01, 0x03, 0x04, 0x01, 0x02, 0x06, 0x00, 0x06, 0x01,
    0x10, 0x04, 0x01, 0x01, 0x26, 0x05, 0x03, 0x04, 0x01, 0x04, 0x00, 0x28, 0x84, 0x09, 0x00, 0x01,
    0x02, 0x01, 0x1b, 0x01, 0x1e, 0x01, 0x00, 0x01, 0x1f, 0x01, 0x1d, 0x00, 0x00, 0x02, 0xff, 0xff,
    0xff, 0xff, 0x07, 0x00, 0x0a, 0x00, 0x01, 0x05, 0x04, 0x6c, 0x61, 0x74, 0x65, 0x0a, 0x09, 0x02,
    0x03, 0x62, 0x27, 0x73,
  };
}

HostileBytes tree_under_unknown_parent() { return tree_blob(false); }
HostileBytes tree_moved_under_unknown_parent() { return tree_blob(true); }

// Exports a shallow or state-only snapshot of a small text, removes one entry from the op log
// section and puts the blob together again. The other sections pass through as exported, so a
// reader finds valid parts that lack one key.
HostileBytes shallow_without_start_node(bool state_only) {
  VeskDoc doc;
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  must_ok(text.insert(0, "one ", PosType::Unicode), "insert");
  doc.commit_then_renew();
  must_ok(text.insert(4, "two", PosType::Unicode), "insert");
  doc.commit_then_renew();
  // The start given to the shallow export is the latest version, so the text's two commits lie at
  // or before the point where the kept history begins.
  const ExportMode mode = state_only ? ExportMode::state_only(std::nullopt)
                                     : ExportMode::shallow_snapshot(doc.oplog_frontiers());
  const HostileBytes blob = must_blob(doc.export_(mode), "shallow export");
  auto header = must(parse_header_and_body(blob), "a snapshot blob");
  Snapshot sections = must(split_snapshot_body(support::SharedBytes::copy_of(header.body)), "sections");
  vesk_kv_store::MemKvStore kv;
  if (!kv.import_all(sections.oplog_bytes)) vesk_common::panic("the op log section does not read");
  const std::vector<std::uint8_t> sf{'s', 'f'};
  (void)kv.remove(sf);
  // The store is exported anew after the removal, so its tables are written without the key, and
  // are not old bytes with a hole in them.
  sections.oplog_bytes = must(kv.export_all(), "op log section");
  HostileBytes out;
  write_blob_header(EncodeMode::FastSnapshot, out);
  encode_snapshot_sections(sections, out);
  seal_blob(out);
  return out;
}

namespace {

// Maps signed numbers to unsigned ones so that small values of either sign stay short: 0, -1, 1,
// -2 become 0, 1, 2, 3. For -1 the shift gives all ones but the lowest bit, and the complement of
// that is 1. The cast comes before the shift so that the work is done on unsigned bits.
void zigzag(HostileBytes& out, std::int64_t v) {
  support::leb128::append_unsigned(out, v < 0 ? ~(static_cast<std::uint64_t>(v) << 1)
                                              : static_cast<std::uint64_t>(v) << 1);
}

// A delta-run column of `n` rows: `first`, then each `step` more.
HostileBytes delta_run(std::uint64_t n, std::int64_t first, std::int64_t step) {
  // The column is a list of pairs, a run length and the difference each row of the run adds to the
  // row before. For n = 3, first 0 and step 1, the pairs (1, 0) and (2, 1) give the rows 0, 1, 2
  // in the bytes 02 00 04 02. The size hardly grows with `n`, which is how a small input can claim
  // millions of rows.
  HostileBytes col;
  zigzag(col, 1);
  zigzag(col, first);
  // A single row needs no second run, and writing one would give it the length zero. The first row
  // is written whatever `n` is, so callers pass at least 1.
  if (n > 1) {
    zigzag(col, static_cast<std::int64_t>(n - 1));
    zigzag(col, step);
  }
  return col;
}

// Writes the number of columns, then each column behind its byte length. Two empty columns come
// out as 02 00 00, so an empty table still states how many columns it has. The columns need not
// agree in their number of rows, as nothing here compares them.
void append_table(HostileBytes& out, std::initializer_list<HostileBytes> columns) {
  support::leb128::append_unsigned(out, columns.size());
  for (const HostileBytes& c : columns) {
    support::leb128::append_unsigned(out, c.size());
    out.insert(out.end(), c.begin(), c.end());
  }
}

// The body is copied before it is split, so the sections stay valid when the blob passed in was a
// temporary, as it is for the callers below.
Snapshot sections_of(const HostileBytes& blob) {
  auto header = must(parse_header_and_body(blob), "a snapshot blob");
  return must(split_snapshot_body(support::SharedBytes::copy_of(header.body)), "sections");
}

// The way back from sections_of: joins the sections under a snapshot header and seals the result.
// Edits to a section have to be finished before this is called.
HostileBytes snapshot_of(const Snapshot& sections) {
  HostileBytes out;
  write_blob_header(EncodeMode::FastSnapshot, out);
  encode_snapshot_sections(sections, out);
  seal_blob(out);
  return out;
}

// `doc`'s snapshot with the stored state of `id` given the payload
// `payload` (its header kept).
HostileBytes with_state_payload(VeskDoc& doc, const ContainerID& id, const HostileBytes& payload) {
  // The document must already hold state for `id`, which is why the callers make and commit an
  // edit to the container first. The exported blob supplies the op log and every other entry, so
  // the snapshot differs from a real one in this container's payload alone.
  Snapshot sections = sections_of(must_blob(doc.export_(ExportMode::snapshot()), "snapshot"));
  vesk_kv_store::MemKvStore kv;
  if (!sections.state_bytes || !kv.import_all(*sections.state_bytes))
    vesk_common::panic("the state section does not read");
  const std::vector<std::uint8_t> key = id.to_bytes();
  // State entries are keyed by the container id's bytes. A failed read and a missing entry are
  // told apart here, and both stop the builder.
  auto held = must(kv.get(key), "the stored state");
  if (!held) vesk_common::panic("no stored state for the container");
  const auto header = must(ContainerWrapper::decode_header(held->span()), "its header");
  // The header ends at the payload offset, so these are the stored bytes up to there, and the
  // crafted payload takes the place of all that followed.
  HostileBytes value(held->span().begin(), held->span().begin() + static_cast<std::ptrdiff_t>(header.payload_offset));
  value.insert(value.end(), payload.begin(), payload.end());
  kv.set(key, support::SharedBytes(std::move(value)));
  sections.state_bytes = must(kv.export_all(), "state section");
  return snapshot_of(sections);
}

}  // namespace

// Claims `n` positions for a list whose history holds a single insert. The position ids run over
// counters the version does not have, so a reader can find the contradiction by comparing the
// claimed count with the version, before it makes room for the rows.
HostileBytes movable_list_hidden_positions(std::uint64_t n) {
  VeskDoc doc;
  doc.start_auto_commit();
  // This one element gives the container a stored state whose payload can be replaced.
  must_ok(try_get_movable_list(doc, "moves")->insert(0, VeskValue::I64(1)), "insert");
  doc.commit_then_renew();
  const PeerID peer = doc.peer_id();
  // No visible value; one peer; items: the sentinel row alone, `n` hidden
  // positions after it; `n` position ids of the peer, counters 0 on.
  HostileBytes payload;
  // The visible value is written as an empty list, in keeping with the rows below, where every
  // claimed position is hidden.
  state::value_decode::encode_list({}, payload);
  state::encode_peer_table(std::span(&peer, 1), payload);
  payload.push_back(4);
  // One row that holds the number `n` itself, not `n` rows. The position ids in the next table are
  // what spells out `n` rows, so the two have to be given the same count.
  append_table(payload, {delta_run(1, static_cast<std::int64_t>(n), 0), {0, 1}, {0, 1}});
  append_table(payload, {delta_run(n, 0, 0), delta_run(n, 0, 1), delta_run(n, 0, 0)});
  append_table(payload, {{}, {}});
  append_table(payload, {{}, {}});
  return with_state_payload(doc, ContainerID::new_root("moves", ContainerType::MovableList), payload);
}

// Claims `n` nodes for a tree in which no node was ever created. The tree is a child of the map
// "meta" and not a root, so its stored state is found by the id the handler returns and not by a
// name.
HostileBytes tree_of_nodes(std::uint64_t n) {
  VeskDoc doc;
  doc.start_auto_commit();
  const TreeHandler tree = must(try_get_map(doc, "meta")->insert_container("tree", TreeHandler()), "a tree");
  doc.commit_then_renew();
  const PeerID peer = doc.peer_id();
  HostileBytes payload;
  state::encode_peer_table(std::span(&peer, 1), payload);
  payload.push_back(4);
  // Node ids: the peer, counters 0 on; nodes: all top-level, moved last by
  // the op at counter 0, at the one position: a plain column of `n` zeros
  // that the state table's LZ4 stores in a few kilobytes.
  append_table(payload, {delta_run(n, 0, 0), delta_run(n, 0, 1)});
  HostileBytes positions_idx;
  support::leb128::append_unsigned(positions_idx, n);
  // Unlike the run columns, this one costs a byte for each node, so 4.1 million nodes make a
  // payload of over four megabytes before the store compresses it. Each zero refers to the first
  // entry of the position table, the only one there is.
  positions_idx.resize(positions_idx.size() + n, 0);
  append_table(payload, {delta_run(n, 0, 0), delta_run(n, 0, 0), delta_run(n, 0, 0), delta_run(n, 0, 0),
                         positions_idx});
  const vesk_fractional_index::FractionalIndex at;
  HostileBytes table{1};
  HostileBytes shared{2, 0};
  HostileBytes rest{1};
  // The one shared position is a default FractionalIndex. Its length is asked of the value and not
  // written as a number, so the entry stays right whatever bytes that index has.
  support::leb128::append_unsigned(rest, at.as_bytes().size());
  rest.insert(rest.end(), at.as_bytes().begin(), at.as_bytes().end());
  append_table(table, {shared, rest});
  // The position table is nested in the payload as a blob of its own, so it is built to the end
  // first and then appended behind its byte length.
  support::leb128::append_unsigned(payload, table.size());
  payload.insert(payload.end(), table.begin(), table.end());
  payload.push_back(0);
  return with_state_payload(doc, tree.id(), payload);
}

// Fills an op log store with `blocks` blocks of one peer, each deleting the same map key 4,096
// times, so the entries are alike and the counters run on without a gap. `blocks` has to be at
// least 1, because the frontiers name the last op, at the end counter minus one.
HostileBytes blocks_of_deletes(std::size_t blocks) {
  constexpr PeerID kPeer = 0xBAD0008;
  constexpr Counter kOps = 4096;
  SharedArena arena;
  const ContainerIdx meta = arena.register_container(ContainerID::new_root("meta", ContainerType::Map));
  // Every block but the first depends on the op right before it, which chains them into one
  // history. The Lamport time equals the counter throughout, as there is no other peer.
  const auto block_at = [&](Counter at) {
    Change c;
    c.id = {kPeer, at};
    c.lamport = static_cast<Lamport>(at);
    if (at > 0) c.deps = Frontiers(ID{kPeer, at - 1});
    for (Counter i = 0; i < kOps; ++i)
      c.push_op(arena.inner_convert_op(MapSet{InternalString("k"), std::nullopt}, at + i, meta));
    return encode_block(std::span(&c, 1), arena);
  };
  // The first block, and one later block whose leading range numbers
  // (counter start, lamport start) are written anew for each place.
  const Bytes first = block_at(0);
  // One encoded block serves for all later places because what follows its leading numbers is the
  // same for each: the same ops and a dependency on the op just before. The first block has no
  // dependency and so cannot be the pattern.
  const Bytes later = block_at(kOps);
  ByteView rest = later;
  for (int i = 0; i < 3; ++i) (void)block::read_uleb64(rest);  // counter start, length, lamport start
  // What is left after the three reads gives the offset where the shared part starts. For this
  // block each number is 4096 and takes two bytes, so the offset is 6; the new numbers may be
  // longer, which is why they are written afresh and not patched in place.
  const std::size_t lamport_len_at = later.size() - rest.size();
  vesk_kv_store::MemKvStore kv;
  // A key is the peer in eight bytes and then the counter in four, both with the highest byte
  // first. That makes the byte order of the keys the order of the counters: 4096 ends in 00 00 10
  // 00 and sorts before 8192 with 00 00 20 00.
  const auto key_of = [](Counter at) {
    std::vector<std::uint8_t> key;
    for (int b = 7; b >= 0; --b) key.push_back(static_cast<std::uint8_t>(kPeer >> (8 * b)));
    for (int b = 3; b >= 0; --b) key.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(at) >> (8 * b)));
    return key;
  };
  kv.set(key_of(0), support::SharedBytes(HostileBytes(first.begin(), first.end())));
  for (std::size_t i = 1; i < blocks; ++i) {
    const Counter at = static_cast<Counter>(i) * kOps;
    HostileBytes b;
    support::leb128::append_unsigned(b, static_cast<std::uint64_t>(at));
    support::leb128::append_unsigned(b, static_cast<std::uint64_t>(kOps));
    support::leb128::append_unsigned(b, static_cast<std::uint64_t>(at));
    b.insert(b.end(), later.begin() + static_cast<std::ptrdiff_t>(lamport_len_at), later.end());
    kv.set(key_of(at), support::SharedBytes(std::move(b)));
  }
  const Counter end = static_cast<Counter>(blocks) * kOps;
  VersionVector vv;
  // The version holds the end, one past the last counter, while the frontiers name the last op
  // itself. For 3,000 blocks these are 12,288,000 and 12,287,999, and the two entries must agree
  // with the blocks for the input to be about its size only.
  vv.insert(kPeer, end);
  const std::vector<std::uint8_t> vv_key{'v', 'v'}, fr_key{'f', 'r'};
  kv.set(vv_key, support::SharedBytes(vv.encode()));
  kv.set(fr_key, support::SharedBytes(Frontiers(ID{kPeer, end - 1}).encode()));
  Snapshot sections;
  sections.oplog_bytes = must(kv.export_all(), "op log section");
  return snapshot_of(sections);
}

// Two documents edit the same root text without knowing of each other, and one imports the other's
// history, which leaves it with two heads. The state-only export then shows both edits, while the
// altered frontiers name only one of them.
HostileBytes state_only_with_short_frontiers() {
  VeskDoc a, b;
  a.start_auto_commit();
  b.start_auto_commit();
  must_ok(try_get_text(a, "text")->insert(0, "a", PosType::Unicode), "insert");
  must_ok(try_get_text(b, "text")->insert(0, "b", PosType::Unicode), "insert");
  a.commit_then_renew();
  b.commit_then_renew();
  const HostileBytes theirs = must_blob(b.export_(ExportMode::all_updates()), "export");
  must(a.import_with_history_mode(theirs, InternalString(), 0), "merge");
  Snapshot sections = sections_of(must_blob(a.export_(ExportMode::state_only(std::nullopt)), "state-only export"));
  vesk_kv_store::MemKvStore kv;
  if (!kv.import_all(sections.oplog_bytes)) vesk_common::panic("the op log section does not read");
  const std::vector<std::uint8_t> fr{'f', 'r'};
  auto held = must(kv.get(fr), "fr");
  if (!held) vesk_common::panic("no fr");
  auto frontiers = must(Frontiers::decode(held->span()), "the frontiers");
  // With any other number of heads, cutting the frontiers to one id would not give the intended
  // contradiction, so the builder stops.
  if (frontiers.size() != 2) vesk_common::panic("a state-only export of two heads");
  kv.set(fr, support::SharedBytes(Frontiers(frontiers.ids().front()).encode()));
  sections.oplog_bytes = must(kv.export_all(), "op log section");
  return snapshot_of(sections);
}

// Makes a chain of `n` changes of one op each. Only the first depends on something absent, but
// each later change depends on the one before it, so none can be applied until that one op
// arrives.
HostileBytes waiting_changes(std::size_t n) {
  SharedArena arena;
  const ContainerIdx meta = arena.register_container(ContainerID::new_root("meta", ContainerType::Map));
  std::vector<Change> changes;
  changes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Counter at = static_cast<Counter>(i);
    // The absent op belongs to peer 0xBAD0009, a number the peer constants above leave out, so no
    // other input supplies it by chance.
    const Frontiers deps = i == 0 ? Frontiers(ID{kParkedPeer + 1, 5}) : Frontiers(ID{kParkedPeer, at - 1});
    // Lamport times start at 6, past the counter 5 of the absent op, and rise with the chain: for
    // n = 3 the counters 0, 1, 2 have the times 6, 7, 8.
    changes.push_back(change_of(arena, {kParkedPeer, at}, deps, static_cast<Lamport>(6 + i), meta,
                                MapSet{InternalString("n"), VeskValue::I64(at)}));
  }
  return updates_blob(changes, arena);
}

// Reads the file in binary mode, so no platform translates its bytes. A file that cannot be opened
// yields no bytes, and so is caught by the same check as an empty one.
HostileBytes recorded_snapshot(std::string_view file) {
  const std::string path = std::string(VESK_DOC_FIXTURES) + "/" + std::string(file);
  std::ifstream in(path, std::ios::binary);
  HostileBytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (out.empty()) vesk_common::panic("no recorded input " + path);
  return out;
}

// Every call builds all the inputs again, the large ones included, so a caller that needs them
// more than once does better to keep the vector. A panic in any builder, such as for a recorded
// file that is not there, ends the whole list and not just its entry. Entries that give only a
// name and bytes leave the other fields to the defaults of HostileInput.
std::vector<HostileInput> hostile_inputs() {
  return {
      {"a child container of kind 128", child_of_kind(128)},
      {"a child container of kind 255", child_of_kind(255)},
      {"a child container of kind 9, unknown to this engine", child_of_kind(9)},
      {"a root map named by a NUL", scalar_in_root_named(std::string_view("\0", 1))},
      {"a root map with an empty name", scalar_in_root_named("")},
      {"a root map named with a '/'", scalar_in_root_named("a/b")},
      {"a root map named as a mergeable child without a payload", scalar_in_root_named("\xF0\x9F\xA4\x9D:")},
      {"a delete of a style's start anchor alone", style_start_deleted()},
      {"a delete of a style's start anchor by its position, naming a character", style_start_deleted_by_position()},
      {"a text delete naming another character than its position holds", delete_naming_others(ContainerType::Text)},
      {"a list delete naming another element than its position holds", delete_naming_others(ContainerType::List)},
      {"a movable-list delete naming another element than its position holds",
       delete_naming_others(ContainerType::MovableList)},
      {"a movable-list move whose source is another element's place", move_taking_another(), true, true,
       "from a position that stands for"},
      {"a text insert into a text no op creates", op_on_uncreated_container(ContainerType::Text, false)},
      {"a list insert into a list whose id names an op creating nothing",
       op_on_uncreated_container(ContainerType::List, true)},
      {"a tree node created under a parent never created", tree_under_unknown_parent()},
      {"a tree node moved under a parent never created", tree_moved_under_unknown_parent()},
      {"a tree node moved into another tree", tree_node_moved_into_another_tree()},
      {"a shallow snapshot without its start node", shallow_without_start_node(false), true},
      {"a state-only snapshot without its start node", shallow_without_start_node(true), true},
      {"empty text and list inserts", empty_inserts(), false, false},
      {"a movable list of ten million hidden positions", movable_list_hidden_positions(10'000'000), true, true,
       "more positions than the version holds ops"},
      {"a movable list of a hundred million hidden positions", movable_list_hidden_positions(100'000'000), true,
       true, "more positions than the version holds ops"},
      {"a tree of a million nodes", tree_of_nodes(1'000'000), true, true, "more nodes than the input can hold"},
      // The most a single stored state of LZ4 takes.
      {"a tree of 4.1 million nodes", tree_of_nodes(4'100'000), true, true, "more nodes than the input can hold"},
      {"3,000 blocks of 4,096 one-key deletes", blocks_of_deletes(3000), true, true,
       "more ops than the snapshot's bytes can hold"},
      {"30,000 blocks of 4,096 one-key deletes", blocks_of_deletes(30000), true, true,
       "more ops than the snapshot's bytes can hold"},
      {"a state-only snapshot whose frontiers name one of two heads", state_only_with_short_frontiers(), true, true,
       "corrupted"},
      {"more changes waiting for a change never sent than a document keeps", waiting_changes(10'001), true},
      // Snapshots whose entries were edited past every checksum.
      {"a snapshot whose first change block does not parse", recorded_snapshot("snapshot-unparsed-block.bin"), true,
       true, "cannot parse change block"},
      {"a shallow snapshot whose root text state does not read", recorded_snapshot("shallow-root-text-value.bin"),
       true, true, "Decode list value failed"},
      {"a snapshot whose stored state is not what its history gives",
       recorded_snapshot("snapshot-state-not-history.bin"), true, false},
      {"a shallow snapshot whose kept history moves an element it never creates",
       recorded_snapshot("shallow-move-of-unknown-element.bin"), true, true, "causal history"},
      {"a shallow snapshot whose kept history moves a tree node under a node it never creates",
       recorded_snapshot("shallow-tree-move-under-uncreated-node.bin"), true, true,
       "which was not created in the op's causal history"},
      {"a shallow snapshot whose stored state is not what its root and kept history give",
       recorded_snapshot("shallow-state-not-history.bin"), true, false},
      {"a shallow snapshot whose op log decompresses past the budget of its bytes",
       recorded_snapshot("shallow-history-past-budget.bin"), true, true, "decompressed block is too large"},
      // Roots holding the state of a tree, a movable list or a text that no
      // root reaches, which the kept history edits.
      {"a shallow snapshot whose kept history moves nodes of a tree no root reaches",
       recorded_snapshot("shallow-root-unreached-tree.bin"), true, true,
       "which no op in its causal history creates"},
      {"a shallow snapshot whose kept history moves elements of a movable list no root reaches",
       recorded_snapshot("shallow-root-unreached-movable-list.bin"), true, true,
       "which no op in its causal history creates"},
      {"a shallow snapshot whose kept history edits a text no root reaches",
       recorded_snapshot("shallow-root-unreached-text.bin"), true, true, "which no op in its causal history creates"},
      // A change block's Lamport times take 32 bits, which a state stores as
      // wrapping differences from the counter.
      {"a shallow snapshot whose kept history inserts text at a Lamport time past 2^31",
       recorded_snapshot("shallow-text-lamport-past-2-31.bin"), true, false},
  };
}

}  // namespace vesk_internal::testing
