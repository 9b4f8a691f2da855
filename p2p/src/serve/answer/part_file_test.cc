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

}  // namespace
}  // namespace qiv_p2p::serve
