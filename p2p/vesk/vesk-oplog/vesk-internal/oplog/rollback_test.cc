// An import that fails after it changed the op log leaves the log, its
// causal graph, the parked changes and the arena exactly as they were.
#include <gtest/gtest.h>

#include "vesk-internal/block/envelope.h"
#include "vesk-internal/oplog/testing/oplog_peer.h"
#include "vesk-internal/store/change_store.h"

namespace vesk_internal {
namespace {

using testing::log_image;
using testing::OpLogPeer;
using testing::updates_of;
using vesk_common::IdLp;
using vesk_common::VeskValue;

RawOpContent text(std::string s, std::uint32_t pos = 0) {
  const auto n = static_cast<std::uint32_t>(s.size());
  return ListOp{RawListInsertText{std::move(s), n, pos}};
}

constexpr PeerID kA = 1, kB = 2, kC = 3, kD = 4;
// The movable-list elements A and B insert (at lamports 6 and 9).
constexpr IdLp kElemOfA{6, kA};
constexpr IdLp kElemOfB{9, kB};

// A's log holds history of A and B, where B depends on A's last op, with
// a change of D parked until C's first op arrives.
struct Scene {
  OpLogPeer a{kA}, b{kB};

  Scene() {
    a.commit({{a.text, text("hello")}});
    a.commit({{a.map, MapSet{"k", VeskValue::I64(1)}}});
    a.commit({{a.mlist, ListOp{RawListInsert{{VeskValue::I64(7)}, 0}}}});
    EXPECT_TRUE(b.import(a.export_from({})));
    b.commit({{b.text, text("xy", 5)}, {b.mlist, ListOp{RawListInsert{{VeskValue::I64(8)}, 1}}}});
    EXPECT_TRUE(a.import(b.export_from(a.log.vv())));
    a.commit({{a.list, ListOp{RawListInsert{{VeskValue::I64(1)}, 0}}}});
    Change parked =
        a.make({kD, 0}, Frontiers(ID{kC, 0}), {{a.map, MapSet{"d", VeskValue::I64(4)}}});
    auto r = a.import(updates_of(std::span(&parked, 1), a.arena));
    EXPECT_TRUE(r && r->pending);
  }

  // Changes that extend A's last node, change and op, cut A's first node twice,
  // create a container, bring new text and wake D's parked change; with
  // `bad`, a last movable-list move names an element that never existed.
  std::vector<std::uint8_t> batch(bool bad, IdLp target = kElemOfA) {
    OpLogPeer s(99);
    EXPECT_TRUE(s.import(a.export_from({})));
    const Counter a_end = s.log.vv().get(kA).value_or(0);
    const Counter b_end = s.log.vv().get(kB).value_or(0);
    std::vector<Change> changes;
    changes.push_back(s.make({kA, a_end}, Frontiers(ID{kA, a_end - 1}),
                             {{s.list, ListOp{RawListInsert{{VeskValue::I64(2)}, 1}}}}));
    changes.push_back(s.make({kC, 0}, Frontiers(ID{kA, 1}), {{s.text, text("cut", 1)}}));
    changes.push_back(
        s.make({kC, 3}, Frontiers::from_ids({ID{kC, 2}, ID{kA, 3}}),
               {{s.list, ListOp{RawListInsert{{VeskValue::Container(ContainerID::new_normal(
                                                  {kC, 3}, vesk_common::ContainerType::Text))},
                                              0}}}}));
    // B's last op has both elements in its past.
    std::vector<std::pair<ContainerIdx, RawOpContent>> last;
    last.emplace_back(s.mlist, ListOp{ListMove{0, target, 0}});
    if (bad) last.emplace_back(s.mlist, ListOp{ListMove{0, IdLp{900, 77}, 0}});
    changes.push_back(
        s.make({kC, 4}, Frontiers::from_ids({ID{kC, 3}, ID{kB, b_end - 1}}), std::move(last)));
    return updates_of(changes, s.arena);
  }
};

// The graph's dependency points wait for nodes still unread: a point on a
// loaded node would keep it from being cut where a change depends on it.
// Which points there are follows the order the graph happened to read its
// nodes in, which the encoded image leaves out.
void expect_points_only_on_unread_nodes(const OpLog& log) {
  const VersionVector unparsed = log.dag().unparsed_vv();
  for (ID point : log.dag().unhandled_dep_points())
    EXPECT_LT(point.counter, unparsed.get(point.peer).value_or(0)) << fmt::format("{}", point);
}

TEST(ImportRollback, AFailedImportLeavesTheLogAsItWas) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "blocks flushed before" : "blocks in memory");
    Scene scene;
    // Flushed blocks are read back from their bytes: compared by the image.
    const std::string before = log_image(scene.a.log, flushed);
    const auto history = testing::history_lines(scene.a.log);
    auto r = scene.a.import(scene.batch(true));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("which is not in the list's causal history"),
              std::string::npos)
        << r.error().message();
    EXPECT_EQ(log_image(scene.a.log, flushed), before);
    EXPECT_EQ(testing::history_lines(scene.a.log), history);
    EXPECT_FALSE(scene.a.log.import_rollback());

    // The same batch without the bad op goes in and wakes D's change.
    auto ok = scene.a.import(scene.batch(false));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE(ok->pending);
    EXPECT_TRUE(scene.a.log.vv().includes_id({kD, 0}));
    EXPECT_NE(log_image(scene.a.log, false), before);
  }
}

TEST(ImportRollback, ALazilyLoadedLogReloadsWhatTheImportLoaded) {
  Scene scene;
  auto image = scene.a.log.change_store().encode_all(scene.a.log.vv(), scene.a.log.frontiers());
  ASSERT_TRUE(image);
  OpLogPeer lazy(50);
  ASSERT_TRUE(lazy.log.decode_change_store(*image));
  ASSERT_FALSE(lazy.log.dag().unparsed_vv().empty());
  const std::string before = log_image(lazy.log, true);
  auto r = lazy.import(scene.batch(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(log_image(lazy.log, true), before);
  expect_points_only_on_unread_nodes(lazy.log);
  EXPECT_EQ(testing::history_lines(lazy.log), testing::history_lines(scene.a.log));
  auto ok = lazy.import(scene.batch(false));
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(ImportRollback, AFailedFirstImportLeavesAnEmptyLog) {
  Scene scene;
  OpLogPeer fresh(60);
  const std::string before = log_image(fresh.log, false);
  auto body = scene.a.export_from({});
  const Counter a_end = scene.a.log.vv().get(kA).value_or(0);
  Change bad = scene.a.make({kA, a_end}, Frontiers(ID{kA, a_end - 1}),
                            {{scene.a.mlist, ListOp{ListSet{IdLp{500, 9}, VeskValue::Null()}}}});
  auto tail = updates_of(std::span(&bad, 1), scene.a.arena);
  body.insert(body.end(), tail.begin(), tail.end());
  ASSERT_FALSE(fresh.import(body));
  EXPECT_EQ(log_image(fresh.log, false), before);
  EXPECT_TRUE(fresh.log.dag().unhandled_dep_points().empty());
}

TEST(ImportRollback, ScopesOpenCommitAndUndoOnlyWhatTheyOwn) {
  Scene scene;
  OpLog& log = scene.a.log;
  const std::string before = log_image(log, false);
  log.rollback_import();  // without a scope
  EXPECT_EQ(log_image(log, false), before);

  log.begin_import_rollback();
  log.commit_owned_import_rollback(false);
  ASSERT_TRUE(log.import_rollback());
  scene.a.commit({{scene.a.map, MapSet{"x", VeskValue::I64(0)}}});
  log.rollback_import();
  EXPECT_EQ(log_image(log, false), before);

  log.begin_import_rollback();
  scene.a.commit({{scene.a.map, MapSet{"x", VeskValue::I64(0)}}});
  log.commit_owned_import_rollback(true);
  EXPECT_FALSE(log.import_rollback());
  log.rollback_import();
  EXPECT_NE(log_image(log, false), before);
}

// The block of A's ops with its values section emptied: its header still
// reads, its ops do not.
support::SharedBytes broken_body(support::SharedBytes good) {
  auto block = EncodedBlock::deserialize(good.span());
  EXPECT_TRUE(block);
  block->values = {};
  block->ops = {};
  return support::SharedBytes::copy_of(block->serialize());
}

TEST(ImportRollback, ABadBlockMetWhileValidatingIsAnErrorAndUndone) {
  Scene scene;
  auto image = scene.a.log.change_store().encode_all(scene.a.log.vv(), scene.a.log.frontiers());
  ASSERT_TRUE(image);
  OpLogPeer lazy(50);
  ASSERT_TRUE(lazy.log.decode_change_store(*image));
  // B's block holds no head of the snapshot, so loading it left it alone.
  const auto key = block_key({kB, 0});
  auto good = lazy.log.change_store().kv()->store->get(key);
  ASSERT_TRUE(good && *good);
  lazy.log.change_store().kv()->store->set(key, broken_body(**good));
  const std::string before = log_image(lazy.log, true);

  auto r = lazy.import(scene.batch(false, kElemOfB));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot parse change block 0@2"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(log_image(lazy.log, true), before);
  expect_points_only_on_unread_nodes(lazy.log);
}

TEST(ImportRollback, ABlockWhoseHeaderFailsIsAnErrorOfTheOrderingCheck) {
  Scene scene;
  auto image = scene.a.log.change_store().encode_all(scene.a.log.vv(), scene.a.log.frontiers());
  ASSERT_TRUE(image);
  OpLogPeer lazy(50);
  ASSERT_TRUE(lazy.log.decode_change_store(*image));
  lazy.log.change_store().kv()->store->set(
      block_key({kB, 0}), support::SharedBytes::copy_of(std::vector<std::uint8_t>{1, 2}));
  Configure settings = lazy.log.config();  // shares the log's cells
  settings.set_detached_editing(true);
  auto r = lazy.log.check_change_greater_than_last_peer_id(kC, 1, Frontiers(ID{kB, 1}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot parse change block"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace vesk_internal
