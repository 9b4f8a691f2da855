// A snapshot whose state section leaves out containers that their stored
// parents name still loads to the source's value: their states come from
// the history the snapshot carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-kv-store/mem_store.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskValue;
using Bytes = std::vector<std::uint8_t>;

// The value of a container with every container value in it replaced by
// that container's own value, all the way down.
VeskValue deep_value(VeskDoc& doc, const ContainerID& id) {
  VeskDocInner& d = *doc.inner();
  // A container the store has no value for compares as an empty one of its kind, so a state that
  // was never stored and one that is stored empty give the same result.
  std::optional<VeskValue> v;
  {
    // The inner block gives the state lock back before the expansion, which comes back into this
    // function for each child container and takes the same lock again.
    auto st = d.state.lock();
    v = (*st)->store().get_value(d.arena.register_container(id));
  }
  if (!v) return id.container_type().default_value();
  // The lambda is handed itself as `self` so that it can recurse into lists and maps. Container
  // values go back through deep_value, which looks their state up; plain values are returned as
  // they are.
  const auto expand = [&](const auto& self, const VeskValue& x) -> VeskValue {
    if (const ContainerID* c = x.as_container()) return deep_value(doc, *c);
    if (const auto* l = x.as_list()) {
      std::vector<VeskValue> items;
      for (const VeskValue& e : l->items()) items.push_back(self(self, e));
      return VeskValue::List(std::move(items));
    }
    if (const auto* m = x.as_map()) {
      vesk_common::VeskMap out;
      for (const auto& [k, e] : m->entries()) out[k] = self(self, e);
      return VeskValue::Map(std::move(out));
    }
    return x;
  };
  return expand(expand, *v);
}

// The snapshot with the named containers taken out of its state section,
// sealed again.
Bytes without_states(const Bytes& blob, const std::vector<ContainerID>& ids) {
  auto header = parse_header_and_body(blob);
  EXPECT_TRUE(header);
  auto sections = split_snapshot_body(support::SharedBytes::copy_of(header->body));
  EXPECT_TRUE(sections);
  EXPECT_TRUE(sections->state_bytes);
  // The state section is a key-value store keyed by the bytes of container ids, so one state can
  // be dropped by key while the others keep their stored bytes.
  vesk_kv_store::MemKvStore kv;
  EXPECT_TRUE(kv.import_all(*sections->state_bytes));
  for (const ContainerID& id : ids) {
    const Bytes key = id.to_bytes();
    auto removed = kv.remove(key);
    // Removal has to find the key: a container that was not stored in the first place would make
    // its case pass without testing anything.
    EXPECT_TRUE(removed && *removed) << id.debug();
  }
  // Only the state section is replaced. The op log section goes out as it was read, which leaves
  // the loader the history to compute the dropped states from.
  sections->state_bytes = *kv.export_all();
  Bytes out;
  write_blob_header(EncodeMode::FastSnapshot, out);
  encode_snapshot_sections(*sections, out);
  seal_blob(out);
  return out;
}

// Builds a document with a child of several kinds under one root map, drops chosen states from its
// snapshot, and expects the loaded document to match the source, both directly and after a second
// export and load.
TEST(SnapshotHistory, StatesLeftOutAreComputedFromHistory) {
  // Two peers edit concurrently, so the history to replay has branches.
  VeskDoc a;
  a.start_auto_commit();
  MapHandler m = *try_get_map(a, "m");
  ASSERT_TRUE(m.insert("title", VeskValue::String("notes")));
  TextHandler body = *m.insert_container("body", TextHandler());
  ASSERT_TRUE(body.insert(0, "hello world", PosType::Unicode));
  ListHandler items = *m.insert_container("items", ListHandler());
  ASSERT_TRUE(items.insert(0, VeskValue::I64(1)));
  // The map goes in behind the value 1, so the list reads [1, {k: v}] and holds a container that
  // can be left out with its parent or without it.
  MapHandler inner = *items.insert_container(1, MapHandler());
  ASSERT_TRUE(inner.insert("k", VeskValue::String("v")));
  TreeHandler tree = *m.insert_container("tree", TreeHandler());
  const TreeID top = *tree.create(TreeParentId::root(), 0);
  ASSERT_TRUE(tree.create(TreeParentId::node(top), 0));
  ASSERT_TRUE(tree.get_meta(top)->insert("name", VeskValue::String("top")));
  CounterHandler count = *m.insert_container("count", CounterHandler());
  ASSERT_TRUE(count.increment(2.5));
  a.commit_then_renew();

  VeskDoc b;
  b.start_auto_commit();
  // b starts from a's first commit. Everything either peer does from here until a imports b's
  // updates is concurrent with the other's edits.
  ASSERT_TRUE(b.import_with_history_mode(*a.export_(ExportMode::all_updates()), InternalString(), 0));
  TextHandler b_body(try_get_map(b, "m")->get_("body")->as_handler()->basic());
  // On b, "hello world" loses its first six characters and becomes "world", then "dear world"
  // after the insert.
  ASSERT_TRUE(b_body.delete_(0, 6, PosType::Unicode));
  ASSERT_TRUE(b_body.insert(0, "dear ", PosType::Unicode));
  // a has not seen b's edits, so position 11 is the end of its own "hello world". Merged, the two
  // sides give "dear world!", and the list becomes [0, 1, {k: v}].
  ASSERT_TRUE(body.insert(11, "!", PosType::Unicode));
  ASSERT_TRUE(items.insert(0, VeskValue::I64(0)));
  a.commit_then_renew();
  b.commit_then_renew();
  ASSERT_TRUE(a.import_with_history_mode(*b.export_(ExportMode::all_updates()), InternalString(), 0));

  const ContainerID root = ContainerID::new_root("m", ContainerType::Map);
  // The expected value is taken from the merged document itself, after b's updates are in, so it
  // covers both branches.
  const VeskValue want = deep_value(a, root);
  ASSERT_EQ(body.to_string(), "dear world!");
  const Bytes snapshot = *a.export_(ExportMode::snapshot());
  const ContainerID meta = tree_meta_container(top);
  // The cases drop a parent while its child's state stays, a child while its parent stays, and
  // both at once, since a computed state has to fit beside stored ones in each arrangement.
  const struct {
    const char* name;
    std::vector<ContainerID> left_out;
  } cases[] = {
      {"a text", {body.id()}},
      {"a counter", {count.id()}},
      {"a list whose child map is kept", {items.id()}},
      {"a list and its child map", {items.id(), inner.id()}},
      {"a tree whose metadata is kept", {tree.id()}},
      {"a tree node's metadata", {meta}},
      {"every child", {body.id(), count.id(), items.id(), inner.id(), tree.id(), meta}},
  };
  for (const auto& c : cases) {
    auto loaded = VeskDoc::from_snapshot(without_states(snapshot, c.left_out));
    // The error is read only when the assertion fails, as gtest evaluates the streamed message
    // just then.
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(deep_value(*loaded, root).debug(), want.debug()) << c.name;
    // The computed states are part of the document's own snapshot.
    auto again = VeskDoc::from_snapshot(*loaded->export_(ExportMode::snapshot()));
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(deep_value(*again, root).debug(), want.debug()) << c.name;
    // And it goes on taking peers' changes.
    ASSERT_TRUE(loaded->import_with_history_mode(*b.export_(ExportMode::all_updates()), InternalString(), 0));
    // These updates were already in a's history when the snapshot was exported, so importing them
    // again must leave the value unchanged.
    EXPECT_EQ(deep_value(*loaded, root).debug(), want.debug()) << c.name;
  }
}

}  // namespace
}  // namespace vesk_internal
