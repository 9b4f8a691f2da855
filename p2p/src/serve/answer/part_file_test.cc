/*
 * Runs `PartFile` against a real temporary folder, made anew for each test and removed afterwards.
 * The tests cover the naming of rival receipts, a file long enough to start disk writes early, and
 * the removal of a part that was never kept.
 */
#include "serve/answer/part_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qiv_p2p::serve {
namespace {

namespace fs = std::filesystem;

class PartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qiv-part-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so the template has to be a writable string.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A view into `s`, so the string must outlive the write that uses it.
  std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  fs::path dir_;
};

TEST_F(PartFiles, EachPartHasItsOwnNameAndIsKeptWithoutReplacing) {
  std::ofstream(dir_ / "report.pdf") << "already here";
  auto first = PartFile::create(dir_, "report.pdf");
  auto second = PartFile::create(dir_, "report.pdf");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path(), dir_ / ".report.pdf.qiv-part");
  EXPECT_EQ(second->path(), dir_ / ".report.pdf (1).qiv-part");
  ASSERT_TRUE(first->write(bytes("one")));
  ASSERT_TRUE(second->write(bytes("two")));
  // Kept in reverse order of creation: final names are chosen on keeping, so `second` gets (1) and
  // `first` gets (2).
  auto kept_second = second->keep();
  auto kept_first = first->keep();
  ASSERT_TRUE(kept_first && kept_second);
  EXPECT_EQ(*kept_second, dir_ / "report (1).pdf");
  EXPECT_EQ(*kept_first, dir_ / "report (2).pdf");
  EXPECT_EQ(read(dir_ / "report.pdf"), "already here");
  EXPECT_EQ(read(*kept_first), "one");
  EXPECT_EQ(read(*kept_second), "two");
  EXPECT_FALSE(fs::exists(first->path()));
}

// Past the write-behind windows: pieces of odd sizes, every byte kept.
TEST_F(PartFiles, ALongFileIsKeptWhole) {
  std::string content(20 * 1024 * 1024 + 12345, '\0');
  // The second term shifts the pattern every 4096 bytes, so a repeated or misplaced block would
  // show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  auto part = PartFile::create(dir_, "big.bin");
  ASSERT_TRUE(part);
  // Piece sizes run 1, 4, 13, 40 and so on, so writes straddle the 8 MiB boundaries.
  for (std::size_t at = 0, n = 1; at < content.size(); at += n, n = n * 3 % 1000003 + 1) {
    n = std::min(n, content.size() - at);
    ASSERT_TRUE(part->write(bytes(content).subspan(at, n)));
  }
  auto kept = part->keep();
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_TRUE(read(*kept) == content);
}

TEST_F(PartFiles, APartNotKeptIsRemoved) {
  fs::path where;
  {
    auto part = PartFile::create(dir_, "a.bin");
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write(bytes("half")));
    where = part->path();
    EXPECT_TRUE(fs::exists(where));
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace qiv_p2p::serve
