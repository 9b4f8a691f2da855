/*
 * Drives a blob's storage through its life on a temporary store: pair positions in the outboard,
 * batches written to memory or files, completion, and reopening after a clean or unclean close. A
 * storage is moved into each batch write and comes back in a new state together with the entry, if
 * there is one, to record in the database. Tests therefore thread one `Written` through successive
 * writes and replace its storage with Poisoned to let the files go before loading them again.
 * Chunk ranges count 1 KiB chunks, so 16 chunks make one 16384-byte group.
 */
#include "varrow-blobs/store/fs/bao_file.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::store::fs::bao_file {
namespace {

namespace fsys = std::filesystem;
using R = bao::ChunkRanges;
using testing::Blob;
using testing::make_blob;
using testing::read_file;
using testing::TempStore;

// A blob of this size has 64 groups or 1024 chunks, and its outboard has 63 pairs of 64 bytes,
// 4032 bytes in total.
constexpr std::uint64_t kMiB = 1 << 20;

// What one batch left behind. An empty `entry` means the write succeeded without a change to
// record, or that it failed and `storage` is Poisoned.
struct Written {
  BaoFileStorage storage;
  std::optional<EntryState> entry;
};

// Consumes `st`, so callers chain writes by moving `w.storage` in and assigning the result back. A
// failed batch is recorded as a non-fatal test failure and yields Poisoned, which keeps the
// caller's later checks on a defined state.
Written write(TempStore& s, const Blob& b, BaoFileStorage st, const R& chunks) {
  const auto items = b.items(chunks);
  auto r = BaoFileStorage::write_batch(std::move(st), items, b.batch(chunks), s.context(b.hash()));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  if (!r) return {BaoFileStorage(BaoFileStorage::Poisoned{}), std::nullopt};
  return {std::move(r->first), std::move(r->second)};
}

// Counts direct entries, subfolders included but not their contents. The default-constructed
// iterator is the end, and a folder that does not exist throws.
std::size_t files_in(const fsys::path& dir) {
  return static_cast<std::size_t>(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()));
}

TEST(PairOffset, FollowsThePreOrderOutboard) {
  // 16385 bytes: one pair, at 0; a blob of 16384 has none.
  EXPECT_EQ(pair_offset(bao::TreeNode{1}, 16385), 0u);
  // Exactly one full group has no parent node, hence no pair; one byte more makes a second group
  // and the first pair.
  EXPECT_EQ(pair_offset(bao::TreeNode{1}, 16384), std::nullopt);
  // Five groups: root, [0,4), [0,2), [2,4).
  const std::uint64_t five = 5 * 16384;
  // Nodes are numbered in order: group g is leaf 2g and parents take the odd numbers between. Five
  // groups are leaves 0, 2, 4, 6 and 8, with root 7 above 3, which is above 1 and 5. Visiting
  // parents before children gives 7, 3, 1, 5, so the offsets are 0, 64, 128 and 192.
  EXPECT_EQ(pair_offset(bao::TreeNode{7}, five), 0u);
  EXPECT_EQ(pair_offset(bao::TreeNode{3}, five), 64u);
  EXPECT_EQ(pair_offset(bao::TreeNode{1}, five), 128u);
  EXPECT_EQ(pair_offset(bao::TreeNode{5}, five), 192u);
  // The level-1 node over groups 4-5 has no right half in a 5-group blob.
  EXPECT_EQ(pair_offset(bao::TreeNode{9}, five), std::nullopt);
  EXPECT_EQ(pair_offset(bao::TreeNode{8}, five), std::nullopt);  // a leaf
  EXPECT_EQ(pair_offset(bao::TreeNode{UINT64_MAX}, five), std::nullopt);
}

// 10000 bytes fit in a single group, so there is no pair to store and the outboard is NotNeeded.
// The data travels inline in the entry, and the data folder must stay empty.
TEST(BaoFileStorage, SmallBlobCompletesInMemory) {
  TempStore s;
  const auto b = make_blob(10000);
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::all());
  ASSERT_TRUE(w.storage.is<CompleteStorage>());
  const auto& c = std::get<CompleteStorage>(w.storage.state());
  ASSERT_TRUE(std::holds_alternative<support::SharedBytes>(c.data));
  EXPECT_TRUE(std::ranges::equal(std::get<support::SharedBytes>(c.data).span(), b.data));
  ASSERT_TRUE(w.entry);
  EXPECT_EQ(w.entry->kind, EntryState::Kind::Complete);
  EXPECT_EQ(w.entry->data.kind, meta::DataLocation::Kind::Inline);
  EXPECT_EQ(w.entry->outboard.kind, meta::OutboardLocation::Kind::NotNeeded);
  EXPECT_EQ(files_in(s.options->path.data_path), 0u);
  EXPECT_EQ(w.storage.bitfield(), api::proto::bitfield::Bitfield::complete(10000));
}

TEST(BaoFileStorage, FirstGroupOfLargeBlobIsPersisted) {
  TempStore s;
  const auto b = make_blob(kMiB);
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::range(0, 16));
  ASSERT_TRUE(w.storage.is<PartialFileStorage>());
  ASSERT_TRUE(w.entry);
  // The size is still unknown to the entry because the leaf that proves it, the last one, has not
  // arrived.
  EXPECT_EQ(*w.entry, EntryState::partial(std::nullopt));
  const auto& p = s.options->path;
  const auto data = read_file(p.data_file(b.hash()));
  EXPECT_TRUE(std::ranges::equal(data, std::span(b.data).first(16384)));
  const auto sizes = read_file(p.sizes_file(b.hash()));
  ASSERT_EQ(sizes.size(), 8u);
  // One 8-byte little-endian record for group 0, holding the claimed size: 0x100000 is 1 MiB, so
  // the third byte is 0x10.
  EXPECT_EQ(sizes, (std::vector<std::uint8_t>{0, 0, 0x10, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(fsys::exists(p.bitfield_file(b.hash())));
  // The pairs on the path to group 0 sit where the full outboard has them.
  const auto ob = read_file(p.outboard_file(b.hash()));
  ASSERT_GE(ob.size(), 6 * 64u);
  // 64 groups make six levels of parents. Going down the left edge in pre-order visits the first
  // six pairs without a gap, so they fill bytes 0 to 383.
  EXPECT_TRUE(std::ranges::equal(std::span(ob).first(6 * 64), std::span(b.ob.outboard).first(6 * 64)));
}

// Chunks 32 to 48 are group 2, bytes 32768 to 49152. The file ends where the leaf ends, and the
// unwritten part in front reads as zeros.
TEST(BaoFileStorage, LeafBeyondTheInlineLimitGoesToFilesDirectly) {
  TempStore s;
  const auto b = make_blob(kMiB);
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::range(32, 48));
  ASSERT_TRUE(w.storage.is<PartialFileStorage>());
  const auto data = read_file(s.options->path.data_file(b.hash()));
  ASSERT_EQ(data.size(), 49152u);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 32768), std::vector<std::uint8_t>(32768, 0));
  EXPECT_TRUE(std::ranges::equal(std::span(data).subspan(32768), std::span(b.data).subspan(32768, 16384)));
  const auto sizes = read_file(s.options->path.sizes_file(b.hash()));
  // The size record is placed by group number: group 2 takes bytes 16 to 24, which makes the file
  // 24 bytes long.
  ASSERT_EQ(sizes.size(), 24u);
}

TEST(BaoFileStorage, CompleteAndPoisonedIgnoreOrRefuseBatches) {
  TempStore s;
  const auto b = make_blob(10000);
  auto done = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::all());
  auto again = write(s, b, std::move(done.storage), R::all());
  EXPECT_TRUE(again.storage.is<CompleteStorage>());
  // A complete storage takes the batch without error but has nothing to record, unlike Poisoned
  // below, which returns an error.
  EXPECT_FALSE(again.entry);

  const auto items = b.items(R::all());
  auto r = BaoFileStorage::write_batch(BaoFileStorage(BaoFileStorage::Poisoned{}), items, b.batch(R::all()),
                                       s.context(b.hash()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "poisoned storage");
}

// Last leaf validates the size; the rest completes the blob, with the data
// kept in its file and the small outboard read into memory.
TEST(BaoFileStorage, PartialToComplete) {
  TempStore s;
  const auto b = make_blob(kMiB);
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::range(0, 16));
  // Group 63, the last one. With it the size of 1 MiB is proven, so the entry changes from an
  // unknown size to a known one.
  w = write(s, b, std::move(w.storage), R::range(1008, 1024));
  ASSERT_TRUE(w.entry);
  EXPECT_EQ(*w.entry, EntryState::partial(kMiB));
  w = write(s, b, std::move(w.storage), R::range(16, 512));
  EXPECT_FALSE(w.entry);  // nothing new for the database
  w = write(s, b, std::move(w.storage), R::range(512, 1008));
  ASSERT_TRUE(w.storage.is<CompleteStorage>());
  ASSERT_TRUE(w.entry);
  EXPECT_EQ(w.entry->data, meta::DataLocation::owned(kMiB));
  ASSERT_EQ(w.entry->outboard.kind, meta::OutboardLocation::Kind::Inline);
  EXPECT_TRUE(std::ranges::equal(w.entry->outboard.payload.span(), b.ob.outboard));
  EXPECT_EQ(read_file(s.options->path.data_file(b.hash())), b.data);
  EXPECT_EQ(read_file(s.options->path.outboard_file(b.hash())), b.ob.outboard);
}

// 258 groups need 257 pairs of 64 bytes. The entry then names the outboard as owned, and the
// storage keeps an open file in place of bytes in memory.
TEST(BaoFileStorage, LargeOutboardStaysInItsFile) {
  TempStore s;
  const auto b = make_blob(258 * 16384);  // outboard of 16448 bytes
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::all());
  ASSERT_TRUE(w.storage.is<CompleteStorage>());
  ASSERT_TRUE(w.entry);
  EXPECT_EQ(w.entry->outboard, meta::OutboardLocation::owned());
  EXPECT_TRUE(std::holds_alternative<File>(std::get<CompleteStorage>(w.storage.state()).outboard));
  EXPECT_EQ(read_file(s.options->path.outboard_file(b.hash())), b.ob.outboard);
}

TEST(PartialFileStorage, BitfieldSurvivesACleanCloseOnly) {
  TempStore s;
  const auto b = make_blob(kMiB);
  const R have = R::range(0, 16) | R::range(64, 128);
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::range(0, 16));
  w = write(s, b, std::move(w.storage), R::range(64, 128));
  const auto bitfield_path = s.options->path.bitfield_file(b.hash());
  {
    auto& p = std::get<PartialFileStorage>(w.storage.state());
    EXPECT_EQ(p.bitfield.ranges(), have);
    // The bitfield has to be written before the storage is replaced below, since that drops the
    // object holding it.
    ASSERT_TRUE(p.write_bitfield(bitfield_path, false));
  }
  w.storage = BaoFileStorage(BaoFileStorage::Poisoned{});

  auto first = PartialFileStorage::load(b.hash(), *s.options);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bitfield.ranges(), have);
  EXPECT_EQ(first->bitfield.size(), kMiB);
  EXPECT_EQ(fsys::file_size(bitfield_path), 0u);  // dirty while open

  // Reopened without a close: rebuilt from the files, same answer.
  auto second = PartialFileStorage::load(b.hash(), *s.options);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bitfield, first->bitfield);
}

// Chunks 64 to 96 are groups 4 and 5. No bitfield is saved before the close, so the load has to
// check the groups, and the damaged group 5 (chunks 80 to 96) drops out while group 4 stays.
TEST(PartialFileStorage, RebuildCountsOnlyGroupsThatVerify) {
  TempStore s;
  const auto b = make_blob(kMiB);
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::range(0, 16));
  w = write(s, b, std::move(w.storage), R::range(64, 96));
  w.storage = BaoFileStorage(BaoFileStorage::Poisoned{});
  // A torn write: one byte of group 5 never reached the disk as sent.
  {
    auto f = File::open(s.options->path.data_file(b.hash()), O_RDWR);
    ASSERT_TRUE(f);
    // Flipping the bits of the real byte guarantees a difference; a fixed junk value could happen
    // to match.
    const std::uint8_t junk = static_cast<std::uint8_t>(b.data[5 * 16384 + 7] ^ 0xff);
    ASSERT_TRUE(f->write_all_at(5 * 16384 + 7, std::span(&junk, 1)));
  }
  auto p = PartialFileStorage::load(b.hash(), *s.options);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bitfield.ranges(), R::range(0, 16) | R::range(64, 80));
  EXPECT_EQ(p->bitfield.size(), kMiB);
}

// The sizes file is read in 8-byte records and the last whole one counts. Thirteen bytes hold one
// record, 0x4e20 or 20000, and a tail that is ignored; seven bytes or none hold no record and give
// size 0. No data was written, so the ranges are empty throughout.
TEST(PartialFileStorage, SizeFromTheLastWholeRecord) {
  TempStore s;
  const auto b = make_blob(20000);
  const auto& paths = s.options->path;
  struct Case {
    std::vector<std::uint8_t> sizes;
    std::uint64_t size;
  };
  std::vector<std::uint8_t> thirteen{0x20, 0x4e, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 9};  // 20000, then 5 stray bytes
  const std::vector<Case> cases = {{thirteen, 20000}, {std::vector<std::uint8_t>(7, 1), 0}, {{}, 0}};
  for (const auto& c : cases) {
    testing::write_file(paths.sizes_file(b.hash()), c.sizes);
    auto p = PartialFileStorage::load(b.hash(), *s.options);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bitfield.size(), c.size);
    EXPECT_TRUE(p->bitfield.ranges().is_empty());
  }
}

TEST(PartialFileStorage, ReloadedCompleteBlobConvertsToComplete) {
  TempStore s;
  // 49157 bytes are four groups, the last with 5 bytes in chunk 48. The range 32 to 64 below
  // reaches past the end and still takes in that short group.
  const auto b = make_blob(3 * 16384 + 5);
  auto w = write(s, b, BaoFileStorage(BaoFileStorage::Absent{}), R::range(0, 32));
  w.storage = BaoFileStorage(BaoFileStorage::Poisoned{});
  // The rest written straight to the files, as if the close never happened.
  {
    auto p = PartialFileStorage::load(b.hash(), *s.options);
    ASSERT_TRUE(p);
    // Writing on the partial storage itself skips `BaoFileStorage::write_batch`, so the files
    // become whole without the storage turning Complete.
    ASSERT_TRUE(p->write_batch(b.data.size(), b.items(R::range(32, 64))));
  }
  auto p = PartialFileStorage::load(b.hash(), *s.options);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->bitfield.is_complete());
  // Consumes the partial storage. The three pairs, 192 bytes, come back inline while the data
  // stays in its file.
  auto c = std::move(*p).into_complete(b.data.size(), *s.options);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->second.data, meta::DataLocation::owned(b.data.size()));
  EXPECT_EQ(c->second.outboard, meta::OutboardLocation::inline_outboard(support::SharedBytes::copy_of(b.ob.outboard)));
}

TEST(OpenExternal, PrefersErrorsOtherThanNotFound) {
  TempStore s;
  const auto dir = s.root();
  testing::write_file(dir / "plain", std::vector<std::uint8_t>{1});
  const fsys::path missing = dir / "missing", not_dir = dir / "plain" / "x", good = dir / "plain";
  // Returns 0 on success, the errno of the failure, or -1 when the error carries none.
  auto err = [](std::vector<fsys::path> paths) {
    auto r = open_external(paths);
    return r ? 0 : os_errno(r.error()).value_or(-1);
  };
  // `not_dir` goes through a regular file, which gives ENOTDIR. Both orders are tried to show that
  // the choice does not depend on which path comes first.
  EXPECT_EQ(err({missing, not_dir}), ENOTDIR);
  EXPECT_EQ(err({not_dir, missing}), ENOTDIR);
  EXPECT_EQ(err({missing, missing}), ENOENT);
  EXPECT_EQ(err({missing, good}), 0);
  // With no path tried there is no errno to pass on, so the error has its own message.
  auto none = open_external({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no external data path");
}

TEST(SparseMemFile, RecordsWritesAndRefusesOverflow) {
  store::util::SparseMemFile f;
  const std::vector<std::uint8_t> a{1, 2, 3}, b{9};
  ASSERT_TRUE(f.write_at(2, a));
  ASSERT_TRUE(f.write_at(3, b));
  ASSERT_TRUE(f.write_at(10, {}));
  // The second write lies inside the first and the empty one at 10 adds no range, so only 2 to 5
  // is recorded. Bytes outside it read as zeros in `to_vec`.
  EXPECT_EQ(f.ranges(), support::RangeSet::range(2, 5));
  EXPECT_EQ(f.to_vec(6), (std::vector<std::uint8_t>{0, 0, 1, 9, 3, 0}));
  // Three bytes from UINT64_MAX - 1 would end past the largest offset, so the write is refused
  // instead of wrapping.
  EXPECT_FALSE(f.write_at(UINT64_MAX - 1, a));
  // A write far out costs only its own bytes.
  ASSERT_TRUE(f.write_at(std::uint64_t{1} << 50, a));
}

}  // namespace
}  // namespace varrow_blobs::store::fs::bao_file
