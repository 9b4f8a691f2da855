/*
 * Runs compute_outboard over in-memory and temporary-file sources and compares its hash, outboard
 * and progress offsets with what the bao module gives for the same bytes, then checks when a
 * TempPath deletes its file. Each test makes its own TempStore, so what is left in the temporary
 * folder belongs to that test. Progress items are read only after the call has returned, so the
 * channel must have room for the items a test wants to see.
 */
#include "varrow-blobs/store/fs/import.h"

#include <gtest/gtest.h>

#include "support/io_error.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::store::fs::import {
namespace {

namespace fsys = std::filesystem;
namespace ap = api::proto::add_progress;
using testing::TempStore;

// tx and rx refer into this object's own ch, so a copied or moved Progress would still point at
// the old one; keep it where it was made.
struct Progress {
  std::pair<support::async::Sender<AddProgressItem>, support::async::Receiver<AddProgressItem>> ch;
  support::async::Sender<AddProgressItem>& tx = ch.first;
  support::async::Receiver<AddProgressItem>& rx = ch.second;
  explicit Progress(std::size_t cap = 4096) : ch(support::async::channel<AddProgressItem>(cap)) {}
  // Drains what is queued without waiting, so a second call returns only newer items.
  std::vector<std::uint64_t> offsets() {
    std::vector<std::uint64_t> out;
    while (auto item = rx.try_recv()) out.push_back(std::get<ap::OutboardProgress>(*item).offset);
    return out;
  }
};

// size is what the source claims, independent of data, so a caller can stage a file shorter than
// promised. The file is opened before its path is moved into the source.
ImportSource temp_file_source(const TempStore& s, std::span<const std::uint8_t> data, std::uint64_t size) {
  TempPath p(s.options->path.temp_file_name());
  testing::write_file(p.path(), data);
  auto f = p.open_read();
  EXPECT_TRUE(f);
  return ImportSource(TempFileSource{std::move(p), std::move(*f), size});
}

// Roots and outboards equal the bao module's, in memory up to the inline
// limit and in a temporary file beyond it.
TEST(ComputeOutboard, MatchesTheBaoModuleAcrossTheInlineLimit) {
  TempStore s;
  struct Case {
    std::uint64_t size;
    bool in_file;
    std::vector<std::uint64_t> progress;  // empty: not checked
  };
  // A parent takes 64 bytes in the outboard: 257 groups have 256 parents, 16384 bytes, still kept
  // in memory. One byte more makes 258 groups and 16448 bytes, which go to a file.
  const std::vector<Case> cases = {
      {0, false, {0}},
      {16384, false, {0}},
      {16385, false, {0, 16384}},
      {257 * 16384, false, {}},
      {257 * 16384 + 1, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = testing::blob_bytes(c.size);
    const auto expect = bao::compute_outboard(data);
    for (bool from_file : {false, true}) {
      Progress pr;
      auto src = from_file ? temp_file_source(s, data, c.size)
                           : ImportSource(MemorySource{support::SharedBytes::copy_of(data)});
      auto e = compute_outboard(std::move(src), BlobFormat::Raw, Scope::global(), *s.options, pr.tx);
      ASSERT_TRUE(e) << e.error().to_string();
      EXPECT_EQ(e->hash, Hash(expect.root));
      EXPECT_EQ(e->hash, Hash::of(data));
      std::vector<std::uint8_t> ob;
      if (c.in_file) {
        ASSERT_TRUE(std::holds_alternative<TempPath>(e->outboard));
        // Read while e still owns the TempPath, whose destructor deletes the file.
        ob = testing::read_file(std::get<TempPath>(e->outboard).path());
      } else {
        ASSERT_TRUE(std::holds_alternative<support::SharedBytes>(e->outboard));
        const auto& m = std::get<support::SharedBytes>(e->outboard);
        ob.assign(m.begin(), m.end());
      }
      EXPECT_EQ(ob, expect.outboard);
      const auto offsets = pr.offsets();
      if (!c.progress.empty()) {
        EXPECT_EQ(offsets, c.progress);
      }
      // One item per 16 KiB group; an empty blob counts as one group.
      EXPECT_EQ(offsets.size(), bao::BaoTree(c.size).groups());
    }
  }
}

TEST(ComputeOutboard, ShortSourceFailsAndRemovesTheOutboardFile) {
  TempStore s;
  // 300 groups give an outboard beyond the inline limit, so a file has been started when the
  // missing 100 bytes are noticed.
  const std::uint64_t size = 300 * 16384;
  const auto data = testing::blob_bytes(size - 100);
  Progress pr;
  auto src = temp_file_source(s, data, size);
  const auto staged = std::get<TempFileSource>(src.get()).path.path();
  auto e = compute_outboard(std::move(src), BlobFormat::Raw, Scope::global(), *s.options, pr.tx);
  ASSERT_FALSE(e);
  EXPECT_EQ(support::io_kind(e.error()), support::IoKind::UnexpectedEof);
  EXPECT_FALSE(fsys::exists(staged));
  // The test does not know the outboard file's name, so it checks the whole folder.
  EXPECT_TRUE(fsys::is_empty(s.options->path.temp_path));
}

TEST(ComputeOutboard, FullChannelDropsItemsAndAGoneReceiverIsBrokenPipe) {
  TempStore s;
  const auto data = testing::blob_bytes(10 * 16384);
  {
    // Two places for ten items: the first two offsets stay, and the computation still succeeds.
    Progress pr(2);
    auto e = compute_outboard(ImportSource(MemorySource{support::SharedBytes::copy_of(data)}), BlobFormat::Raw,
                              Scope::global(), *s.options, pr.tx);
    ASSERT_TRUE(e);
    EXPECT_EQ(pr.offsets(), (std::vector<std::uint64_t>{0, 16384}));
  }
  Progress pr;
  pr.rx.close();
  auto e = compute_outboard(ImportSource(MemorySource{support::SharedBytes::copy_of(data)}), BlobFormat::Raw,
                            Scope::global(), *s.options, pr.tx);
  ASSERT_FALSE(e);
  EXPECT_EQ(support::io_kind(e.error()), support::IoKind::BrokenPipe);
}

TEST(TempPath, PersistMovesAndDropRemoves) {
  TempStore s;
  const auto a = s.options->path.temp_file_name();
  testing::write_file(a, std::vector<std::uint8_t>{1});
  {
    TempPath p(a);
    EXPECT_EQ(p.debug(), "TempPath(Some(\"" + a.string() + "\"))");
  }
  EXPECT_FALSE(fsys::exists(a));

  testing::write_file(a, std::vector<std::uint8_t>{2});
  ASSERT_TRUE(TempPath(a).persist(s.root() / "kept"));
  EXPECT_TRUE(fsys::exists(s.root() / "kept"));

  testing::write_file(a, std::vector<std::uint8_t>{3});
  // The parent folder does not exist, so the move fails.
  EXPECT_FALSE(TempPath(a).persist(s.root() / "no" / "such" / "dir"));
  EXPECT_FALSE(fsys::exists(a));  // a failed persist still removes the file
}

}  // namespace
}  // namespace varrow_blobs::store::fs::import
