/*
 * Checks hex() and sha256() against fixed texts, and then against the system's sha256sum command,
 * which has to be on the PATH and reads the data from a temporary file.
 */
#include "sums/sums.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(Sums, Hex) {
  const std::vector<std::uint8_t> b{0x00, 0xff, 0x10};
  EXPECT_EQ(qiv_sums::hex(support::ByteView(b)), "00ff10");
  EXPECT_EQ(qiv_sums::hex(std::string_view()), "");
  EXPECT_EQ(qiv_sums::hex(std::string_view("\x01\xab\x7f", 3)), "01ab7f");
}

TEST(Sums, Sha256KnownDigests) {
  EXPECT_EQ(qiv_sums::sha256(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(qiv_sums::sha256(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The digest of a file holding every byte value, several blocks long, matches
// the system's sha256sum.
TEST(Sums, Sha256MatchesSha256sum) {
  std::string data;
  // As 7 is odd, (i * 7 + 3) & 0xff takes all 256 values within 256 steps; 1000 bytes fill more
  // than fifteen 64-byte blocks.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  const auto path = std::filesystem::temp_directory_path() / ("qiv_sums_" + std::to_string(::getpid()));
  { std::ofstream(path, std::ios::binary) << data; }
  const std::string cmd = "sha256sum " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  // Removed before the length check, whose failure would leave the test at once.
  std::filesystem::remove(path);
  ASSERT_EQ(n, 64u) << "sha256sum did not answer";
  EXPECT_EQ(qiv_sums::sha256(std::string_view(data)), std::string(buf, 64));
}

}  // namespace
