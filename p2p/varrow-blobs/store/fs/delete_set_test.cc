/*
 * Checks the delete set against real files, with a new temporary folder for each test. The fixture
 * creates plain files that can be unlinked and folders that cannot, runs a commit while capturing
 * standard error, and the tests then compare the warnings and what is left on disk. Together they
 * cover missing files, duplicates, failed removals, removal order and the emptied queue.
 */
#include "varrow-blobs/store/fs/delete_set.h"

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log.h"

namespace varrow_blobs::store::fs::delete_set {
namespace {

namespace fsys = std::filesystem;

// Only the first byte varies, so h(1) sorts before h(2) in the set, which the order checks below
// rely on.
Hash h(std::uint8_t n) {
  Hash::Bytes b{};
  b[0] = n;
  return Hash(b);
}

class DeleteSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test runs that share the temporary folder apart.
    dir_ = fsys::temp_directory_path() / fmt::format("h14-delete-set-{}", std::random_device{}());
    fsys::create_directories(dir_ / "data");
    paths_ = std::make_shared<PathOptions>();
    paths_->data_path = dir_ / "data";
    paths_->temp_path = dir_ / "temp";
  }
  void TearDown() override { fsys::remove_all(dir_); }

  fsys::path path(const Hash& hash, BaoFilePart part) const { return part_path(*paths_, hash, part); }
  void touch(const Hash& hash, BaoFilePart part) const { std::ofstream(path(hash, part)) << "x"; }
  // A file name that unlink refuses whoever runs the test: a folder.
  void block(const Hash& hash, BaoFilePart part) const { fsys::create_directories(path(hash, part) / "inside"); }

  // Runs `f` and gives the warnings it emitted.
  template <class F>
  std::string warnings_of(F f) {
    // The warn level keeps out the debug line that commit writes for each file; otherwise the
    // comparisons with an empty string would fail.
    support::log::install("varrow_blobs::store::fs::delete_set=warn");
    ::testing::internal::CaptureStderr();
    f();
    auto text = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    return text;
  }

  fsys::path dir_;
  std::shared_ptr<PathOptions> paths_;
};

constexpr BaoFilePart kAll[] = {BaoFilePart::Outboard, BaoFilePart::Data, BaoFilePart::Sizes, BaoFilePart::Bitfield};

TEST_F(DeleteSet, MissingFilesAreNotReported) {
  auto [protect, del] = pair(paths_);
  touch(h(1), BaoFilePart::Outboard);
  touch(h(1), BaoFilePart::Sizes);  // data and bitfield are already gone
  const auto log = warnings_of([&] {
    auto ft = del.begin_write();
    ft.delete_parts(h(1), kAll);
    ft.delete_parts(h(1), {BaoFilePart::Sizes});  // twice: removed once
    std::move(ft).commit();
    // begin_write returns a temporary, so commit, which takes only rvalues, needs no std::move
    // here.
    del.begin_write().commit();  // empty: nothing to do, nothing said
  });
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fsys::exists(path(h(1), BaoFilePart::Outboard)));
  EXPECT_FALSE(fsys::exists(path(h(1), BaoFilePart::Sizes)));
}

TEST_F(DeleteSet, AFailedRemovalIsWarnedAboutAndTheRestStillGo) {
  auto [protect, del] = pair(paths_);
  for (auto part : {BaoFilePart::Outboard, BaoFilePart::Data, BaoFilePart::Bitfield}) touch(h(1), part);
  block(h(1), BaoFilePart::Sizes);
  block(h(2), BaoFilePart::Bitfield);
  block(h(2), BaoFilePart::Outboard);
  // Queued out of order; removals go in hash order, then part order.
  const auto log = warnings_of([&] {
    auto ft = del.begin_write();
    ft.delete_parts(h(2), {BaoFilePart::Bitfield, BaoFilePart::Outboard});
    ft.delete_parts(h(1), {BaoFilePart::Bitfield, BaoFilePart::Sizes, BaoFilePart::Data, BaoFilePart::Outboard});
    std::move(ft).commit();
  });
  // Outboard is 0, Sizes 2 and Bitfield 3, so the blocked entries are reached as h(1) Sizes, h(2)
  // Outboard, h(2) Bitfield, although h(2) was queued first.
  const auto w1 = log.find("failed to delete Sizes " + path(h(1), BaoFilePart::Sizes).string() + ": ");
  const auto w2 = log.find("failed to delete Outboard " + path(h(2), BaoFilePart::Outboard).string() + ": ");
  const auto w3 = log.find("failed to delete Bitfield " + path(h(2), BaoFilePart::Bitfield).string() + ": ");
  ASSERT_NE(w1, std::string::npos) << log;
  ASSERT_NE(w2, std::string::npos) << log;
  ASSERT_NE(w3, std::string::npos) << log;
  EXPECT_LT(w1, w2);
  EXPECT_LT(w2, w3);
  EXPECT_NE(log.find("directory", w1), std::string::npos) << log;  // the system's reason
  // Bitfield sorts after the blocked Sizes, so its absence shows that a failure does not stop the
  // loop.
  for (auto part : {BaoFilePart::Outboard, BaoFilePart::Data, BaoFilePart::Bitfield})
    EXPECT_FALSE(fsys::exists(path(h(1), part))) << to_string(part);

  // The set was emptied: the next commit touches nothing.
  fsys::remove_all(path(h(1), BaoFilePart::Sizes));
  // A plain file now stands where the blocked folder was; an entry left over from the failed
  // removal would delete it.
  touch(h(1), BaoFilePart::Sizes);
  EXPECT_EQ(warnings_of([&] { del.begin_write().commit(); }), "");
  EXPECT_TRUE(fsys::exists(path(h(1), BaoFilePart::Sizes)));
}

}  // namespace
}  // namespace varrow_blobs::store::fs::delete_set
