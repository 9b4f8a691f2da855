#include "serve/answer/part_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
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

// A link at the free name is taken like a file: the move never writes
// through it or over it.
TEST_F(PartFiles, MovesAtOnceNeverReplaceEachOther) {
  fs::create_symlink(dir_ / "elsewhere", dir_ / "same.txt");
  constexpr int kMovers = 8;
  std::vector<fs::path> sources;
  for (int i = 0; i < kMovers; ++i) {
    sources.push_back(dir_ / ("source-" + std::to_string(i)));
    std::ofstream(sources.back()) << i;
  }
  std::vector<fs::path> moved(kMovers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMovers; ++i) {
    threads.emplace_back(
        [&, i] { moved[i] = move_to_free_name(sources[i], dir_, "same.txt").value(); });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(moved.begin(), moved.end());
  EXPECT_EQ(distinct.size(), std::size_t{kMovers});
  for (int i = 0; i < kMovers; ++i) EXPECT_EQ(read(moved[i]), std::to_string(i));
  EXPECT_TRUE(fs::is_symlink(dir_ / "same.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace qiv_p2p::serve
