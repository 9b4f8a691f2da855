/*
 * Exercises a real metadata actor on its own thread over a database in a temporary folder, and
 * judges it from outside: by the answers to commands, by which blob files still exist, and by raw
 * LMDB access while no actor runs. The fixture's open() creates and spawns the actor, drop()
 * releases the senders and joins the thread as after an unclean stop, and shutdown() asks for a
 * clean end first. Blob files go only when a batch commits, so their presence shows where a commit
 * fell. Some tests call the delete set, the handlers, recovery or the run record directly, without
 * an actor.
 */
#include "varrow-blobs/store/fs/meta/actor.h"

#include <fstream>
#include <random>
#include <set>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/async/testing/run.h"
#include "support/log.h"
#include "varrow-blobs/store/fs/meta/error.h"
#include "varrow-blobs/store/fs/meta/handlers.h"
#include "varrow-blobs/store/fs/meta/recovery.h"
#include "varrow-blobs/store/fs/meta/run.h"
#include "support/encoding.h"
#include "support/record/record.h"

namespace varrow_blobs::store::fs::meta {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
namespace fsys = std::filesystem;
using support::async::testing::run;

// Puts n in the first byte and zeros after it, so hashes sort in the order of n. They belong to no
// real content.
Hash h(std::uint8_t n) {
  Hash::Bytes b{};
  b[0] = n;
  return Hash(b);
}
support::SharedBytes bytes_of(std::string_view s) { return support::SharedBytes::copy_of(as_bytes(s)); }

// Two layers must both hold: the outer result fails when the command could not be sent or its
// reply was dropped, the inner one is the actor's own answer.
bool ok(const support::Result<support::Status>& r) { return r && *r; }

// Creates the file or truncates it; the folder must exist already.
void touch(const fsys::path& p, std::string_view content = "x") { std::ofstream(p) << content; }

// A real database in a fresh folder, its actor on its own thread.
class MetaStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("H11_LOG")) support::log::install(std::getenv("H11_LOG"));
    dir_ = fsys::temp_directory_path() / fmt::format("h11-meta-{}", std::random_device{}());
    fsys::create_directories(dir_ / "data");
    paths_ = std::make_shared<PathOptions>(PathOptions{dir_ / "data", dir_ / "temp"});
  }
  // The actor's thread has to be joined before its folder is deleted, and a std::thread destroyed
  // while still joinable would end the process.
  void TearDown() override {
    drop();
    fsys::remove_all(dir_);
  }

  // Call it only when no actor is running: assigning to a thread_ that is still joinable
  // terminates the process. When Actor::create fails, no thread is started and its error is
  // returned, which lets a test expect a refused open.
  support::Status open(BatchOptions options = {}, bool sync = false, std::size_t map_size = kDefaultMapSize) {
    auto [protect, del] = delete_set::pair(paths_);
    protect_.emplace(protect);
    auto ch = support::async::channel<Command>(kCommandCapacity); auto& tx = ch.first; auto& rx = ch.second;
    auto actor = Actor::create(db_path(), std::move(rx), std::move(del), options, sync, map_size);
    if (!actor) return support::fail(std::move(actor).error());
    // db_ gets a copy of the sender and raw_tx_ the original, so the channel stays open until both
    // are reset.
    db_.emplace(tx);
    raw_tx_.emplace(std::move(tx));
    thread_ = Actor::spawn(std::move(*actor));
    return {};
  }
  // Both senders must go before the join, because the actor's loop ends only when its channel
  // closes or a shutdown arrives; with one still held, the join would wait for ever. The run
  // record stays in the database, so the next open sees an unclean stop.
  void drop() {
    db_.reset();
    raw_tx_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // The answer comes after the actor has cleared the run record and closed the database, so the
  // next open finds no trace of this run. A drop() alone would leave the record.
  void shutdown() {
    run([&]() -> asio::awaitable<void> {
      auto ch = support::async::oneshot<std::monostate>(); auto& tx = ch.first; auto& rx = ch.second;
      Command cmd = TopLevelCommand(ShutdownRequest{std::move(tx)});
      EXPECT_TRUE(co_await db_->send(std::move(cmd)));
      EXPECT_TRUE(co_await rx.recv());
    }());
    drop();
  }
  fsys::path db_path() const { return dir_ / "blobs.db"; }
  fsys::path file(const Hash& hash, std::string_view ext) const { return paths_->data_path / (hash.to_hex() + std::string(ext)); }

  // Raw access to the file while no actor has it open.
  template <class F>
  void with_raw(F f) {
    // LMDB does not allow one process to have the same database open twice, so drop() or
    // shutdown() must come first. The environment is a local and closes when this returns, which
    // lets a later open() follow.
    auto env = Env::open(db_path().string(), kDefaultMapSize);
    ASSERT_TRUE(env);
    auto txn = Txn::begin_write(*env);
    ASSERT_TRUE(txn);
    f(txn->get());
    ASSERT_TRUE(txn->commit());
  }
  // Returns nothing when there is no record.
  std::optional<std::vector<std::uint8_t>> raw_run_record() {
    std::optional<std::vector<std::uint8_t>> out;
    with_raw([&](MDB_txn* txn) {
      auto dbi = open_table(txn, kMetaTable, false);
      ASSERT_TRUE(dbi);
      TableWriter w(txn);
      auto row = w.get(*dbi, as_bytes(run::kRunKey));
      ASSERT_TRUE(row);
      // Copied here because memory handed out by LMDB is valid only while the transaction lasts.
      if (*row) out.emplace((*row)->begin(), (*row)->end());
    });
    return out;
  }

  // Makes the reply channel, lets make wrap the sending half in a command, sends that and waits
  // for the reply. T can't be deduced and must be named. The result fails if the actor is gone or
  // drops the reply; a refusal by a handler is inside T, which is why ok() looks at both.
  template <class T, class Make>
  asio::awaitable<support::Result<T>> call(Make make) {
    auto ch = support::async::oneshot<T>(); auto& tx = ch.first; auto& rx = ch.second;
    Command cmd = make(std::move(tx));
    auto sent = co_await db_->send(std::move(cmd));
    if (!sent) co_return support::fail(std::move(sent).error());
    co_return co_await rx.recv();
  }
  // Doubles as a barrier: a top-level command can't join a write batch, so the actor commits the
  // open batch before it answers this one. Once it returns, earlier changes are on disk and the
  // files they gave up are removed.
  asio::awaitable<support::Status> sync() {
    auto r = co_await call<support::Status>([](auto tx) { return TopLevelCommand(SyncDbRequest{std::move(tx)}); });
    if (!r) co_return support::fail(std::move(r).error());
    co_return *r;
  }
  // The snapshot request is a top-level command and so ends an open write batch too; the listing
  // sees the changes sent before it.
  asio::awaitable<std::vector<TagInfo>> list_tags(ListTagsRequest req) {
    auto snap = co_await db_->snapshot();
    EXPECT_TRUE(snap);
    auto ch = support::async::channel<ListTagsItem>(32); auto& tx = ch.first; auto& rx = ch.second;
    // The listing is awaited to its end before anything is read, so the tags and the closing
    // ListDone must fit in the channel's 32 places.
    co_await meta::list_tags(std::move(*snap), req, std::move(tx));
    std::vector<TagInfo> out;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item || std::holds_alternative<ListDone>(*item)) break;
      if (auto* e = std::get_if<support::Error>(&*item)) {
        ADD_FAILURE() << e->to_string();
        break;
      }
      out.push_back(std::get<TagInfo>(*item));
    }
    co_return out;
  }
  asio::awaitable<std::vector<Hash>> list_blobs(ReadOnlyTables snap) {
    // The listing runs to its end before the items are read: room for all.
    auto ch = support::async::channel<ListBlobsItem>(4096); auto& tx = ch.first; auto& rx = ch.second;
    co_await meta::list_blobs(std::move(snap), std::move(tx));
    std::vector<Hash> out;
    for (;;) {
      auto item = co_await rx.recv();
      EXPECT_TRUE(item);
      if (!item || std::holds_alternative<ListDone>(*item)) break;
      // An item that is neither a Hash nor ListDone makes std::get throw.
      out.push_back(std::get<Hash>(*item));
    }
    co_return out;
  }

  fsys::path dir_;
  std::shared_ptr<PathOptions> paths_;
  std::optional<delete_set::ProtectHandle> protect_;
  std::optional<Db> db_;
  // A second sender on the command channel, which keeps the actor running even when db_ is gone.
  std::optional<support::async::Sender<Command>> raw_tx_;
  std::thread thread_;
};

// Only the row: a test that looks at the files of such an entry writes them itself with touch.
const auto kOwned = EntryState::complete(DataLocation::owned(1000), OutboardLocation::owned());

TEST_F(MetaStore, ChangesOfABatchAreSeenByLaterCommandsAndSurviveReopen) {
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    // Nobody waits for this change, so its batch stays open for the set that follows; that one
    // wants an answer, and the batch then ends as soon as the queue is empty.
    EXPECT_TRUE(co_await db_->update(h(1), EntryState::partial(5)));
    auto r2 = co_await db_->set(h(2), kOwned);
    EXPECT_TRUE(r2) << (r2 ? "" : r2.error().to_string());
    auto inl = EntryState::complete(DataLocation::inline_data(bytes_of("hello")),
                                    OutboardLocation::inline_outboard(bytes_of("ob")));
    EXPECT_TRUE(co_await db_->set(h(3), inl));
    EXPECT_EQ(**co_await db_->get(h(1)), EntryState::partial(5));
    EXPECT_EQ(**co_await db_->get(h(2)), kOwned);
    EXPECT_EQ(**co_await db_->get(h(3)), inl);
    EXPECT_FALSE((co_await db_->get(h(9)))->has_value());
    auto st = co_await call<BlobStatus>([](auto tx) { return ReadOnlyCommand(BlobStatusRequest{h(3), std::move(tx)}); });
    // The size 5 is the length of the inline payload "hello".
    EXPECT_EQ(*st, (BlobStatus{BlobStatus::Kind::Complete, 5}));
    st = co_await call<BlobStatus>([](auto tx) { return ReadOnlyCommand(BlobStatusRequest{h(9), std::move(tx)}); });
    EXPECT_EQ(st->kind, BlobStatus::Kind::NotFound);
  }());
  shutdown();
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(**co_await db_->get(h(2)), kOwned);
    EXPECT_EQ((**co_await db_->get(h(3))).data.payload, bytes_of("hello"));
  }());
}

// A batch window far longer than the test: an answer that came before the
// commit would find the given-up files still there.
TEST_F(MetaStore, AnAnswerComesOnlyOnceTheBatchIsCommittedAndItsFilesAreGone) {
  BatchOptions opts;
  opts.max_write_duration = std::chrono::seconds(20);
  ASSERT_TRUE(open(opts));
  for (auto ext : {".data", ".obao4", ".sizes4", ".bitfield"}) touch(file(h(1), ext));
  run([&]() -> asio::awaitable<void> {
    // Unanswered changes keep the batch open: the files stay.
    EXPECT_TRUE(co_await db_->update(h(1), EntryState::partial(3)));
    EXPECT_TRUE(co_await db_->update(h(1), EntryState::complete(DataLocation::inline_data(bytes_of("abc")),
                                                               OutboardLocation::not_needed())));
    // The second update only queued its change, and with no answer waiting the batch may stay open
    // for 20 seconds, so nothing has been removed yet.
    EXPECT_TRUE(fsys::exists(file(h(1), ".sizes4")));
    // Inline data and no outboard: all four files were given up. A read in
    // the same batch is answered after its commit too.
    auto seen = co_await db_->get(h(1));
    CO_ASSERT_TRUE(seen && *seen);
    // The get joined the open write batch. Its answer is held in the batch's replies, which are
    // sent after the commit and after the file removal, so the files can be checked at once
    // without a sync.
    EXPECT_TRUE((*seen)->is_complete());
    for (auto ext : {".data", ".obao4", ".sizes4", ".bitfield"}) EXPECT_FALSE(fsys::exists(file(h(1), ext))) << ext;
    for (auto ext : {".data", ".sizes4"}) touch(file(h(2), ext));
    // Unlike the updates above, each set waits for its answer and so ends its batch; the files
    // have to be gone by the time the second one returns.
    EXPECT_TRUE(co_await db_->set(h(2), EntryState::partial(3)));
    EXPECT_TRUE(co_await db_->set(h(2), EntryState::complete(DataLocation::inline_data(bytes_of("abc")),
                                                            OutboardLocation::not_needed())));
    for (auto ext : {".data", ".sizes4"}) EXPECT_FALSE(fsys::exists(file(h(2), ext))) << ext;
  }());
}

// Commands queued before the actor takes them share one commit, however
// many of them wait for an answer; the commit count is LMDB's transaction
// number.
TEST_F(MetaStore, QueuedChangesShareOneCommit) {
  ASSERT_TRUE(open());
  std::size_t before = 0;
  run([&]() -> asio::awaitable<void> {
    auto snap = co_await db_->snapshot();
    CO_ASSERT_TRUE(snap.has_value());
    // For a read-only transaction LMDB reports the number of the last commit it sees, so the
    // difference between two snapshots counts the commits in between.
    before = mdb_txn_id(snap->txn());
  }());
  drop();  // no shutdown: nothing more is committed
  constexpr std::uint16_t kCount = 50;
  // The fixture's open() would start the actor on an empty queue. Here the channel is filled
  // first, then the actor is created and spawned by hand.
  auto [protect, del] = delete_set::pair(paths_);
  auto ch = support::async::channel<Command>(kCommandCapacity);
  std::vector<support::async::OneshotReceiver<support::Status>> replies;
  for (std::uint16_t i = 0; i < kCount; ++i) {
    auto reply = support::async::oneshot<support::Status>();
    replies.push_back(std::move(reply.second));
    // try_send does not wait for room: the 50 commands have to stay below the channel's capacity
    // of 100, as nobody is reading yet.
    ASSERT_TRUE(ch.first.try_send(Command(ReadWriteCommand(Set{h(static_cast<std::uint8_t>(i)), kOwned, std::move(reply.first)}))));
  }
  auto actor = Actor::create(db_path(), std::move(ch.second), std::move(del), {}, false);
  ASSERT_TRUE(actor);
  db_.emplace(ch.first);
  raw_tx_.emplace(std::move(ch.first));
  thread_ = Actor::spawn(std::move(*actor));
  run([&]() -> asio::awaitable<void> {
    for (auto& r : replies) {
      auto reply = co_await r.recv();
      EXPECT_TRUE(reply && *reply);
    }
    auto snap = co_await db_->snapshot();
    CO_ASSERT_TRUE(snap.has_value());
    // One commit for the open's run record, one for the whole batch.
    EXPECT_EQ(mdb_txn_id(snap->txn()), before + 2);
  }());
}

TEST_F(MetaStore, CompletionWithOwnedFilesKeepsThemAndProtectSparesQueuedFiles) {
  ASSERT_TRUE(open());
  for (auto n : {1, 2})
    for (auto ext : {".data", ".obao4", ".sizes4", ".bitfield"}) touch(file(h(n), ext));
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await db_->set(h(1), EntryState::partial(1000)));
    // Completing a partial entry with owned files keeps .data and .obao4 and gives up .sizes4 and
    // .bitfield, which only a partial entry needs.
    EXPECT_TRUE(co_await db_->update_await(h(1), kOwned));
    EXPECT_TRUE(co_await sync());
    EXPECT_TRUE(fsys::exists(file(h(1), ".data")));
    EXPECT_TRUE(fsys::exists(file(h(1), ".obao4")));
    EXPECT_FALSE(fsys::exists(file(h(1), ".sizes4")));
    EXPECT_FALSE(fsys::exists(file(h(1), ".bitfield")));
    // Set over a complete row queues nothing.
    EXPECT_TRUE(co_await db_->set(h(1), EntryState::partial(1000)));
    EXPECT_TRUE(co_await sync());
    EXPECT_TRUE(fsys::exists(file(h(1), ".data")));
  }());
  // Protecting after the queueing takes the files out of the commit.
  delete_set::DeleteHandle dh(std::make_shared<delete_set::Shared>(), paths_);
  {
    // A fresh pair with a protected set of its own, so nothing the running actor protected or
    // queued plays a part.
    auto [p, d] = delete_set::pair(paths_);
    auto ft = d.begin_write();
    ft.delete_parts(h(2), {BaoFilePart::Data, BaoFilePart::Sizes});
    ft.delete_parts(h(2), {BaoFilePart::Data});
    // Data, although queued twice, is taken out as a whole. Outboard was never queued, so
    // protecting it changes nothing here, and only Sizes is left for the commit to remove.
    p.protect(h(2), {BaoFilePart::Data, BaoFilePart::Outboard});
    std::move(ft).commit();
    EXPECT_TRUE(fsys::exists(file(h(2), ".data")));
    EXPECT_FALSE(fsys::exists(file(h(2), ".sizes4")));
    // Queued again after a protect in the same batch: removed.
    auto ft2 = d.begin_write();
    p.protect(h(2), {BaoFilePart::Bitfield});
    // The order is what counts: a protect spares only what was queued before it. Sizes is already
    // gone from the first commit, and a file that is not there must not keep Bitfield from being
    // removed.
    ft2.delete_parts(h(2), {BaoFilePart::Bitfield, BaoFilePart::Sizes});
    std::move(ft2).commit();
    EXPECT_FALSE(fsys::exists(file(h(2), ".bitfield")));
    // Ended without commit: nothing removed, and the next batch starts empty.
    { auto ft3 = d.begin_write(); ft3.delete_parts(h(2), {BaoFilePart::Data}); }
    // If the dropped transaction had left Data in the queue, this otherwise empty commit would
    // delete it.
    d.begin_write().commit();
    EXPECT_TRUE(fsys::exists(file(h(2), ".data")));
  }
}

TEST_F(MetaStore, DeleteHonoursProtectionAndOwnership) {
  ASSERT_TRUE(open());
  touch(file(h(1), ".data"));
  touch(file(h(1), ".obao4"));
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await db_->set(h(1), kOwned));
    std::vector<std::string> ext_paths{"/nowhere"};
    auto external = EntryState::complete(DataLocation::external(ext_paths, 4), OutboardLocation::not_needed());
    EXPECT_TRUE(co_await db_->set(h(2), external));
    // The inner lambda holds its own copies and call takes it by value, so the arguments live as
    // long as the coroutine; mutable lets it move the hashes into the command.
    auto del = [&](std::vector<Hash> hashes, bool force) {
      return call<support::Status>([=](auto tx) mutable {
        return ReadWriteCommand(BlobDeleteRequest{std::move(hashes), force, std::move(tx)});
      });
    };
    // h(7) has no row: deleting an unknown hash is answered as a success.
    std::vector<Hash> first{h(1), h(2), h(7)};
    EXPECT_TRUE(ok(co_await del(first, false)));
    EXPECT_TRUE((co_await db_->get(h(1)))->has_value());  // protected since written
    // Sent as a read-only command although it changes the protected set, which belongs to the
    // actor and not to the database.
    auto cleared = co_await call<support::Status>([](auto tx) { return ReadOnlyCommand(ClearProtectedRequest{std::move(tx)}); });
    EXPECT_TRUE(cleared && *cleared);
    std::vector<Hash> second{h(1), h(2)};
    EXPECT_TRUE(ok(co_await del(second, false)));
    EXPECT_TRUE(co_await sync());
    EXPECT_FALSE((co_await db_->get(h(1)))->has_value());
    EXPECT_FALSE((co_await db_->get(h(2)))->has_value());
    EXPECT_FALSE(fsys::exists(file(h(1), ".data")));
    EXPECT_FALSE(fsys::exists(file(h(1), ".obao4")));
    // Forced deletes ignore protection.
    EXPECT_TRUE(co_await db_->set(h(3), EntryState::partial(std::nullopt)));
    std::vector<Hash> third{h(3)};
    EXPECT_TRUE(ok(co_await del(third, true)));
    EXPECT_FALSE((co_await db_->get(h(3)))->has_value());
  }());
}

TEST_F(MetaStore, TagCommandsAndListings) {
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    auto set_tag = [&](std::string name, HashAndFormat v) {
      return call<support::Status>([=](auto tx) { return ReadWriteCommand(SetTagRequest{Tag(name), v, std::move(tx)}); });
    };
    EXPECT_TRUE(ok(co_await set_tag("b"s, HashAndFormat::raw(h(2)))));
    EXPECT_TRUE(ok(co_await set_tag("a"s, HashAndFormat::raw(h(1)))));
    EXPECT_TRUE(ok(co_await set_tag("ab"s, HashAndFormat::hash_seq(h(3)))));
    EXPECT_TRUE(co_await sync());
    auto names = [](const std::vector<TagInfo>& v) {
      std::vector<std::string> out;
      for (const auto& t : v) out.emplace_back(reinterpret_cast<const char*>(t.name.bytes().data()), t.name.size());
      return out;
    };
    ListTagsRequest all_tags;
    // The range includes its start and excludes its end: "a" and "ab" are listed, "b" is not.
    ListTagsRequest a_to_b{Tag("a"s), Tag("b"s), true, true};
    // The last two values select raw and hash-sequence tags, in that order; with both false the
    // listing is empty.
    ListTagsRequest raw_only{std::nullopt, std::nullopt, true, false};
    ListTagsRequest none{std::nullopt, std::nullopt, false, false};
    ListTagsRequest seq_only{std::nullopt, std::nullopt, false, true};
    auto l1 = co_await list_tags(all_tags);
    auto l2 = co_await list_tags(a_to_b);
    auto l3 = co_await list_tags(raw_only);
    auto l4 = co_await list_tags(none);
    auto l5 = co_await list_tags(seq_only);
    EXPECT_EQ(names(l1), (std::vector<std::string>{"a"s, "ab"s, "b"s}));
    EXPECT_EQ(names(l2), (std::vector<std::string>{"a"s, "ab"s}));
    EXPECT_EQ(names(l3), (std::vector<std::string>{"a"s, "b"s}));
    EXPECT_TRUE(l4.empty());
    CO_ASSERT_TRUE(l5.size() == 1u);
    EXPECT_EQ(l5[0], (TagInfo{Tag("ab"s), h(3), BlobFormat::HashSeq}));

    auto rename = [&](std::string from, std::string to) {
      return call<support::Status>([=](auto tx) { return ReadWriteCommand(RenameTagRequest{Tag(from), Tag(to), std::move(tx)}); });
    };
    // b takes over the value of a, and a is gone, so the later listing shows only "ab" and "b".
    EXPECT_TRUE(ok(co_await rename("a"s, "b"s)));  // overwrites b
    auto missing = co_await rename("zz"s, "y"s);
    EXPECT_EQ(missing->error().to_string(), "Error::Io: tag not found"s);
    // Renaming a tag to its own name must keep it; removing the old name after writing the new one
    // would lose it.
    EXPECT_TRUE(ok(co_await rename("ab"s, "ab"s)));
    // 600 bytes are more than LMDB's default key limit of 511, so the write fails. The error
    // belongs to this command only and must not stop the actor.
    auto too_long = co_await rename("ab"s, std::string(600, 'x'));
    EXPECT_FALSE(*too_long);  // answered, and the actor goes on
    auto l6 = co_await list_tags(all_tags);
    EXPECT_EQ(names(l6), (std::vector<std::string>{"ab"s, "b"s}));

    // Two auto names in one batch, within the same millisecond or not.
    auto c1 = co_await call<support::Result<Tag>>([](auto tx) { return ReadWriteCommand(CreateTagRequest{HashAndFormat::raw(h(5)), std::move(tx)}); });
    auto c2 = co_await call<support::Result<Tag>>([](auto tx) { return ReadWriteCommand(CreateTagRequest{HashAndFormat::raw(h(5)), std::move(tx)}); });
    EXPECT_TRUE(c1->value().display().starts_with("\"auto-"s));
    // If both fall in the same millisecond, the second name gets a counter, because it sees the
    // first tag in the batch's uncommitted state.
    EXPECT_NE(c1->value(), c2->value());

    auto delete_tags = [&](std::optional<Tag> from, std::optional<Tag> to) {
      return call<support::Result<std::uint64_t>>([=](auto tx) { return ReadWriteCommand(DeleteTagsRequest{from, to, std::move(tx)}); });
    };
    auto d1 = co_await delete_tags(Tag("b"s), Tag("a"s));  // inverted: nothing
    // The end is excluded, so "b" survives this call and is the one tag the unbounded delete then
    // counts.
    auto d2 = co_await delete_tags(Tag("ab"s), Tag("b"s));
    auto d3 = co_await delete_tags(std::nullopt, std::nullopt);
    EXPECT_EQ(**d1, 0u);
    EXPECT_EQ(**d2, 3u);  // ab and both auto- names sort before b
    EXPECT_EQ(**d3, 1u);
    auto l7 = co_await list_tags(all_tags);
    EXPECT_TRUE(l7.empty());
  }());
}

TEST(TagAuto, NamesFromTheTimeWithCounters) {
  using namespace std::chrono;
  const auto t = sys_days(year(2026) / 12 / 20) + hours(6) + minutes(51) + milliseconds(123);
  std::set<std::string> taken;
  auto exists = [&](const Tag& tag) -> support::Result<bool> {
    return taken.contains(std::string(reinterpret_cast<const char*>(tag.bytes().data()), tag.size()));
  };
  // Nothing is taken, so the name is the bare time in UTC with milliseconds.
  EXPECT_EQ(tag_auto(t, exists), Tag("auto-2026-12-20T06:51:00.123Z"s));
  taken = {"auto-2026-12-20T06:51:00.123Z", "auto-2026-12-20T06:51:00.123Z-1"};
  // The plain name and the one ending in -1 are taken, so the search goes on to -2.
  EXPECT_EQ(tag_auto(t, exists), Tag("auto-2026-12-20T06:51:00.123Z-2"s));
  // A lookup that fails counts as a free name: the bare name comes back instead of an error or an
  // endless search.
  EXPECT_EQ(tag_auto(t, [](const Tag&) -> support::Result<bool> { return support::fail("broken"); }),
            Tag("auto-2026-12-20T06:51:00.123Z"s));
}

}  // namespace
}  // namespace varrow_blobs::store::fs::meta

namespace varrow_blobs::store::fs::meta {
namespace {

TEST_F(MetaStore, UncleanStopIsDetectedAndRecoveredAfterAReboot) {
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    auto big = EntryState::complete(DataLocation::owned(20000), OutboardLocation::owned());
    EXPECT_TRUE(co_await db_->set(h(1), big));
    auto r = co_await sync();
    EXPECT_TRUE(r);
  }());
  // A leftover that does not go with the rewritten sizes file; recovery has to remove it.
  touch(file(h(1), ".bitfield"));
  drop();  // no shutdown: the run record stays
  ASSERT_TRUE(raw_run_record().has_value());
  // Same boot: nothing is demoted.
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    auto e = co_await db_->get(h(1));
    EXPECT_TRUE(e && *e && (*e)->is_complete());
  }());
  drop();
  // A record from another boot that did not sync: complete entries are
  // demoted and get a sizes file.
  with_raw([&](MDB_txn* txn) {
    auto dbi = open_table(txn, kMetaTable, false);
    ASSERT_TRUE(dbi);
    TableWriter w(txn);
    // A different boot id together with sync false is the one case in which Actor::create runs
    // recovery; the same boot or a synced run only logs a message.
    auto rec = run::RunWireFormat{"another-boot", false}.encode();
    ASSERT_TRUE(w.insert(*dbi, as_bytes(run::kRunKey), rec));
  });
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    auto e = co_await db_->get(h(1));
    // The entry loses its complete state but keeps its size, so the data can be checked again.
    EXPECT_TRUE(e && *e && **e == EntryState::partial(20000));
  }());
  shutdown();
  EXPECT_FALSE(fsys::exists(file(h(1), ".bitfield")));
  std::ifstream in(file(h(1), ".sizes4"), std::ios::binary);
  std::string sizes((std::istreambuf_iterator<char>(in)), {});
  // The file has one 8-byte slot per 16 KiB group: 20000 bytes make two groups, so 16 bytes.
  ASSERT_EQ(sizes.size(), 16u);
  EXPECT_EQ(sizes.substr(0, 8), std::string(8, '\0'));
  // Only the last slot is filled, with the total size in little-endian order: 20000 is 0x4e20,
  // stored as 0x20 and then 0x4e.
  EXPECT_EQ(static_cast<unsigned char>(sizes[8]) | static_cast<unsigned char>(sizes[9]) << 8, 20000);
  // A clean shutdown leaves no record.
  EXPECT_FALSE(raw_run_record().has_value());
}

// What recovery writes is forced to the device inside the open, before the
// commit of the entries that rely on it; a flush that fails ends the open.
TEST_F(MetaStore, RecoveryFlushesWhatItWritesBeforeItReturns) {
  // Recovery is called directly on an open write transaction, which gives the test its own flush
  // function and a view of the tables between two attempts. The transaction is never committed.
  auto env = Env::open(db_path().string(), kDefaultMapSize);
  ASSERT_TRUE(env);
  auto txn = Txn::begin_write(*env);
  ASSERT_TRUE(txn);
  auto tables = Tables::open(txn->get());
  ASSERT_TRUE(tables);
  ProtectedSet prot;
  Replies replies;
  const auto ob = bytes_of(std::string(128, 'o'));
  // The receiving half dies with the temporary pair; the answer is only collected in replies and
  // never sent.
  ReadWriteCommand set = Set{h(1), EntryState::complete(DataLocation::owned(50000), OutboardLocation::inline_outboard(ob)),
                             support::async::oneshot<support::Status>().first};
  ASSERT_TRUE(handle_readwrite(*tables, set, prot, replies));
  touch(file(h(1), ".data"));

  struct Flushed {
    fsys::path path;
    std::uintmax_t size;
  };
  std::vector<Flushed> flushed;
  auto recording = [&](const File& f) -> support::Status {
    // Linux keeps a link for each open descriptor under /proc/self/fd, which turns the descriptor
    // back into a path.
    const auto path = fsys::read_symlink(fmt::format("/proc/self/fd/{}", f.fd()));
    // The size is taken at the moment of the flush, so a flush that came before the last write
    // would show up as too small a number. A folder has no file size and is entered as 0.
    flushed.push_back({path, fsys::is_directory(path) ? 0 : fsys::file_size(path)});
    return recovery::flush_to_device(f);
  };
  // The first file's flush fails: the open ends there, nothing of it changed.
  auto failing = [&](const File&) -> support::Status { return support::fail(support::Error::from_errno(EIO)); };
  auto failed = recovery::recover(*tables, *paths_, failing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("flushing outboard"), std::string::npos) << failed.error().to_string();
  // The inline outboard row must still be there, or the second attempt would have nothing to write
  // the .obao4 file from.
  EXPECT_TRUE((*tables->get(tables->h.inline_outboard, h(1).as_bytes())).has_value());

  auto report = recovery::recover(*tables, *paths_, recording);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->complete, 1u);
  // Each file with all its bytes, then the folder that names them.
  ASSERT_EQ(flushed.size(), 3u);
  EXPECT_EQ(flushed[0].path, file(h(1), ".obao4"));
  EXPECT_EQ(flushed[0].size, 128u);
  EXPECT_EQ(flushed[1].path, file(h(1), ".sizes4"));
  // 50000 bytes make four groups, since three cover only 49152: three empty slots of 8 bytes and
  // the last one with the size, 32 bytes together.
  EXPECT_EQ(flushed[1].size, 8u * 3 + 8);
  // The folder comes last: a new file's directory entry is durable only once the folder is flushed
  // too. The link gives the resolved path, so the expected one is resolved as well.
  EXPECT_EQ(flushed[2].path, fsys::canonical(paths_->data_path));
}

TEST(RunRecord, BytesAndDamage) {
  EXPECT_EQ(support::hex_encode(run::RunWireFormat{std::nullopt, false}.encode()), "000000");
  auto with_id = run::RunWireFormat{std::string(36, 'a'), true}.encode();
  // The record without an id has three bytes; a 36-byte id adds itself and one more byte, 40 in
  // all.
  EXPECT_EQ(with_id.size(), 40u);
  EXPECT_EQ(*run::RunWireFormat::decode(with_id), (run::RunWireFormat{std::string(36, 'a'), true}));
  // Each of these must come back as an error and not as a record with some fields defaulted; the
  // text is printed so that a failure names its case.
  for (std::string_view bad : {"0001", "010000", "000200", "000002", "0001026162"}) {
    EXPECT_FALSE(run::RunWireFormat::decode(*support::hex_decode(bad))) << bad;
  }
}

TEST_F(MetaStore, ADifferentTableDeclarationRefusesTheOpen) {
  // The first open and shutdown are there to create the tables and their stored declarations.
  ASSERT_TRUE(open());
  shutdown();
  with_raw([&](MDB_txn* txn) {
    MDB_dbi main;
    // Without a name this opens LMDB's main database, where the declaration of each table is kept
    // under a key of its own.
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &main), 0);
    std::string key = "decl:tags-0";
    std::vector<std::uint8_t> decl;
    support::record::Writer w(decl);
    w.str("Tag");
    w.u32(0);
    // Only the value type's name is made to differ, which is enough for the open to be refused.
    w.str("SomethingElse");
    w.u32(33);
    MDB_val k{key.size(), key.data()}, v{decl.size(), decl.data()};
    ASSERT_EQ(mdb_put(txn, main, &k, &v, 0), 0);
  });
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(actor_kind(r.error()), ActorError::Table);
}

}  // namespace
}  // namespace varrow_blobs::store::fs::meta

namespace varrow_blobs::store::fs::meta {
namespace {

// Stores n with its high byte first, so hashes sort by n beyond 255 as well: hh(1000) begins with
// 03 e8. The third byte keeps them apart from those of h(), which leave it zero.
Hash hh(std::uint16_t n) {
  Hash::Bytes b{};
  b[0] = static_cast<std::uint8_t>(n >> 8);
  b[1] = static_cast<std::uint8_t>(n);
  b[2] = 0x77;
  return Hash(b);
}
// Setting this state gives up whatever files the hash has, as neither data nor outboard is kept in
// one. Different fill letters let a test tell payloads apart.
EntryState inline_state(std::size_t size, char fill = 'i') {
  return EntryState::complete(DataLocation::inline_data(bytes_of(std::string(size, fill))),
                              OutboardLocation::not_needed());
}

// Commit boundaries are seen through the files a batch gives up: they go
// only when the batch commits.
TEST_F(MetaStore, AThousandChangesFillOneBatchAndTheNextOpensASecond) {
  BatchOptions opts;
  opts.max_write_duration = std::chrono::seconds(20);
  ASSERT_TRUE(open(opts));
  // One more than the default max_write_batch of 1000, so the last change can't fit in the first
  // batch.
  constexpr std::uint16_t kCount = 1001;
  for (std::uint16_t i = 0; i < kCount; ++i) touch(file(hh(i), ".sizes4"));
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < kCount; ++i) EXPECT_TRUE(co_await db_->update(hh(i), EntryState::partial(3)));
    // The first 1000 changes committed by count, and the last one sits in an open batch. This ends
    // that batch, so the next loop starts counting at zero.
    EXPECT_TRUE(co_await sync());
    // Unanswered, so that no answer ends a batch early: only the count does.
    for (std::uint16_t i = 0; i < kCount; ++i) EXPECT_TRUE(co_await db_->update(hh(i), inline_state(3)));
    // Looks at the first 1000 files only; the last one belongs to the second batch.
    auto gone = [&] {
      int n = 0;
      for (std::uint16_t i = 0; i + 1 < kCount; ++i) n += !fsys::exists(file(hh(i), ".sizes4"));
      return n;
    };
    // The commit happens on the actor's thread and no answer announces it, so the files are
    // polled.
    EXPECT_TRUE(support::async::testing::eventually([&] { return gone() == kCount - 1; }));
    EXPECT_EQ(gone(), kCount - 1);
    EXPECT_TRUE(fsys::exists(file(hh(kCount - 1), ".sizes4")));  // its batch is still open
    EXPECT_TRUE(co_await sync());
    EXPECT_FALSE(fsys::exists(file(hh(kCount - 1), ".sizes4")));
  }());
}

TEST_F(MetaStore, ZeroDurationBatchesStillHandleEveryCommand) {
  BatchOptions opts;
  // The deadline has passed as soon as it is set, so a batch takes no command beyond the one that
  // opened it. That one is handled without looking at the deadline; otherwise it would go round
  // for ever.
  opts.max_read_duration = std::chrono::steady_clock::duration::zero();
  opts.max_write_duration = std::chrono::steady_clock::duration::zero();
  ASSERT_TRUE(open(opts));
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < 50; ++i) EXPECT_TRUE(co_await db_->update(hh(i), EntryState::partial(i)));
    // Commands are handled in order, so the answer to this one means that the 50 updates before it
    // are done.
    EXPECT_TRUE(co_await db_->set(hh(50), kOwned));
    for (std::uint16_t i = 0; i < 50; ++i) {
      auto e = co_await db_->get(hh(i));
      EXPECT_TRUE(e && *e && **e == EntryState::partial(i)) << i;
    }
    EXPECT_EQ(**co_await db_->get(hh(50)), kOwned);
    EXPECT_TRUE(co_await sync());
  }());
}

TEST_F(MetaStore, ASnapshotKeepsTheStateItWasTakenIn) {
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await db_->set(hh(1), kOwned));
    auto snap = co_await db_->snapshot();
    CO_ASSERT_TRUE(snap.has_value());
    EXPECT_TRUE(co_await db_->set(hh(2), kOwned));
    EXPECT_TRUE(co_await db_->set(hh(1), EntryState::partial(7)));
    EXPECT_TRUE(co_await sync());
    const std::vector<Hash> then{hh(1)}, now{hh(1), hh(2)};
    // Asks the snapshot directly, without the actor. The handler only collects its answer, so
    // send_all has to run before try_recv can find it.
    auto get = [&](const ReadOnlyTables& t) {
      auto ch = support::async::oneshot<GetResult>();
      ReadOnlyCommand cmd = Get{hh(1), std::move(ch.first)};
      ProtectedSet prot;
      Replies replies;
      EXPECT_TRUE(handle_readonly(t, t.h, cmd, prot, replies));
      replies.send_all();
      auto r = ch.second.try_recv();
      // Three layers are unwrapped: a reply came, it is no error, and the hash has an entry. If
      // one is missing, the result is empty.
      return r && *r && **r ? std::optional<EntryState>(***r) : std::nullopt;
    };
    // Read before the listing, which takes the snapshot over and ends it.
    EXPECT_EQ(get(*snap), kOwned);
    EXPECT_EQ(co_await list_blobs(std::move(*snap)), then);
    auto later = co_await db_->snapshot();
    CO_ASSERT_TRUE(later.has_value());
    EXPECT_EQ(get(*later), EntryState::partial(7));
    EXPECT_EQ(co_await list_blobs(std::move(*later)), now);
  }());
}

TEST_F(MetaStore, AMissingInlineRowStopsTheActor) {
  ASSERT_TRUE(open());
  run([&]() -> asio::awaitable<void> {
    auto state = inline_state(5);
    EXPECT_TRUE(co_await db_->set(hh(1), state));
  }());
  shutdown();
  with_raw([&](MDB_txn* txn) {
    auto dbi = open_table(txn, kInlineDataTable, false);
    ASSERT_TRUE(dbi);
    TableWriter w(txn);
    // Only the payload row goes; the blobs row still says that the data is inline, a state the
    // actor treats as a damaged database.
    auto removed = w.remove(*dbi, hh(1).as_bytes());
    ASSERT_TRUE(removed && *removed);
  });
  ASSERT_TRUE(open());
  support::log::install("varrow_blobs::store::fs::meta=error");
  ::testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> {
    auto st = co_await call<BlobStatus>([](auto tx) { return ReadOnlyCommand(BlobStatusRequest{hh(1), std::move(tx)}); });
    EXPECT_FALSE(st);  // the reply channel closed unanswered
  }());
  // The fixture's senders are given up but one handle is kept in db, so the join below can return
  // only because the error ended the loop, not because the channel closed.
  raw_tx_.reset();
  auto db = std::move(*db_);
  db_.reset();
  thread_.join();  // the actor has ended although a handle is left
  // Taken after the join, so the actor's last log line has been written.
  const auto log = ::testing::internal::GetCapturedStderr();
  support::log::uninstall();
  EXPECT_NE(log.find("metadata db actor stopped: inconsistent database state: " + hh(1).to_hex() + " not found"),
            std::string::npos)
      << log;
  run([&]() -> asio::awaitable<void> {
    // With the actor gone, a handle must fail already when sending and not wait for a reply that
    // can't come.
    auto e = co_await db.get(hh(1));
    CO_ASSERT_TRUE(!e.has_value());
    EXPECT_NE(e.error().to_string().find("send get"), std::string::npos) << e.error().to_string();
    Command cmd = TopLevelCommand(SyncDbRequest{support::async::oneshot<support::Status>().first});
    auto sent = co_await db.send(std::move(cmd));
    CO_ASSERT_TRUE(!sent.has_value());
    EXPECT_NE(sent.error().to_string().find("actor down"), std::string::npos);
  }());
}

// A map far too small for what is written: a batch that runs it full keeps
// what it did, the map grows and the failed command runs again before it
// answers; with a snapshot open the map grows only once it has ended.
TEST_F(MetaStore, TheMapGrowsWhenItRunsFull) {
  // The first batch alone carries 40 payloads of 3000 bytes, 120000 bytes against a map of 65536.
  constexpr std::size_t kTinyMap = 64 * 1024;
  constexpr std::uint16_t kBatch = 40, kSingles = 60;
  BatchOptions opts;
  opts.max_write_duration = std::chrono::seconds(20);
  ASSERT_TRUE(open(opts, false, kTinyMap));
  // Runs through the alphabet and starts again at 26, so neighbouring entries differ and a payload
  // stored under the wrong hash is noticed.
  auto fill = [](std::uint16_t i) { return static_cast<char>('a' + i % 26); };
  run([&]() -> asio::awaitable<void> {
    // One batch, far more than the map holds.
    std::vector<support::async::OneshotReceiver<support::Status>> replies;
    for (std::uint16_t i = 0; i < kBatch; ++i) {
      auto ch = support::async::oneshot<support::Status>();
      replies.push_back(std::move(ch.second));
      Command cmd = ReadWriteCommand(Set{hh(i), inline_state(3000, fill(i)), std::move(ch.first)});
      // Sent without waiting for the answers, so that the commands queue up and can share a batch;
      // 40 stay below the channel's capacity. The actor may still commit in between when room gets
      // short.
      EXPECT_TRUE(co_await db_->send(std::move(cmd)));
    }
    for (auto& r : replies) {
      auto reply = co_await r.recv();
      EXPECT_TRUE(reply && *reply) << (reply && !*reply ? reply->error().to_string() : "closed");
    }
    EXPECT_TRUE(co_await sync());

    // Single-command batches while a snapshot keeps every page it sees.
    auto snap = co_await db_->snapshot();
    CO_ASSERT_TRUE(snap.has_value());
    int written = 0;
    bool writer_done = false;
    auto ex = co_await asio::this_coro::executor;
    // The writer runs beside this coroutine because a set can stall until the snapshot ends, and
    // only this coroutine can end it. It uses the locals here by reference, so they must outlive
    // it.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (std::uint16_t i = kBatch; i < kBatch + kSingles; ++i) {
            auto state = inline_state(3000, fill(i));
            EXPECT_TRUE(co_await db_->set(hh(i), state)) << i;
            ++written;
          }
          writer_done = true;
        },
        asio::detached);
    // Hold the snapshot until the writer is done or stalls on it.
    asio::steady_timer tick(ex);
    // Starts at -1 so that at least one pause is made. The loop ends when a pause of 20
    // milliseconds brought no new write, for example 12 before and 12 after, or when the writer is
    // done.
    for (int last = -1; !writer_done && written != last;) {
      last = written;
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
    }
    // The snapshot still shows the 40 entries of its time. The listing takes it over, and once its
    // read transaction ends, a waiting actor can grow the map.
    EXPECT_EQ((co_await list_blobs(std::move(*snap))).size(), kBatch);
    // Needed before this coroutine returns: the writer still refers to its locals.
    while (!writer_done) {
      tick.expires_after(std::chrono::milliseconds(2));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }());
  shutdown();
  EXPECT_GT(fsys::file_size(db_path()), kTinyMap);
  // The same tiny size is asked for although the file has outgrown it; every row must still be
  // reachable.
  ASSERT_TRUE(open({}, false, kTinyMap));
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < kBatch + kSingles; ++i) {
      auto e = co_await db_->get(hh(i));
      CO_ASSERT_TRUE(e && *e);
      // Also shows that a command run again after the map grew stored its own payload whole.
      EXPECT_EQ((*e)->data.payload, bytes_of(std::string(3000, fill(i)))) << i;
    }
  }());
}

TEST_F(MetaStore, DumpPrintsEveryTableInKeyOrder) {
  ASSERT_TRUE(open());
  // The capture takes the standard output of the whole process, the actor's thread included, and
  // is closed only after the dump has been answered.
  auto dump = [&]() {
    ::testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
      auto r = co_await call<support::Status>([](auto tx) { return ReadOnlyCommand(Dump{std::move(tx)}); });
      EXPECT_TRUE(r && *r);
    }());
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(dump(), "");
  run([&]() -> asio::awaitable<void> {
    // Written before hh(1) on purpose, so that the expected output shows key order and not the
    // order of insertion.
    EXPECT_TRUE(co_await db_->set(hh(2), kOwned));
    auto both_inline = EntryState::complete(DataLocation::inline_data(bytes_of("hello")),
                                            OutboardLocation::inline_outboard(bytes_of("ob")));
    EXPECT_TRUE(co_await db_->set(hh(1), both_inline));
    auto r = co_await call<support::Status>(
        [](auto tx) { return ReadWriteCommand(SetTagRequest{Tag("t"s), HashAndFormat::hash_seq(hh(2)), std::move(tx)}); });
    EXPECT_TRUE(r && *r);
    EXPECT_TRUE(co_await sync());
  }());
  const auto a = hh(1).to_hex(), b = hh(2).to_hex();
  // Inline rows are printed by length, 5 for "hello" and 2 for "ob"; the entry with owned files
  // has no inline rows, so hh(2) appears only under blobs and as the tag's target.
  EXPECT_EQ(dump(), "blobs: " + a + " -> Complete { data_location: Inline(()), outboard_location: Inline(()) }\n" +
                        "blobs: " + b + " -> Complete { data_location: Owned(1000), outboard_location: Owned }\n" +
                        "tags: \"t\" -> (" + b + ", HashSeq)\n" + "inline_data: " + a + " -> 5\n" +
                        "inline_outboard: " + a + " -> 2\n");
}

}  // namespace
}  // namespace varrow_blobs::store::fs::meta
