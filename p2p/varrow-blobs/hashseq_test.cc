/*
 * Checks sequences held whole, sequences read lazily window by window, and the collection format
 * built on top of them. FakeStore keeps blobs in memory and plays both roles the code under test
 * needs: the range source of LazyHashSeq and the whole-blob loader of Collection::load. A test
 * first adds blobs to it, then awaits calls inside `run`, which drives one coroutine body on its
 * own io_context. The log of range reads lets a test check when the lazy reader went back to the
 * store and when it answered from its window.
 */
#include "varrow-blobs/hashseq.h"

#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "varrow-blobs/format/collection.h"

namespace varrow_blobs {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
template <class T>
using Task = asio::awaitable<T>;

// Runs until the context has no work left. The ASSERT_* macros expand to a plain return, which a
// coroutine may not contain, so bodies use EXPECT_* followed by an `if` where later lines depend
// on the result.
void run(std::function<Task<void>()> body) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    co_await body();
    done = true;
  }, asio::detached);
  ctx.run();
  // asio::detached drops an exception that leaves the body, and a body left suspended lets run()
  // return early; in both cases `done` is still false.
  EXPECT_TRUE(done);
}

// Hashes the decimal text of i, so nth_hash(1) is the hash of "1": repeatable, and different for
// each index.
Hash nth_hash(std::uint64_t i) { return Hash::of(support::as_bytes(std::to_string(i))); }

std::vector<Hash> hashes(std::size_t n) {
  std::vector<Hash> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(nth_hash(i));
  return out;
}

TEST(HashSeq, FromBytesAndIteration) {
  EXPECT_TRUE(HashSeq::try_from(support::SharedBytes()));
  // One byte below and one above a single entry, and one byte above two entries.
  for (std::size_t bad : {31, 33, 65}) {
    auto r = HashSeq::try_from(support::SharedBytes(Bytes(bad)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid hash sequence");
  }
  EXPECT_TRUE(HashSeq::from_iter({}).is_empty());
  const auto three = hashes(3);
  const HashSeq seq = HashSeq::from_iter(three);
  ASSERT_EQ(seq.bytes().size(), 96u);
  EXPECT_TRUE(std::equal(three[1].as_bytes().begin(), three[1].as_bytes().end(), seq.bytes().data() + 32));
  auto back = HashSeq::try_from(seq.bytes());
  ASSERT_TRUE(back);
  // A valid buffer is taken over without copying, so both sequences view the same memory.
  EXPECT_TRUE(back->bytes().shares_with(seq.bytes()));

  auto it = seq.iter();
  for (const Hash& h : three) EXPECT_EQ(it.next(), h);
  EXPECT_EQ(it.next(), std::nullopt);
  // Each iter() starts again at entry 0, so the exhausted `it` has no effect here. nth(2) skips
  // two entries and yields the last; nth(3) skips all three and finds nothing.
  EXPECT_EQ(seq.iter().nth(2), three[2]);
  EXPECT_EQ(seq.iter().nth(3), std::nullopt);
}

// A store of whole blobs that records every range read asked of it.
class FakeStore final : public HashSeqSource, public format::collection::SimpleStore {
 public:
  std::map<Hash, Bytes> blobs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  bool fail = false;

  Task<support::Result<Ranges>> export_ranges(const Hash& hash, std::uint64_t start, std::uint64_t end) override {
    // Logged before the failure check, so a read that fails is counted too.
    reads.emplace_back(start, end);
    if (fail) co_return support::fail("store is gone");
    // at() throws for a hash that was not added, which ends the test body and shows up as `done`
    // being false.
    const Bytes& b = blobs.at(hash);
    // Both ends are clamped to the blob: [1024, 2048) of a 1280-byte blob gives 256 bytes, and a
    // start past the end gives no data but still the size.
    const std::uint64_t from = std::min<std::uint64_t>(start, b.size());
    const std::uint64_t to = std::min<std::uint64_t>(end, b.size());
    co_return Ranges{b.size(), support::SharedBytes(Bytes(b.begin() + from, b.begin() + to))};
  }
  // Unlike export_ranges, an unknown hash is an ordinary failure here, and neither `reads` nor
  // `fail` plays a part.
  Task<support::Result<support::SharedBytes>> load(const Hash& hash) override {
    auto it = blobs.find(hash);
    if (it == blobs.end()) co_return support::fail("no such blob");
    co_return support::SharedBytes::copy_of(it->second);
  }
  Hash add(Bytes b) {
    Hash h = Hash::of(b);
    blobs[h] = std::move(b);
    return h;
  }
};

TEST(LazyHashSeq, ReadsOneWindowAtATime) {
  FakeStore store;
  // Forty entries are 1280 bytes: a full window for entries 0 to 31, then one holding the
  // remaining eight.
  const auto forty = hashes(40);
  const auto seq_bytes = HashSeq::from_iter(forty).bytes();
  const Hash root = store.add(Bytes(seq_bytes.begin(), seq_bytes.end()));
  run([&]() -> Task<void> {
    LazyHashSeq lazy(store, root);
    using Read = std::pair<std::uint64_t, std::uint64_t>;
    auto r = co_await lazy.get(0);
    EXPECT_TRUE(r && *r == forty[0]);
    r = co_await lazy.get(31);
    EXPECT_TRUE(r && *r == forty[31]);
    EXPECT_EQ(store.reads, (std::vector<Read>{{0, 1024}}));
    r = co_await lazy.get(35);
    EXPECT_TRUE(r && *r == forty[35]);
    r = co_await lazy.get(39);
    EXPECT_TRUE(r && *r == forty[39]);
    EXPECT_EQ(store.reads, (std::vector<Read>{{0, 1024}, {1024, 2048}}));
    r = co_await lazy.get(40);
    EXPECT_TRUE(r && !*r);
    r = co_await lazy.get(45);
    EXPECT_TRUE(r && !*r);
    // Entries 40 and 45 fall in the range of the current window but past the eight hashes it
    // holds, so they are looked up in the store again, taking the count from 2 to 4.
    EXPECT_EQ(store.reads.size(), 4u);
    r = co_await lazy.get(100);
    // The window start is the index rounded down to a multiple of 32: 100 / 32 = 3, and 3 * 32 =
    // 96.
    EXPECT_EQ(lazy.window_start(), 96u);
    // The byte offset would be 2^59 * 32 = 2^64, which does not fit in 64 bits. The answer is none
    // without a read, so the count stays at the 5 reached by entry 100.
    r = co_await lazy.get(std::uint64_t{1} << 59);
    EXPECT_TRUE(r && !*r);
    EXPECT_EQ(store.reads.size(), 5u);
  });
}

TEST(LazyHashSeq, Failures) {
  FakeStore store;
  // Forty bytes hold one whole hash and 8 spare bytes. Entry 0 is refused even though its own 32
  // bytes are there.
  const Hash odd = store.add(Bytes(40, 1));
  run([&]() -> Task<void> {
    LazyHashSeq lazy(store, odd);
    auto r = co_await lazy.get(0);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "invalid hash sequence");
    }
    store.fail = true;
    r = co_await lazy.get(0);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().is(LazyHashSeqError::Request));
      EXPECT_EQ(r.error().to_string(), "store is gone");
    }
  });
}

using format::collection::Collection;
using format::collection::CollectionMeta;

TEST(Collection, MetadataBytes) {
  CollectionMeta meta;
  meta.names = {"file"};
  // Thirteen header bytes, the number of names, then each name as its length and its bytes. With
  // no names, the header and the count make 14.
  const Bytes want = {'C', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', 'n', 'V', '0', '.', 0x01, 0x04, 'f', 'i', 'l', 'e'};
  EXPECT_EQ(meta.encode(), want);
  EXPECT_EQ(CollectionMeta{}.encode().size(), 14u);

  // Decoding accepts a changed header byte and a spare byte after the last name.
  Bytes other = want;
  other[0] = 'X';
  other.push_back(0x99);
  auto m = CollectionMeta::decode(other);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->names, std::vector<std::string>{"file"});

  // Twelve bytes cut the header one short.
  EXPECT_FALSE(CollectionMeta::decode(Bytes(want.begin(), want.begin() + 12)));
  Bytes bad_utf8 = want;
  // Index 15 is the first byte of the name, after the count at 13 and the length at 14; 0xff
  // cannot occur in UTF-8.
  bad_utf8[15] = 0xff;
  EXPECT_FALSE(CollectionMeta::decode(bad_utf8));
  // A large count with nothing behind it must be refused by comparing it with the input that
  // remains.
  Bytes huge_count(want.begin(), want.begin() + 13);
  for (std::uint8_t b : {0xff, 0xff, 0xff, 0xff, 0x0f}) huge_count.push_back(b);
  auto h = CollectionMeta::decode(huge_count);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "declared length exceeds the remaining input");
}

TEST(Collection, MetadataRandomMutations) {
  const Bytes seed = CollectionMeta{.names = {"alpha", "", "b\xc3\xa9ta"}}.encode();
  // A fixed non-zero start makes the xorshift sequence, and so any failing round, the same on each
  // run.
  std::uint64_t x = 4242;
  for (int round = 0; round < 20000; ++round) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    Bytes b = seed;
    b[x % b.size()] = static_cast<std::uint8_t>(x >> 24);
    // Odd values also cut the input, to a length from 0 to one below the full size.
    if (x & 1) b.resize((x >> 8) % b.size());
    auto meta = CollectionMeta::decode(b);
    // Refusing a damaged input is fine. What does decode must survive another encode and decode;
    // names are compared, not bytes, because header changes and trailing bytes are accepted.
    if (!meta) continue;
    auto again = CollectionMeta::decode(meta->encode());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->names, meta->names);
  }
}

TEST(Collection, Load) {
  FakeStore store;
  // An empty name and a repeated entry must both come back unchanged. The children are not in the
  // store, so loading must succeed without them.
  const Collection c({{"a.txt", nth_hash(1)}, {"", nth_hash(2)}, {"a.txt", nth_hash(1)}});
  auto [meta, hs] = Collection(c).into_parts();
  // The first link is the metadata blob; the links of the entries follow in the order of their
  // names.
  std::vector<Hash> links = {store.add(meta.encode())};
  links.insert(links.end(), hs.begin(), hs.end());
  auto seq_bytes = HashSeq::from_iter(links).bytes();
  const Hash root = store.add(Bytes(seq_bytes.begin(), seq_bytes.end()));

  CollectionMeta empty_meta;
  std::vector<Hash> empty_links = {store.add(empty_meta.encode())};
  auto empty_seq = HashSeq::from_iter(empty_links).bytes();
  const Hash empty_root = store.add(Bytes(empty_seq.begin(), empty_seq.end()));

  // One name against two links after the metadata.
  std::vector<Hash> short_links = {store.add(CollectionMeta{.names = {"one"}}.encode()), nth_hash(1), nth_hash(2)};
  auto short_seq = HashSeq::from_iter(short_links).bytes();
  const Hash mismatch = store.add(Bytes(short_seq.begin(), short_seq.end()));
  // Zero bytes form a valid sequence, but one without the metadata link that loading needs.
  const Hash zero = store.add(Bytes());
  const Hash odd = store.add(Bytes(33, 7));

  run([&]() -> Task<void> {
    auto loaded = co_await Collection::load(root, store);
    EXPECT_TRUE(loaded && *loaded == c);
    auto e = co_await Collection::load(empty_root, store);
    EXPECT_TRUE(e && e->entries().empty());
    struct Case {
      Hash root;
      std::string want;
    };
    for (const Case& k : {Case{zero, "empty hash seq"}, Case{odd, "invalid hash sequence"},
                          Case{mismatch, "names and links length mismatch"}}) {
      auto r = co_await Collection::load(k.root, store);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().to_string(), k.want);
      }
    }
  });
}

}  // namespace
}  // namespace varrow_blobs
