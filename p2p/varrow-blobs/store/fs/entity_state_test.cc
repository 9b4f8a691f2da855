// A blob's entity state against a real metadata database on its own
// thread: loading each kind of entry, sizes and bitfields per storage
// state, persisting, and a batch written after the database has gone.
#include "varrow-blobs/store/fs/entity_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/async/task_handle.h"
#include "support/async/testing/run.h"
#include "support/io_error.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::store::fs::entity_actor {
namespace {

namespace asio = boost::asio;
using support::async::testing::run;

// Runs a real metadata actor on its own thread over a temporary store. The context holds the
// sending end of the actor's channel, and states made by the fixture share that context.
class EntityState : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ch = support::async::channel<meta::Command>(meta::kCommandCapacity);
    auto actor = meta::Actor::create(dir_.root() / "blobs.db", std::move(ch.second),
                                     std::move(dir_.deletes), {}, false, std::size_t{1} << 26);
    ASSERT_TRUE(actor) << actor.error().to_string();
    auto internal = support::async::channel<InternalCommand>(4);
    // Keeps the receiving end alive, so the context's internal sender still has a receiver during
    // the test.
    internal_rx_.emplace(std::move(internal.second));
    ctx_ = std::make_shared<TaskContext>(TaskContext{dir_.options, meta::Db(std::move(ch.first)),
                                                     std::move(internal.first), dir_.protect});
    thread_ = meta::Actor::spawn(std::move(*actor));
  }
  void TearDown() override {
    // The context and its database sender go before the join, so the fixture does not hold the
    // channel open while it waits for the thread. After stop_db the thread is already joined,
    // hence the joinable check.
    ctx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Each call makes a fresh handle, so two states for one hash share storage only if one is copied
  // from the other.
  State state(const Hash& h) const { return State{h, ctx_, BaoFileHandle()}; }
  void set(const Hash& h, meta::EntryState e) {
    meta::Db db = ctx_->db;
    EXPECT_TRUE(run(db.set(h, std::move(e))));
  }
  // Stops the metadata actor; its channel closes.
  void stop_db() {
    auto [tx, rx] = support::async::oneshot<std::monostate>();
    meta::Db db = ctx_->db;
    EXPECT_TRUE(run(db.send(meta::TopLevelCommand(meta::ShutdownRequest{std::move(tx)}))));
    // Joining here means the actor is really gone, not just asked to stop, when the test goes on.
    thread_.join();
  }

  testing::TempStore dir_;
  std::shared_ptr<TaskContext> ctx_;
  std::optional<support::async::Receiver<InternalCommand>> internal_rx_;
  std::thread thread_;
};

TEST_F(EntityState, WithoutAnEntryTheBlobIsAbsentAndConcurrentLoadsShareOneResult) {
  const auto b = testing::make_blob(5000);
  auto s = state(b.hash());
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The copy shares the handle, so both loads compete for the same storage and only one should
    // do the work.
    auto other = s;
    auto one = support::async::spawn_task(ex, s.load());
    auto two = support::async::spawn_task(ex, other.load());
    EXPECT_TRUE(co_await one.join());
    EXPECT_TRUE(co_await two.join());
  }());
  EXPECT_TRUE(
      s.handle.read([](const BaoFileStorage& st) { return st.is<BaoFileStorage::Absent>(); }));
  EXPECT_EQ(support::io_kind(s.current_size().error()), support::IoKind::NotFound);
  EXPECT_EQ(support::io_kind(s.bitfield().error()), support::IoKind::NotFound);
  // Loaded once; a later load returns at once.
  EXPECT_EQ(s.handle.start_load(), LoadAnswer::PastLoading);
}

TEST_F(EntityState, PartialSizeComesFromTheLastWholeSizeRecord) {
  struct Case {
    std::size_t sizes_len;
    std::uint64_t expected;
  };
  // With 13 bytes, 13 / 8 * 8 - 8 = 0 picks the first record and the five spare bytes are ignored.
  // With 7 bytes there is no whole record, so the size is 0 even though the low bytes of 5000 are
  // present.
  for (const Case& k : {Case{13, 5000}, Case{7, 0}}) {
    SCOPED_TRACE(k.sizes_len);
    // Adding the length makes blobs of 5013 and 5007 bytes, so the two cases get separate hashes,
    // entries and sizes files.
    const auto b = testing::make_blob(5000 + k.sizes_len);
    set(b.hash(), meta::EntryState::partial(std::nullopt));
    std::vector<std::uint8_t> sizes(k.sizes_len, 0);
    std::uint64_t v = 5000;
    // Writes the value little-endian, cut off when the file is shorter than a record: 5000 is
    // 0x1388, so the bytes begin 0x88, 0x13.
    for (std::size_t i = 0; i < std::min<std::size_t>(8, k.sizes_len); ++i)
      sizes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    testing::write_file(dir_.options->path.sizes_file(b.hash()), sizes);
    auto s = state(b.hash());
    run(s.load());
    auto size = s.current_size();
    ASSERT_TRUE(size) << size.error().to_string();
    EXPECT_EQ(*size, k.expected);
  }
}

TEST_F(EntityState, CompleteEmptyBlobHasEveryChunkAndPersistLeavesItClosed) {
  const Hash h = Hash::of(std::vector<std::uint8_t>{});
  set(h, meta::EntryState::complete(meta::DataLocation::inline_data({}),
                                    meta::OutboardLocation::not_needed()));
  auto s = state(h);
  run(s.load());
  auto bits = s.bitfield();
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->size(), 0u);
  // With size 0 no chunk range can be missing, so the bitfield has to report everything as
  // present.
  EXPECT_TRUE(bits->ranges().is_all());
  s.persist();
  EXPECT_EQ(s.current_size().error().message(), "poisoned storage");
  // Only a reset makes it loadable again.
  EXPECT_EQ(s.handle.start_load(), LoadAnswer::PastLoading);
  // Persisting left the database entry alone, so after the reset a second load finds it and opens
  // the blob again.
  s.handle.reset();
  run(s.load());
  EXPECT_TRUE(s.current_size());
}

TEST_F(EntityState, ABatchWrittenAfterTheDatabaseWentIsKeptButReported) {
  const auto b = testing::make_blob(40000);
  auto s = state(b.hash());
  // Loading needs the database, so it has to happen before the actor is stopped.
  run(s.load());
  stop_db();
  // The first 16 chunks of 1024 bytes, 16384 of the blob's 40000, so the blob stays partial.
  const auto chunks = bao::ChunkRanges::range(0, 16);
  auto r = run(s.write_batch(b.items(chunks), b.batch(chunks)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "send update");
  // The storage takes the items before the database is told, so the chunks still show up after the
  // reported failure.
  auto bits = s.bitfield();
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->ranges(), chunks);
}

}  // namespace
}  // namespace varrow_blobs::store::fs::entity_actor
