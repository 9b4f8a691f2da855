/*
 * Checks the store's path names, the checksummed bitfield file, the size records, the clearing and
 * flushing helpers, and symbol_string. Tests that create files do so in a TempStore of their own,
 * so nothing carries over between them. The bitfield tests write a file through write_checksummed
 * or as raw bytes with write_file, read it with read_checksummed_and_truncate, and in several
 * cases look at the file afterwards, since emptying it is part of the result.
 */
#include "varrow-blobs/store/fs/util.h"

#include <regex>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/blake3.h"
#include "support/io_error.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"
#include "varrow-blobs/util/symbol_string.h"

namespace varrow_blobs::store::fs {
namespace {

namespace fsys = std::filesystem;
using api::proto::bitfield::Bitfield;
using support::RangeSet;
using testing::read_file;
using testing::TempStore;
using testing::write_file;

TEST(StorePaths, NamesUseLowerHexAndSuffixes) {
  Hash::Bytes b;
  b.fill(0xab);
  const PathOptions p{"/s/data", "/s/temp"};
  std::string hex;
  // Each 0xab byte prints as "ab", so 32 rounds give the 64 digits of the hash.
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(p.data_file(Hash(b)), fsys::path("/s/data/" + hex + ".data"));
  EXPECT_EQ(p.outboard_file(Hash(b)), fsys::path("/s/data/" + hex + ".obao4"));
  EXPECT_EQ(p.sizes_file(Hash(b)), fsys::path("/s/data/" + hex + ".sizes4"));
  EXPECT_EQ(p.bitfield_file(Hash(b)), fsys::path("/s/data/" + hex + ".bitfield"));

  const auto t1 = p.temp_file_name(), t2 = p.temp_file_name();
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t1.parent_path(), fsys::path("/s/temp"));
  const std::regex name("[0-9a-f]{32}\\.temp");
  EXPECT_TRUE(std::regex_match(t1.filename().string(), name)) << t1;
  EXPECT_TRUE(std::regex_match(t2.filename().string(), name)) << t2;
}

TEST(ChecksummedBitfield, EmptyBitfieldBytesAndOneShotRead) {
  TempStore s;
  const auto path = s.root() / "x.bitfield";
  ASSERT_TRUE(util::write_checksummed(path, Bitfield()));
  const auto bytes = read_file(path);
  // 32 hash bytes plus the two payload bytes 1 and 0.
  ASSERT_EQ(bytes.size(), 34u);
  EXPECT_EQ(bytes[32], 1);
  EXPECT_EQ(bytes[33], 0);
  const std::vector<std::uint8_t> payload{1, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 32), [&] {
    auto h = support::blake3(payload);
    return std::vector<std::uint8_t>(h.begin(), h.end());
  }());

  auto first = util::read_checksummed_and_truncate(path, false);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, Bitfield());
  EXPECT_EQ(fsys::file_size(path), 0u);
  // The first read emptied the file, so even an intact bitfield can be read just once per write.
  auto second = util::read_checksummed_and_truncate(path, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "File marked dirty");
  EXPECT_EQ(support::io_kind(second.error()), support::IoKind::InvalidData);
}

TEST(ChecksummedBitfield, RoundTripsRangesAndSize) {
  TempStore s;
  const auto path = s.root() / "x.bitfield";
  const Bitfield b(RangeSet::range(0, 16) | RangeSet::range(48, 64), 1 << 20);
  ASSERT_TRUE(util::write_checksummed(path, b));
  // `true` also takes the branch that flushes the emptied file.
  auto back = util::read_checksummed_and_truncate(path, true);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, b);
}

// Every damaged file is an error, never a crash, and is left empty.
TEST(ChecksummedBitfield, DamageIsRefusedAndFileEmptied) {
  TempStore s;
  const auto path = s.root() / "x.bitfield";
  const Bitfield good(RangeSet::range(0, 16), 1 << 20);
  auto valid = [&] {
    EXPECT_TRUE(util::write_checksummed(path, good));
    return read_file(path);
  };
  // Puts a correct hash before a chosen payload, so the checksum passes and the decoder itself has
  // to refuse the bytes.
  auto with_hash = [](std::vector<std::uint8_t> payload) {
    auto h = support::blake3(payload);
    std::vector<std::uint8_t> out(h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;  // empty: any decoder error
  };
  auto flipped = valid();
  // The last byte is payload and byte 0 is hash; changing either makes the two disagree.
  flipped.back() ^= 1;
  auto hash_flipped = valid();
  hash_flipped[0] ^= 0x80;
  // 20 bytes can't hold the hash. The hash alone is exactly 32 bytes, so it passes the length
  // check and hands the decoder an empty payload. Read as a base-128 varint, ff ff ff ff 0f is
  // 4294967295, a count far above the one byte that follows. 0x80 has its continuation bit set
  // with nothing after it.
  const std::vector<Case> cases = {
      {"payload byte changed", flipped, "Hash mismatch"},
      {"hash byte changed", hash_flipped, "Hash mismatch"},
      {"20 bytes", std::vector<std::uint8_t>(20, 7), "File too short"},
      {"hash only", with_hash({}), ""},
      {"zero count", with_hash({0}), ""},
      {"count beyond input", with_hash({0xff, 0xff, 0xff, 0xff, 0x0f, 5}), ""},
      {"boundaries not increasing", with_hash({3, 100, 5, 5}), ""},
      {"truncated varint", with_hash({2, 0x80}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    auto r = util::read_checksummed_and_truncate(path, false);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(fsys::file_size(path), 0u);
  }
}

TEST(ChecksummedBitfield, MissingFileIsNotCreated) {
  TempStore s;
  const auto path = s.root() / "missing.bitfield";
  auto r = util::read_checksummed_and_truncate(path, false);
  ASSERT_FALSE(r);
  // The open passes O_RDWR without O_CREAT, so a missing file is an error.
  EXPECT_EQ(os_errno(r.error()), ENOENT);
  EXPECT_FALSE(fsys::exists(path));
}

TEST(FilePaths, NulByteIsInvalidInput) {
  // The explicit length 8 keeps the NUL and the "b"; without it the string would end at "/tmp/a".
  const fsys::path bad(std::string("/tmp/a\0b", 8));
  auto r = util::write_checksummed(bad, Bitfield());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(r.error().code(), std::errc::invalid_argument);
}

TEST(SizeInfo, PersistWritesTheGroupEntry) {
  TempStore s;
  const auto path = s.root() / "x.sizes4";
  auto f = File::open_rw_create(path);
  ASSERT_TRUE(f);
  // Offset 49252 falls in entry 3, bytes 24 to 31; the three entries before it are not written and
  // read back as zeros.
  ASSERT_TRUE((util::SizeInfo{16384 * 3 + 100, 70000}.persist(*f)));
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 24), std::vector<std::uint8_t>(24, 0));
  // 70000 is 0x11170, stored lowest byte first.
  const std::vector<std::uint8_t> le{0x70, 0x11, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 24, bytes.end()), le);
}

TEST(RemoveAllFiles, RemovesRegularFilesOnly) {
  TempStore s;
  const auto dir = s.root() / "temp";
  write_file(dir / "a.temp", std::vector<std::uint8_t>{1});
  write_file(dir / "b.temp", std::vector<std::uint8_t>{2});
  fsys::create_directory(dir / "sub");
  write_file(dir / "sub" / "kept", std::vector<std::uint8_t>{3});
  // The file type is taken from the folder behind this link, so the link is kept; a link to a
  // regular file would be removed.
  fsys::create_directory_symlink(dir / "sub", dir / "link");
  util::remove_all_files(dir);
  EXPECT_FALSE(fsys::exists(dir / "a.temp"));
  EXPECT_FALSE(fsys::exists(dir / "b.temp"));
  EXPECT_TRUE(fsys::exists(dir / "sub" / "kept"));
  EXPECT_TRUE(fsys::is_symlink(dir / "link"));
  util::remove_all_files(s.root() / "nowhere");  // logs and returns
}

TEST(SyncHelpers, FlushFilesAndFolders) {
  TempStore s;
  write_file(s.root() / "f", std::vector<std::uint8_t>{1});
  EXPECT_TRUE(util::sync_file(s.root() / "f"));
  EXPECT_TRUE(util::sync_dir(s.root()));
  EXPECT_FALSE(util::sync_file(s.root() / "missing"));
}

TEST(SymbolString, ThreeSymbolsPickedByTheHash) {
  // Find inputs whose hash starts with a byte of 19 modulo 63: the heart,
  // the one three-byte symbol.
  int hearts = 0;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    // i stays below 2000, so two bytes hold it and each round hashes a different input.
    const std::array<std::uint8_t, 4> in{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0};
    const auto s = varrow_blobs::util::symbol_string(in);
    const std::uint8_t first = support::blake3(in)[0];
    // Three symbols of three or four UTF-8 bytes each: 9 bytes at least, 12 at most.
    EXPECT_GE(s.size(), 9u);
    EXPECT_LE(s.size(), 12u);
    // Bytes 19, 82, 145 and 208 qualify, 4 of 256, so about 31 of the 2000 inputs should land
    // here.
    if (first % 63 == 19) {
      ++hearts;
      EXPECT_TRUE(s.starts_with("\u2665")) << int(first);
    } else {
      // 0xf0 leads a four-byte UTF-8 sequence.
      EXPECT_EQ(static_cast<std::uint8_t>(s[0]), 0xf0);
    }
  }
  // Without a single hit, the heart check above would pass without having run.
  EXPECT_GT(hearts, 0);
}

}  // namespace
}  // namespace varrow_blobs::store::fs
