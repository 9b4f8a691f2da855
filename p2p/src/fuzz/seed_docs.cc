/*
 * Builds linked documents for two peers. a makes a first round of edits, which sync copies to base
 * and b; then a and b edit the same content without seeing each other, and b's edits are merged
 * into a. So base keeps the shared start, b lacks a's second round, and a holds everything. Peer
 * makes the edits and predicts the ids of new containers and nodes from the next op counter, so
 * the op that creates one must directly follow the prediction.
 */
#include "fuzz/seed_docs.h"

#include <memory>
#include <string>
#include <vector>

#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/event/handler.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/state/movable_list/movable_list_state.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/state/tree/tree_state.h"

namespace vesk_fuzz {

using namespace vesk_internal;
using vesk_common::ContainerType;
using vesk_common::IdLp;
using vesk_common::TreeID;
using vesk_common::VeskValue;

namespace {

// One peer's edits, one change per call: texts through their handler, so
// that marks and deletes hold the positions an editor gives them, the
// rest as raw ops.
struct Peer {
  VeskDoc& doc;

  // The end of this peer's ops in the op log is the counter its next op gets; 0 before the first.
  Counter next() const { return doc.oplog_vv().get(doc.peer_id()).value_or(0); }
  void edit(testing::LocalOps ops) {
    doc.with_barrier([&] { (void)testing::local_edit(doc, std::move(ops)); });
  }
  void edit(const ContainerID& c, RawOpContent op) { edit({{c, std::move(op)}}); }

  // A new child of `kind` under `key` of the map `parent`.
  ContainerID child(const ContainerID& parent, const char* key, ContainerType kind) {
    // The id is that of the op about to be made: with five ops so far it carries counter 5, and
    // the MapSet below takes that counter.
    const ContainerID id = ContainerID::new_normal({doc.peer_id(), next()}, kind);
    edit(parent, MapSet{key, VeskValue::Container(id)});
    return id;
  }
  void text(const ContainerID& t, std::vector<TextDelta> delta) {
    const Handler h = Handler::new_attached(t, doc.inner(), doc.inner()->arena);
    TextHandler text(h.basic());
    (void)run_with_transaction(
        doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, delta); });
    // Committing here ends the edit as a change of its own and puts it in the op log, where next()
    // counts it.
    doc.commit_then_renew();
  }
  void mark(const ContainerID& t, std::size_t from, std::size_t to, const char* key, VeskValue v) {
    vesk_common::VeskMap style;
    style.insert_or_assign(key, std::move(v));
    // `to` must not be below `from`, as the difference is unsigned. mark(6, 11) skips 6 and styles
    // 5.
    text(t, {TextDelta::retain(from), TextDelta::retain(to - from, std::move(style))});
  }
  TreeID node(const ContainerID& tree, std::optional<TreeID> parent, std::uint8_t at) {
    const TreeID id{doc.peer_id(), next()};
    // The first index byte orders siblings: 0x40 comes before 0x60.
    edit(tree, std::make_shared<const TreeOp>(
                   TreeOp::create(id, parent, FractionalIndex::from_bytes({at, 0x80}))));
    return id;
  }
  void move(const ContainerID& tree, TreeID node, std::optional<TreeID> parent, std::uint8_t at) {
    edit(tree, std::make_shared<const TreeOp>(
                   TreeOp::move(node, parent, FractionalIndex::from_bytes({at, 0x80}))));
  }
  // The position id and element id of a movable list's visible items, in
  // order.
  std::vector<std::pair<ID, IdLp>> elements(const ContainerID& list) {
    std::vector<std::pair<ID, IdLp>> out;
    VeskDocInner& d = *doc.inner();
    // The ids are copied out under the state's lock, which is released on return, before the
    // caller edits.
    auto st = d.state.lock();
    auto s = (*st)->store().get_container(d.arena.register_container(list));
    // A list that is not there gives an empty result, which is why callers check the size before
    // indexing.
    if (!s || !*s || !(*s)->as_movable_list()) return out;
    (*s)->as_movable_list()->for_each_item([&](const movable_list::ListItem& item) {
      // Positions no element points to are skipped, so an index into `out` matches the visible
      // order.
      if (item.pointed_by) out.emplace_back(item.id.id(), item.pointed_by->to_idlp());
    });
    return out;
  }
};

// Sends only what `to` lacks by its version vector. If the export fails, `to` stays as it was.
void sync(VeskDoc& from, VeskDoc& to) {
  auto blob = from.export_(ExportMode::updates(to.oplog_vv()));
  if (blob) (void)to.import_with_history_mode(*blob, InternalString(), 0);
}

}  // namespace

SeedDocs::SeedDocs() {
  // Fixed peer ids, set before the first edit; the id of `inner` below repeats the 11.
  a.inner()->peer->store(11);
  b.inner()->peer->store(22);
  a.start_auto_commit();
  b.start_auto_commit();
  Peer p{a};
  const ContainerID root = ContainerID::new_root("m", ContainerType::Map);
  p.edit(root, MapSet{"title", VeskValue::String("seed")});
  const ContainerID text = p.child(root, "text", ContainerType::Text);
  p.text(text, {TextDelta::insert("héllo wörld")});
  // The text has 11 characters but 13 bytes in UTF-8, so marks placed by the wrong unit would land
  // elsewhere.
  p.mark(text, 0, 5, "bold", VeskValue::Bool(true));
  p.mark(text, 6, 11, "link", VeskValue::String("x.org"));
  const ContainerID list = p.child(root, "list", ContainerType::List);
  const ContainerID inner = ContainerID::new_normal({11, p.next()}, ContainerType::Map);
  p.edit(list, ListOp{RawListInsert{{VeskValue::Container(inner)}, 0}});
  p.edit(list, ListOp{RawListInsert{{VeskValue::I64(-3), VeskValue::Double(2.5)}, 1}});
  p.edit(inner, MapSet{"k", VeskValue::Binary({0, 1, 255})});
  const ContainerID count = p.child(inner, "count", ContainerType::Counter);
  p.edit(count, RawCounter{2.5});
  const ContainerID moving = p.child(root, "moving", ContainerType::MovableList);
  p.edit(moving, ListOp{RawListInsert{
                     {VeskValue::String("a"), VeskValue::String("b"), VeskValue::String("c")}, 0}});
  const ContainerID tree = p.child(root, "tree", ContainerType::Tree);
  const TreeID top = p.node(tree, std::nullopt, 0x40);
  const TreeID left = p.node(tree, top, 0x40);
  const TreeID right = p.node(tree, top, 0x60);
  p.edit(tree_meta_container(left), MapSet{"name", VeskValue::String("left")});
  sync(a, base);
  sync(a, b);

  // Concurrent edits over the same content.
  p.mark(text, 6, 8, "link", VeskValue::Null());
  p.text(text, {TextDelta::retain(3), TextDelta::insert("XY")});
  {
    const auto e = p.elements(moving);
    if (e.size() == 3) p.edit(moving, ListOp{ListMove{0, e[0].second, 2}});
    // e[1] names the element and not its place, so it still means "b" after "a" has moved.
    if (e.size() == 3) p.edit(moving, ListOp{ListSet{e[1].second, VeskValue::I64(7)}});
  }
  p.move(tree, right, left, 0x50);
  p.edit(count, RawCounter{-1});
  p.edit(root, MapSet{"title", VeskValue::String("from a")});
  // Must be taken before the final sync, which adds b's changes to a.
  a_before_merge = a.oplog_frontiers();

  Peer q{b};
  q.mark(text, 2, 9, "bold", VeskValue::Bool(true));
  // From inside the bold run to inside the link, across the link's start.
  q.text(text, {TextDelta::retain(4), TextDelta::delete_(4)});
  {
    const auto e = q.elements(moving);
    if (e.size() == 3) q.edit(moving, ListOp{ListMove{2, e[2].second, 0}});
    // Read again because the move changed the order to c, a, b. f[1] is now "a", the element the
    // other peer moves concurrently.
    const auto f = q.elements(moving);
    if (f.size() == 3) q.edit(moving, ListOp{DeleteSpanWithId{f[1].first, {1, 1}}});
  }
  // The other peer puts `right` under `left` at the same time. Each move is valid alone, but
  // together they would form a cycle that the merge has to settle.
  q.move(tree, left, right, 0x30);
  q.edit(tree, std::make_shared<const TreeOp>(TreeOp::remove(top)));
  const TreeID late = q.node(tree, std::nullopt, 0x20);
  q.edit(tree_meta_container(late), MapSet{"name", VeskValue::String("late")});
  q.edit(count, RawCounter{10});
  const ContainerID notes = q.child(root, "notes", ContainerType::Text);
  q.text(notes, {TextDelta::insert("b's")});
  // Sets no value against the concurrent "from a", so the merge meets a conflict on one key.
  q.edit(root, MapSet{"title", std::nullopt});
  sync(b, a);
}

// Built on the first call and shared by later ones, hence const.
const SeedDocs& seed_docs() {
  static const SeedDocs d;
  return d;
}

}  // namespace vesk_fuzz
