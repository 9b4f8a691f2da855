/*
 * Checks the root scans at two levels. The first tests build changes by hand and hand them to the
 * scans under the op log lock without importing them, so the outcome rests on those changes, the
 * arena and whatever the log already holds. The later ones export real updates from one document,
 * import them into another, and then ask the container store for the root or read the values back
 * through handlers.
 */
#include "vesk-internal/doc/root_materialize.h"

#include <gtest/gtest.h>

#include "vesk-common/mergeable.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;

// The arena reference points into the document, so doc has to be declared first: members are
// initialised in declaration order.
struct Fixture {
  VeskDoc doc;
  SharedArena& arena = doc.inner()->arena;

  ContainerIdx root(std::string_view name, ContainerType kind) {
    return arena.register_container(ContainerID::new_root(name, kind));
  }
  // Ops take consecutive counters from the given one. Two ops from 0 get counters 0 and 1, so the
  // next change of that peer has to start at 2.
  static Change change(PeerID peer, Counter counter, std::vector<std::pair<ContainerIdx, MapSet>> ops,
                       Frontiers deps = {}) {
    Change c;
    c.id = ID{peer, counter};
    c.deps = std::move(deps);
    Counter at = counter;
    for (auto& [idx, set] : ops) c.ops.push_back(Op{at++, idx, InnerContent(std::move(set))});
    return c;
  }
  static MapSet set(std::string_view key, VeskValue v) { return MapSet{InternalString(key), std::move(v)}; }

  std::optional<IsolatedScalarRootBatch> batch(const std::vector<Change>& changes) {
    // The scan expects its caller to hold this lock. It is let go on return, so a test can ask
    // about one batch after another.
    auto oplog = doc.inner()->oplog.lock();
    return isolated_scalar_root_batch(**oplog, changes);
  }
};

TEST(RootMaterialize, IsolatedScalarBatchOfNewPeers) {
  Fixture f;
  const ContainerIdx meta = f.root("meta", ContainerType::Map);
  const std::vector<Change> one = {
      Fixture::change(7, 0, {{meta, Fixture::set("a", VeskValue::String("x"))}, {meta, Fixture::set("b", VeskValue::String("y"))}})};
  const auto b = f.batch(one);
  ASSERT_TRUE(b.has_value());
  // The ops have counters 0 and 1, and the version is one past the last.
  EXPECT_EQ(b->vv.get(7), 2);
  EXPECT_EQ(b->roots.size(), 1u);
  EXPECT_TRUE(b->roots.contains(InternalString("meta")));
  // A later change of the same peer must follow on; one depending on a
  // change outside the batch spoils it.
  EXPECT_TRUE(f.batch({one[0], Fixture::change(7, 2, {{meta, Fixture::set("c", VeskValue::I64(1))}}, Frontiers(ID{7, 1}))})
                  .has_value());
  // The first change ends at 2 and this one starts at 5, so counters 2 to 4 are missing from the
  // batch.
  EXPECT_FALSE(f.batch({one[0], Fixture::change(7, 5, {{meta, Fixture::set("c", VeskValue::I64(1))}})}).has_value());
  EXPECT_FALSE(f.batch({Fixture::change(8, 0, {{meta, Fixture::set("c", VeskValue::I64(1))}}, Frontiers(ID{9, 0}))})
                   .has_value());
  // Container references, other kinds of roots and an empty batch: none.
  EXPECT_FALSE(f.batch({Fixture::change(
                           7, 0, {{meta, Fixture::set("c", VeskValue::Container(ContainerID::new_normal(ID{7, 0}, ContainerType::Text)))}})})
                   .has_value());
  const ContainerIdx list = f.root("list", ContainerType::List);
  // The write is the same scalar map write as before; only the kind of the root it goes to
  // differs.
  EXPECT_FALSE(f.batch({Fixture::change(7, 0, {{list, Fixture::set("c", VeskValue::I64(1))}})}).has_value());
  EXPECT_FALSE(f.batch({}).has_value());
}

TEST(RootMaterialize, KnownPeerGivesNoBatch) {
  Fixture f;
  f.doc.start_auto_commit();
  ASSERT_TRUE(try_get_map(f.doc, "meta")->insert("k", VeskValue::I64(1)));
  f.doc.commit_then_renew();
  const ContainerIdx meta = f.root("meta", ContainerType::Map);
  // The commit above took counter 0 for the document's own peer. This change follows on at 1
  // without a gap, so it is the peer being in the log already that rules it out.
  EXPECT_FALSE(f.batch({Fixture::change(f.doc.peer_id(), 1, {{meta, Fixture::set("a", VeskValue::I64(2))}})}).has_value());
}

TEST(RootMaterialize, RootsOfParkedChangesListedOnce) {
  Fixture f;
  const ContainerIdx text = f.root("text", ContainerType::Text);
  const ContainerIdx child = f.arena.register_container(
      ContainerID::new_mergeable(ContainerID::new_root("meta", ContainerType::Map), "k", ContainerType::Map));
  const ContainerIdx normal = f.arena.register_container(ContainerID::new_normal(ID{3, 0}, ContainerType::Map));
  // A kind this engine does not know gets no state (it could not be stored).
  const ContainerIdx odd = f.root("odd", ContainerType::Unknown(9));
  // Depends on a change nobody has: it will be parked.
  const Change parked = Fixture::change(5, 0,
                                        {{text, Fixture::set("a", VeskValue::I64(1))},
                                         {text, Fixture::set("b", VeskValue::I64(1))},
                                         {child, Fixture::set("c", VeskValue::I64(1))},
                                         {normal, Fixture::set("d", VeskValue::I64(1))},
                                         {odd, Fixture::set("e", VeskValue::I64(1))}},
                                        Frontiers(ID{99, 4}));
  // Its dependencies known: not parked, nothing listed.
  const Change applied = Fixture::change(6, 0, {{text, Fixture::set("a", VeskValue::I64(1))}});
  auto oplog = f.doc.inner()->oplog.lock();
  // The parked change has five ops. The two on the text root count once, and the mergeable child,
  // the normal container and the unknown kind drop out, which leaves one id.
  auto roots = pending_root_containers_to_materialize(**oplog, std::vector<Change>{parked, applied});
  ASSERT_TRUE(roots.has_value());
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0], ContainerID::new_root("text", ContainerType::Text));
  EXPECT_TRUE(is_mergeable_child_root(*f.arena.get_container_id(child)));
  EXPECT_FALSE(is_mergeable_child_root(ContainerID::new_root("abc", ContainerType::Map)));
}

bool holds(VeskDoc& doc, const ContainerID& id) {
  // The lock lasts for this call only, so imports and checkouts can run between two checks.
  auto st = doc.inner()->state.lock();
  return (*st)->store().inner().contains_id(id);
}

// With no version given the whole history is exported; otherwise only what follows the version. A
// failed export is recorded as a test failure and gives empty bytes, so the caller still runs on
// to its own assertions.
std::vector<std::uint8_t> updates_of(VeskDoc& doc, VersionVector from = {}) {
  auto blob = doc.export_(ExportMode::updates(std::move(from)));
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(std::vector<std::uint8_t>{});
}

// A text typed and erased again gives an empty diff; the root still exists
// for readers after the import, the checkout to the latest version and the
// parking of changes that touch it.
struct ErasedText {
  VeskDoc doc;
  const ContainerID gone = ContainerID::new_root("gone", ContainerType::Text);
  // The version after "t" was written and before "gone" was touched. Updates from here hold only
  // the ops on "gone" and build on the commit that wrote "t".
  VersionVector first;
  ErasedText() {
    doc.start_auto_commit();
    EXPECT_TRUE(try_get_text(doc, "t")->insert(0, "ab", PosType::Unicode));
    doc.commit_then_renew();
    first = doc.oplog_vv();
    TextHandler t = *try_get_text(doc, "gone");
    EXPECT_TRUE(t.insert(0, "x", PosType::Unicode));
    EXPECT_TRUE(t.delete_(0, 1, PosType::Unicode));
    doc.commit_then_renew();
  }
};

TEST(RootMaterialize, ImportMakesTouchedRoots) {
  ErasedText a;
  VeskDoc b;
  ASSERT_TRUE(b.import_with_history_mode(updates_of(a.doc), InternalString(""), 0));
  EXPECT_TRUE(holds(b, a.gone));
  EXPECT_EQ(try_get_text(b, "t")->to_string(), "ab");
}

TEST(RootMaterialize, ParkedChangesMakeTheirRoots) {
  ErasedText a;
  VeskDoc c;
  // Document c has never seen the commit of "t" that these updates depend on, so they cannot be
  // applied and are parked.
  auto status = c.import_with_history_mode(updates_of(a.doc, a.first), InternalString(""), 0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending.has_value());
  EXPECT_TRUE(holds(c, a.gone));
  // Only the missing commit touches "t", so nothing c received calls for that root.
  EXPECT_FALSE(holds(c, ContainerID::new_root("t", ContainerType::Text)));
}

TEST(RootMaterialize, CheckoutToLatestMakesTouchedRoots) {
  ErasedText a;
  VeskDoc e;
  e.start_auto_commit();
  ASSERT_TRUE(try_get_text(e, "own")->insert(0, "o", PosType::Unicode));
  // Going to the empty version while the log holds a local op leaves the document detached. An
  // import then adds to the log but not to the state, so "gone" must be absent until the checkout
  // to the latest version.
  ASSERT_TRUE(e.checkout(Frontiers()));
  ASSERT_TRUE(e.is_detached());
  ASSERT_TRUE(e.import_with_history_mode(updates_of(a.doc), InternalString(""), 0));
  EXPECT_FALSE(holds(e, a.gone));
  ASSERT_TRUE(e.checkout_to_latest());
  EXPECT_TRUE(holds(e, a.gone));
  EXPECT_EQ(try_get_text(e, "t")->to_string(), "ab");
}

// Scalar writes of a new peer into a root map the state lacks are diffed
// from the empty version; the result is that of the ordinary import.
TEST(RootMaterialize, IsolatedBatchImportsItsValues) {
  VeskDoc a;
  a.start_auto_commit();
  MapHandler meta = *try_get_map(a, "meta");
  ASSERT_TRUE(meta.insert("k", VeskValue::String("v")));
  ASSERT_TRUE(meta.insert("n", VeskValue::I64(3)));
  a.commit_then_renew();
  // Overwrites "n" in a second commit, so the imported value has to be the later 4 and not 3.
  ASSERT_TRUE(meta.insert("n", VeskValue::I64(4)));
  a.commit_then_renew();
  VeskDoc b;
  b.start_auto_commit();
  // Gives b a history and a state of its own before the import. A diff taken from the empty
  // version must leave this text standing, which the last check confirms.
  ASSERT_TRUE(try_get_text(b, "own")->insert(0, "o", PosType::Unicode));
  b.commit_then_renew();
  ASSERT_TRUE(b.import_with_history_mode(updates_of(a), InternalString(""), 0));
  MapHandler got = *try_get_map(b, "meta");
  EXPECT_EQ(got.get("k")->debug(), VeskValue::String("v").debug());
  EXPECT_EQ(got.get("n")->debug(), VeskValue::I64(4).debug());
  EXPECT_EQ(try_get_text(b, "own")->to_string(), "o");
}

}  // namespace
}  // namespace vesk_internal
