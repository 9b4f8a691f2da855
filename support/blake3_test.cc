/*
 * Checks the hashing wrapper against three references: the b3sum program run on the same bytes,
 * published digests, and the wrapper's own extendable output. The first test needs b3sum on the
 * path and a writable temporary directory.
 */
#include "support/blake3.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/encoding.h"

namespace support {
namespace {

// The official test-vector input: byte i is i mod 251.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// If b3sum cannot run, the result is an empty string, which equals no digest, so the comparison
// fails rather than passing unnoticed.
std::string b3sum(const Bytes& data) {
  auto path = std::filesystem::temp_directory_path() / ("qiv-b3-" + std::to_string(::getpid()));
  {
    // The stream's scope ends before the command starts, so that b3sum reads the complete file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sum) {
  // BLAKE3 splits input into 1024-byte chunks, so 1023, 1024 and 1025 straddle the step from one
  // chunk to a tree of two.
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 1u << 20, 100u << 20}) {
    Bytes data = pattern(n);
    EXPECT_EQ(hex_encode(blake3(data)), b3sum(data)) << "size " << n;
  }
}

TEST(Blake3, OfficialVectors) {
  // From the reference test vectors (input length 0 and 1024).
  EXPECT_EQ(hex_encode(blake3(pattern(0))),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex_encode(blake3(pattern(1024))),
            "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7");
  const std::string key = "whats the Elvish word for friend";
  Digest k;
  // The key text is exactly 32 characters and fills the digest-sized array with no byte left
  // unset.
  std::copy(key.begin(), key.end(), k.begin());
  EXPECT_EQ(hex_encode(blake3_keyed(k, pattern(0))),
            "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
  EXPECT_EQ(hex_encode(blake3_derive_key("BLAKE3 2019-12-27 16:29:52 test vectors context", pattern(0))),
            "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
}

TEST(Blake3, ExtendableOutputIsPrefixStable) {
  Blake3 h;
  h.update(std::string_view("abc"));
  std::uint8_t long_out[100], tail[36];
  h.finalize_xof(long_out);
  // Reads bytes 64 to 99 of the stream, starting at the second 64-byte output block.
  h.finalize_xof(tail, 64);
  EXPECT_TRUE(std::equal(tail, tail + 36, long_out + 64));
  // The ordinary digest is the first 32 bytes of the same stream, and the earlier reads have not
  // disturbed the hasher.
  Digest d = h.finalize();
  EXPECT_TRUE(std::equal(d.begin(), d.end(), long_out));
}

}  // namespace
}  // namespace support
