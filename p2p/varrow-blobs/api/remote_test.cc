// Local availability of a request and the remote fetch, through a real
// store in a temporary folder and an in-memory peer that serves verified
// streams over pipes.
#include <gtest/gtest.h>

#include "support/async/testing/run.h"
#include "varrow-blobs/api/store.h"
#include "varrow-blobs/api/testing/store_fixture.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/get/error.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::api::remote {
namespace {

namespace asio = boost::asio;
using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;
using testing::add_part;
using testing::bytes;
using testing::MemPeer;
using testing::with_store;

// GoogleTest builds a new fixture object for each test, so stores never share a folder and nothing
// imported by one test is local in another.
class RemoteTest : public ::testing::Test {
 protected:
  store::fs::testing::TempStore dir_;
};

// Imports a complete blob and reports failure as false, so that the calling coroutine can do the
// asserting. The format goes with the import, and a root list of hashes is added as HashSeq.
asio::awaitable<bool> add(const blobs::Blobs& b, const std::vector<std::uint8_t>& data,
                          BlobFormat format = BlobFormat::Raw) {
  auto progress =
      b.add_bytes_impl({support::SharedBytes::copy_of(data), format, proto::Scope::global()});
  auto tag = co_await std::move(progress).temp_tag();
  if (tag) tag->leak();  // keep it: protection is not what these tests look at
  co_return tag.has_value();
}

// The bytes of a root blob: the hashes one after the other, 32 bytes each, so child i starts at
// byte i * 32. The result is a copy, since the HashSeq ends with this function.
std::vector<std::uint8_t> seq_of(const std::vector<Hash>& hashes) {
  auto s = HashSeq::from_iter(hashes);
  return {s.bytes().begin(), s.bytes().end()};
}

// Builds the expected ranges of a request. Offset 0 is the root and offset i + 1 is child i. An
// entry holds from its offset up to the next entry, and the last one holds without end. That is
// why a bounded request closes with an empty entry, as in {0, from(16)}, {1, nothing}.
ChunkRangesSeq seq(std::vector<std::pair<std::uint64_t, ChunkRanges>> entries) {
  ChunkRangesSeq::Entries e;
  for (auto& [o, r] : entries) e.push_back({o, r});
  return ChunkRangesSeq(std::move(e));
}

TEST(ImportBuffer, GrowsWithTheSizeUpToSixtyFour) {
  // The cases fit one plus-two step per full 16384 bytes: 16383 gives 0 + 2 and 16384 gives 1 + 2.
  // 1015808 is 62 * 16384, the first size to reach 64, and 2^40 shows that the value stays there.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {1, 2}, {16383, 2}, {16384, 3}, {1015807, 63}, {1015808, 64}, {1ull << 40, 64}};
  for (auto [size, want] : cases) EXPECT_EQ(import_buffer(size), want) << size;
}

TEST_F(RemoteTest, LocalAvailabilityOfRawAndHashSequenceRequests) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto b = store.blobs();
    auto r = store.remote();
    const auto whole = bytes(5000, 1);
    const auto part = bytes(50000, 2);
    CO_ASSERT_TRUE(co_await add(b, whole));
    // A chunk is 1024 bytes, so chunks 0 to 16 are the first 16384 of the 50000 bytes.
    CO_ASSERT_TRUE(co_await add_part(b, part, ChunkRanges::range(0, 16)));

    auto raw_whole = co_await r.local_for_request(HashAndFormat::raw(Hash::of(whole)));
    CO_ASSERT_TRUE(raw_whole.has_value());
    EXPECT_TRUE(raw_whole->is_complete());
    // A raw request has no children, which is told apart from a hash sequence whose children are
    // not known yet: that one has a value with an empty list.
    EXPECT_FALSE(raw_whole->children.has_value());
    // The empty blob was never added here, and still it has to count as complete.
    auto empty = co_await r.local_for_request(HashAndFormat::raw(Hash::empty()));
    CO_ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->is_complete());

    auto raw_part = co_await r.local_for_request(HashAndFormat::raw(Hash::of(part)));
    CO_ASSERT_TRUE(raw_part.has_value());
    EXPECT_FALSE(raw_part->is_complete());
    // The wanted range stays open at the top, although the blob ends within chunk 48. The empty
    // entry at offset 1 keeps the root's range from applying to children.
    auto want = seq({{0, ChunkRanges::from(16)}, {1, ChunkRanges()}});
    EXPECT_EQ(raw_part->missing().ranges, want);

    // Nothing of the root: the request stays as it is.
    const Hash absent = Hash::of(bytes(64, 9));
    auto none = co_await r.local_for_request(HashAndFormat::hash_seq(absent));
    CO_ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->is_complete());
    // Child hashes are read from the root's local bytes, and here there are none.
    EXPECT_TRUE(none->children->child_hashes.empty());
    EXPECT_EQ(none->missing().ranges, request_for(HashAndFormat::hash_seq(absent)).ranges);

    // A root listing five children, child 2 partly present, child 1 twice.
    std::vector<std::vector<std::uint8_t>> kids = {bytes(100, 10), bytes(200, 11), bytes(40000, 12),
                                                   bytes(300, 13)};
    // Children 1 and 4 are the same blob, so the list has five places but four distinct hashes.
    std::vector<Hash> hashes = {Hash::of(kids[0]), Hash::of(kids[1]), Hash::of(kids[2]),
                                Hash::of(kids[3]), Hash::of(kids[1])};
    CO_ASSERT_TRUE(co_await add(b, kids[0]));
    CO_ASSERT_TRUE(co_await add(b, kids[1]));
    CO_ASSERT_TRUE(co_await add(b, kids[3]));
    // 40000 bytes end within chunk 39, so chunks 16 to 40 are the whole tail and just the first
    // group is missing.
    CO_ASSERT_TRUE(co_await add_part(b, kids[2], ChunkRanges::range(16, 40)));
    const auto root = seq_of(hashes);
    CO_ASSERT_TRUE(co_await add(b, root, BlobFormat::HashSeq));
    auto five = co_await r.local_for_request(HashAndFormat::hash_seq(Hash::of(root)));
    CO_ASSERT_TRUE(five.has_value());
    EXPECT_FALSE(five->is_complete());
    // Hashes are counted by place and bitfields by distinct blob, hence 5 against 4 for the
    // repeated child.
    EXPECT_EQ(five->children->child_hashes.size(), 5u);
    EXPECT_EQ(five->children->child_bitfields.size(), 4u);
    // Child 2 sits at offset 3, because the root takes offset 0. The entry at 4 ends the request,
    // so the complete child 3 and the repeated child are not asked for again.
    EXPECT_EQ(five->missing().ranges, seq({{3, ChunkRanges::range(0, 16)}, {4, ChunkRanges()}}));

    // Importing the full blob over the partial one fills the last hole, and the same request turns
    // complete.
    CO_ASSERT_TRUE(co_await add(b, kids[2]));
    auto all = co_await r.local_for_request(HashAndFormat::hash_seq(Hash::of(root)));
    CO_ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(all->is_complete());

    // A root of 600 hashes with only its first group present: its length is
    // not known, so every child after the known ones is wanted, without end.
    std::vector<Hash> many(600, Hash::of(bytes(1, 77)));
    // The first child is a blob that is already local, while the other 599 places name one that is
    // not. This makes the wanted children start at offset 2 and not at 1.
    many[0] = Hash::of(kids[0]);
    const auto big_root = seq_of(many);
    CO_ASSERT_TRUE(co_await add_part(b, big_root, ChunkRanges::range(0, 16)));
    auto open = co_await r.local_for_request(HashAndFormat::hash_seq(Hash::of(big_root)));
    CO_ASSERT_TRUE(open.has_value());
    EXPECT_FALSE(open->is_complete());
    // The first group holds 16384 / 32 = 512 hashes of the 600, and the children behind it are
    // still unknown.
    EXPECT_EQ(open->children->child_hashes.size(), 512u);
    // Entry 0 asks for the rest of the root, entry 1 skips the local child, and entry 2 repeats
    // for the absent children, known or not.
    EXPECT_EQ(open->missing().ranges,
              seq({{0, ChunkRanges::from(16)}, {1, ChunkRanges()}, {2, ChunkRanges::all()}}));
  });
}

// Reads a fetch to its end.
asio::awaitable<std::vector<GetProgressItem>> read_all(GetProgress p) {
  // The stream was taken by value, so it belongs to this coroutine and goes away with it, not with
  // the caller's variable.
  std::vector<GetProgressItem> out;
  while (auto item = co_await p.next()) out.push_back(std::move(*item));
  co_return out;
}

// Progress values never decrease and the terminal item comes last, once.
void expect_well_formed(const std::vector<GetProgressItem>& items) {
  // Has to come first: on an empty list, back() below would be undefined.
  ASSERT_FALSE(items.empty());
  std::uint64_t last = 0;
  // Stops one short of the end, so the terminal item is left for the last check. Writing i + 1 on
  // the left avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    auto* p = std::get_if<progress_item::Progress>(&items[i]);
    ASSERT_NE(p, nullptr) << "terminal item before the end";
    EXPECT_GE(p->bytes, last);
    last = p->bytes;
  }
  EXPECT_FALSE(std::holds_alternative<progress_item::Progress>(items.back()));
}

TEST_F(RemoteTest, FetchesABlobAndThenFindsItComplete) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = std::make_shared<MemPeer>(ex);
    const auto data = bytes(100000, 3);
    const Hash h = peer->add(data);
    auto r = store.remote();

    {
      // Dropped unread: nothing happens at all.
      auto unread = r.fetch(peer, HashAndFormat::raw(h));
    }
    // A fetch is lazy: creating it must not open a stream, since the work starts when the caller
    // reads.
    EXPECT_EQ(peer->opened, 0u);

    auto fetch9 = r.fetch(peer, HashAndFormat::raw(h));

    auto items = co_await read_all(std::move(fetch9));
    expect_well_formed(items);
    auto* done = std::get_if<progress_item::Done>(&items.back());
    CO_ASSERT_TRUE(done != nullptr);
    EXPECT_EQ(done->stats.counters.payload_bytes_read, data.size());
    // The item before the terminal one is the last progress report, and it must have reached the
    // full 100000 bytes.
    EXPECT_EQ(std::get<progress_item::Progress>(items[items.size() - 2]).bytes, data.size());
    // 8 for the header, 64 per parent (seven groups: six parents).
    EXPECT_EQ(done->stats.counters.other_bytes_read, 8u + 6 * 64);
    auto got = co_await store.blobs().get_bytes(h);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));

    auto fetch10 = r.fetch(peer, HashAndFormat::raw(h));

    auto again = co_await read_all(std::move(fetch10));
    // With everything local there is nothing to report on the way, so the stream is a single Done
    // with zero counters and zero time.
    CO_ASSERT_TRUE(again.size() == 1);
    auto* zero = std::get_if<progress_item::Done>(&again[0]);
    CO_ASSERT_TRUE(zero != nullptr);
    EXPECT_EQ(zero->stats.counters, get::fsm::RequestCounters{});
    EXPECT_EQ(zero->stats.elapsed.count(), 0);
    // Still the one stream of the first fetch: the second was answered from the store alone.
    EXPECT_EQ(peer->opened, 1u);

    // The peer was never given the empty blob, so success with no further stream shows that the
    // peer is not asked for it.
    auto fetch1 = r.fetch(peer, HashAndFormat::raw(Hash::empty()));

    auto empty = co_await std::move(fetch1).complete();
    EXPECT_TRUE(empty.has_value());
    EXPECT_EQ(peer->opened, 1u);
  });
}

TEST_F(RemoteTest, ADownloadAsksOnlyForWhatIsNotLocal) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = std::make_shared<MemPeer>(ex);
    const auto data = bytes(50000, 4);
    const Hash h = peer->add(data);
    CO_ASSERT_TRUE(co_await add_part(store.blobs(), data, ChunkRanges::range(0, 16)));
    auto fetch11 = store.remote().fetch(peer, HashAndFormat::raw(h));

    auto items = co_await read_all(std::move(fetch11));
    expect_well_formed(items);
    CO_ASSERT_TRUE(std::holds_alternative<progress_item::Done>(items.back()));
    CO_ASSERT_TRUE(peer->requests.size() == 1);
    // The request the peer decoded, so this checks what really went over the wire and not just the
    // local plan.
    EXPECT_EQ(peer->requests[0].ranges, seq({{0, ChunkRanges::from(16)}, {1, ChunkRanges()}}));
    // Only the new data counts.
    EXPECT_EQ(std::get<progress_item::Progress>(items[items.size() - 2]).bytes,
              data.size() - 16384);
    auto got = co_await store.blobs().get_bytes(h);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
  });
}

TEST_F(RemoteTest, FetchesAHashSequenceAndItsChildren) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = std::make_shared<MemPeer>(ex);
    // One child below a group, one that spans two groups, and one empty.
    std::vector<std::vector<std::uint8_t>> kids = {bytes(10, 20), bytes(20000, 21), bytes(0, 0)};
    std::vector<Hash> hashes;
    for (auto& k : kids) hashes.push_back(peer->add(k));
    const Hash root = peer->add(seq_of(hashes));
    auto r = store.remote();
    auto fetch2 = r.fetch(peer, HashAndFormat::hash_seq(root));

    auto stats = co_await std::move(fetch2).complete();
    CO_ASSERT_TRUE(stats.has_value());
    // The root's three hashes are payload too: 96 + 10 + 20000 = 20106. The empty child adds
    // nothing.
    EXPECT_EQ(stats->counters.payload_bytes_read, 3 * 32 + 10 + 20000u);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      auto got = co_await store.blobs().get_bytes(hashes[i]);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(std::equal(got->begin(), got->end(), kids[i].begin(), kids[i].end()));
    }
    auto info = co_await r.local_for_request(HashAndFormat::hash_seq(root));
    CO_ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->is_complete());
    auto fetch3 = r.fetch(peer, HashAndFormat::hash_seq(root));

    auto again = co_await std::move(fetch3).complete();
    EXPECT_TRUE(again.has_value());
    // Root and children came over a single stream, and the repeated fetch opened none.
    EXPECT_EQ(peer->opened, 1u);
  });
}

TEST_F(RemoteTest, ChildrenOfALocalRootAreFetchedWithoutTheRoot) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = std::make_shared<MemPeer>(ex);
    std::vector<Hash> hashes = {peer->add(bytes(3000, 30)), peer->add(bytes(4000, 31))};
    const auto root = seq_of(hashes);
    // The peer needs the root even though it is not asked for it: it finds a child's hash by
    // reading the root at the child's offset.
    peer->add(root);
    CO_ASSERT_TRUE(co_await add(store.blobs(), root, BlobFormat::HashSeq));
    auto fetch4 = store.remote().fetch(peer, HashAndFormat::hash_seq(Hash::of(root)));

    auto stats = co_await std::move(fetch4).complete();
    CO_ASSERT_TRUE(stats.has_value());
    CO_ASSERT_TRUE(peer->requests.size() == 1);
    // Offset 1 is the first child, so the request leaves the root out. The 64 bytes of the root
    // are missing from the payload count below for the same reason.
    EXPECT_EQ(peer->requests[0].ranges.entries().front().offset, 1u);
    EXPECT_EQ(stats->counters.payload_bytes_read, 7000u);
  });
}

TEST_F(RemoteTest, FailuresEndTheFetchWithOneErrorAndKeepVerifiedData) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r = store.remote();
    const auto data = bytes(60000, 5);
    {
      auto peer = std::make_shared<MemPeer>(ex);
      const Hash h = peer->add(data);
      // A byte of the second group's data flipped (header, three parents,
      // the first group, then the second group's parent pair... the exact
      // spot only has to lie past the first group).
      peer->corrupt_at = 8 + 3 * 64 + 16384 + 64 + 10;
      auto fetch12 = r.fetch(peer, HashAndFormat::raw(h));

      auto items = co_await read_all(std::move(fetch12));
      expect_well_formed(items);
      auto* err = std::get_if<progress_item::Error>(&items.back());
      CO_ASSERT_TRUE(err != nullptr);
      // Searches the error for one of the decode category, because the decoder's error may be
      // wrapped by others.
      EXPECT_TRUE(err->error.find(get::fsm::decode_category()) != nullptr)
          << err->error.to_string();
      auto obs = store.blobs().observe_with_opts(h);
      auto bf = co_await std::move(obs).first();
      CO_ASSERT_TRUE(bf.has_value());
      // The first group was verified before the flipped byte came, so it must have been stored and
      // must survive the failure.
      EXPECT_TRUE(bf->ranges().contains(0));
      EXPECT_FALSE(bf->is_complete());

      // The next fetch asks only for the rest.
      peer->corrupt_at.reset();
      auto fetch5 = r.fetch(peer, HashAndFormat::raw(h));

      auto rest = co_await std::move(fetch5).complete();
      CO_ASSERT_TRUE(rest.has_value());
      // Asking from chunk 16 proves both halves: the first group was kept, and nothing of the
      // damaged one was.
      EXPECT_EQ(peer->requests.back().ranges.entries().front().ranges, ChunkRanges::from(16));
    }
    {
      // A peer without the blob ends the stream where its size is due.
      auto peer = std::make_shared<MemPeer>(ex);
      // The peer breaks off at the root lookup and finishes an empty answer, which the reader must
      // report as not found and not as a broken stream.
      auto fetch6 = r.fetch(peer, HashAndFormat::raw(Hash::of(bytes(10, 99))));

      auto res = co_await std::move(fetch6).complete();
      CO_ASSERT_TRUE(!res.has_value());
      EXPECT_TRUE(res.error().has(get::fsm::AtBlobHeaderNextError::NotFound))
          << res.error().to_string();
    }
    {
      // A peer that stops inside the content.
      auto peer = std::make_shared<MemPeer>(ex);
      const auto other = bytes(30000, 6);
      const Hash h = peer->add(other);
      // 30000 bytes are two groups with one parent, so the cut falls after 8 + 64 bytes, inside
      // the first group's data. The size has arrived by then, which makes this a decode error and
      // not a missing blob.
      peer->cut_at = 1000;
      auto fetch7 = r.fetch(peer, HashAndFormat::raw(h));

      auto res = co_await std::move(fetch7).complete();
      CO_ASSERT_TRUE(!res.has_value());
      EXPECT_TRUE(res.error().find(get::fsm::decode_category()) != nullptr)
          << res.error().to_string();
    }
  });
}

TEST_F(RemoteTest, DroppingAFetchMidwayStopsItAndKeepsWhatArrived) {
  with_store(dir_.root(), [](Store store) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = std::make_shared<MemPeer>(ex);
    const auto data = bytes(2'000'000, 8);
    const Hash h = peer->add(data);
    auto r = store.remote();
    {
      auto fetch = r.fetch(peer, HashAndFormat::raw(h));
      // One item is enough to have the transfer running. Leaving the block then destroys the fetch
      // in the middle of the two million bytes.
      auto first = co_await fetch.next();
      CO_ASSERT_TRUE(first.has_value());
      EXPECT_TRUE(std::holds_alternative<progress_item::Progress>(*first));
    }
    // The next fetch completes the blob, whatever the first one left.
    auto fetch2 = r.fetch(peer, HashAndFormat::raw(h));
    auto done = co_await std::move(fetch2).complete();
    CO_ASSERT_TRUE(done.has_value());
    // An upper bound only, since how much the dropped fetch had stored depends on timing.
    EXPECT_LE(done->counters.payload_bytes_read, data.size());
    auto got = co_await store.blobs().get_bytes(h);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
  });
}

TEST(RemoteGone, AStoreThatIsGoneIsALocalFailure) {
  auto store = testing::closed_store();
  support::async::testing::run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = std::make_shared<MemPeer>(ex);
    // Creating the fetch succeeds even here, because the store is first asked when the result is
    // awaited.
    auto fetch8 = store.remote().fetch(peer, HashAndFormat::raw(Hash::of(bytes(4))));

    auto res = co_await std::move(fetch8).complete();
    CO_ASSERT_TRUE(!res.has_value());
    EXPECT_TRUE(res.error().is(get::error::GetError::LocalFailure));
    // The local lookup comes before the connection, so a dead store costs the peer nothing.
    EXPECT_EQ(peer->opened, 0u);
  }());
}

}  // namespace
}  // namespace varrow_blobs::api::remote
