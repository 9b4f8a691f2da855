/*
 * Tests the sorted table end to end: building, importing, looking up, block compression and the
 * layout down to single bytes. Several tests take a table's bytes and either import them unchanged
 * or alter them first and compare the exact error. Layouts that the builder does not write are
 * assembled from raw block bodies, which gives them correct checksums and so lets the damage reach
 * the decoder. Import checks the header, the metas and, when asked, the block checksums, while a
 * block's entries are decoded on a read, so the tests keep the two kinds of failure apart.
 */
#include "vesk-kv-store/sstable.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <lz4frame.h>

#include "vesk-kv-store/sstable_iter.h"
#include "vesk-kv-store/testing/table_fixture.h"

namespace vesk_kv_store {
namespace {

using namespace vesk_kv_store::testing;
using vesk_common::VeskError;

std::shared_ptr<const SsTable> build(const std::vector<std::pair<std::string, std::string>>& entries,
                                     std::size_t block_size = 4096, CompressionType c = CompressionType::LZ4,
                                     bool encode_none = false) {
  SsTableBuilder b(block_size, c, encode_none);
  for (const auto& [k, v] : entries) b.add(shared(k), shared(v));
  return std::move(b).build();
}

std::string import_error(const Bytes& b, bool verify = true) {
  auto t = SsTable::import_all_with(SharedBytes(Bytes(b)), verify);
  if (t) return "ok";
  return t.error().message();
}

// Keeps a missing key apart from a present but empty value: nullopt for the first, an empty string
// for the second.
std::optional<std::string> get(const SsTable& t, std::string_view key) {
  auto v = t.get(bytes(key)).value();
  if (!v) return std::nullopt;
  return text(*v);
}

// Recomputes the meta checksum after a test edited the meta section.
void reseal_meta(Bytes& b) {
  // The last four bytes hold the meta offset M, low byte first, and the four before them the
  // checksum. The sum covers the bytes from M + 4 up to the checksum, so the block count at M is
  // outside it.
  const std::size_t m = b[b.size() - 4] | b[b.size() - 3] << 8 | b[b.size() - 2] << 16 | b[b.size() - 1] << 24;
  const auto sum = checksum(ByteView(b).subspan(m + 4, b.size() - 8 - (m + 4)));
  for (int i = 0; i < 4; ++i) b[b.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

TEST(SsTable, EmptyTableIsSeventeenBytesAndHoldsNothing) {
  auto t = build({});
  // Five header bytes, a block count of zero in four, the checksum of no meta bytes and the meta
  // offset 5 add up to 5 + 4 + 4 + 4 = 17.
  Bytes expected = {'V', 'E', 'S', 'K', 0, 0, 0, 0, 0};
  put_u32(expected, checksum({}));
  put_u32(expected, 5);
  ASSERT_EQ(Bytes(t->data().begin(), t->data().end()), expected);
  auto back = SsTable::import_all_with(SharedBytes(Bytes(expected)), true).value();
  EXPECT_EQ(back->block_count(), 0u);
  EXPECT_EQ(get(*back, "a"), std::nullopt);
  auto it = SsTableIter::new_scan(back, Bound::unbounded(), Bound::unbounded()).value();
  EXPECT_FALSE(it.next().value());
  EXPECT_FALSE(it.next_back().value());
}

TEST(SsTable, ImportRefusesBrokenHeadersAndMetas) {
  const auto table = build({{"a", "1"}, {"b", "2"}});
  const Bytes good(table->data().begin(), table->data().end());
  EXPECT_EQ(import_error(good), "ok");
  EXPECT_EQ(import_error(Bytes(8, 0)), "Decode error: (Invalid sstable bytes)");
  EXPECT_EQ(import_error(bytes(std::string_view("XESK\0\0\0\0\0", 9))), "Decode error: (Invalid magic number)");
  Bytes v1 = good;
  v1[4] = 1;
  EXPECT_EQ(import_error(v1), "Decode error: (Invalid schema version 1, current support max version is 0)");

  // Meta layout: [M] count, [M+4] offset, key length, key, flags, ...
  const std::size_t m = good[good.size() - 4] | good[good.size() - 3] << 8;
  // Skips the count (4), the block offset (4), the key length (2) and the one-byte key a, so the
  // flags are at M + 11.
  const std::size_t flags_at = m + 4 + 4 + 2 + 1;
  Bytes bad_code = good;
  bad_code[flags_at] = 0x02;
  reseal_meta(bad_code);
  EXPECT_EQ(import_error(bad_code), "Decode error: (Invalid compression type: 2)");

  Bytes too_many = good;
  // The count lies outside the meta checksum, so no reseal is needed for this edit.
  too_many[m] = 0x81;  // 10,000,001 = 0x989681
  too_many[m + 1] = 0x96;
  too_many[m + 2] = 0x98;
  EXPECT_EQ(import_error(too_many), "Decode error: (Invalid bytes)");

  Bytes key_flip = good;
  // Turns the key a into A, which is still a valid key in the right order, so the stale checksum
  // is what gives the edit away.
  key_flip[m + 4 + 4 + 2] ^= 0x20;
  EXPECT_EQ(import_error(key_flip), "Decode error: Checksum mismatch. The data is corrupted.");

  // Meta offsets pointing nowhere sensible.
  for (std::uint32_t bad_m : {0u, 3u, static_cast<std::uint32_t>(good.size() - 4), 0xffffffffu}) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<std::uint8_t>(bad_m >> (8 * i));
    EXPECT_EQ(import_error(b), "Decode error: (Invalid bytes)") << bad_m;
  }
  // Truncation anywhere is refused.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_NE(import_error(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))), "ok") << n;
  }
}

TEST(SsTable, CorruptBlocksAreErrorsForTheReadThatMeetsThem) {
  const std::vector<std::pair<std::string, std::string>> entries{{"apple", "red"}, {"banana", "yellow"}};
  const auto t = build(entries, 4096, CompressionType::None);
  Bytes b(t->data().begin(), t->data().end());
  // The block starts at 5 with the value red, so byte 6 is its e, which becomes d.
  b[6] ^= 0x01;  // inside the block body
  EXPECT_EQ(import_error(b, true), "Decode error: Checksum mismatch. The data is corrupted.");
  // Imported unchecked, the block is verified when first read.
  auto unchecked = SsTable::import_all_with(SharedBytes(Bytes(b)), false).value();
  // The damage is in the value of apple, but the checksum covers the whole block, so reading
  // banana fails too.
  auto r = unchecked->get(bytes("banana"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(VeskError::Kind::DecodeChecksumMismatchError));
  // The scan is placed on its first block when it is created, so the error comes from new_scan and
  // not from the first next.
  auto it = SsTableIter::new_scan(unchecked, Bound::unbounded(), Bound::unbounded());
  EXPECT_FALSE(it);

  // A block with a right checksum but entries that break the layout: an
  // offset past the data area, keys out of order, a prefix longer than the
  // first key, no entries, a last key that disagrees with the meta.
  struct Case {
    const char* what;
    RawBlock block;
    bool refused_at_import = false;
  };
  auto offset_past = normal_body({{0, "", "1"}, {0, "b", "2"}});
  // The body ends in the offsets 0 and 1 and the count 2, two bytes each, so the fourth byte from
  // the end is the low half of the second offset; 0x40 makes it 64, with just six bytes of data.
  offset_past[offset_past.size() - 4] = 0x40;
  const std::vector<Case> cases = {
      {"offset past data", {offset_past, "a", "b"}},
      {"keys out of order", {normal_body({{0, "", "1"}, {0, "a", "2"}, {0, "c", "3"}}), "b", "c"}},
      {"metas out of order", {normal_body({{0, "", "1"}, {0, "a", "2"}}), "b", "a"}, true},
      {"prefix beyond first key", {normal_body({{0, "", "1"}, {3, "b", "2"}}), "a", "aaab"}},
      {"no entries", {Bytes{0, 0}, "a", "a"}},
      {"meta last key disagrees", {normal_body({{0, "", "1"}, {0, "b", "2"}}), "a", "c"}},
      {"body too short", {Bytes{1}, "a", "a"}},
      {"empty first key", {normal_body({{0, "", "1"}}), "", ""}, true},
      {"bad LZ4 frame", {Bytes{0x04, 0x22, 0x4d, 0x18, 0x60, 0x40, 0x82, 0x05, 0, 0, 0}, "a", "a", 1}},
  };
  for (const auto& c : cases) {
    const Bytes table = assemble_table({c.block});
    auto imported = SsTable::import_all_with(SharedBytes(Bytes(table)), true);
    if (c.refused_at_import) {
      EXPECT_FALSE(imported) << c.what;
      continue;
    }
    ASSERT_TRUE(imported) << c.what;
    // The first key itself is readable in several of these blocks; the lookup still fails, because
    // a block is checked as a whole before it serves an entry.
    auto g = (*imported)->get(bytes(c.block.first_key));
    ASSERT_FALSE(g) << c.what;
    EXPECT_TRUE(g.error().is(VeskError::Kind::DecodeError)) << c.what << ": " << g.error().message();
  }
}

TEST(SsTable, LargeValuesGetBlocksOfTheirOwn) {
  // One byte over the block target of 4,096, which is enough to make the value large. A large
  // block holds one entry, so its meta has no last key, and the small entries around it land in
  // separate blocks.
  const std::string big(4097, 'x');
  const auto t = build({{"a", "1"}, {"b", big}, {"c", "3"}}, 4096, CompressionType::None);
  ASSERT_EQ(t->block_count(), 3u);
  EXPECT_FALSE(t->meta()[0].is_large);
  EXPECT_TRUE(t->meta()[1].is_large);
  EXPECT_FALSE(t->meta()[1].last_key.has_value());
  EXPECT_EQ(text(t->meta()[2].first_key), "c");
  EXPECT_EQ(get(*t, "b"), big);
  EXPECT_EQ(get(*t, "c"), "3");

  // Over 65,535 bytes a value is large whatever the target; compressible,
  // its block is stored as LZ4 (flags 0x81).
  const std::string huge(70000, 'y');
  const auto t2 = build({{"k", huge}}, 1 << 20, CompressionType::LZ4);
  ASSERT_EQ(t2->block_count(), 1u);
  EXPECT_TRUE(t2->meta()[0].is_large);
  EXPECT_EQ(t2->meta()[0].compression_type, CompressionType::LZ4);
  auto back = SsTable::import_all_with(t2->data(), true).value();
  EXPECT_EQ(get(*back, "k"), huge);
}

// Encoders are kept and reused between blocks; each frame is still the one
// a whole-frame compression writes, for every block size the frame header
// can name, and it decodes to its input.
TEST(SsTable, ReusedEncodersWriteTheFramesAWholeFrameCompressionWrites) {
  // Sizes on and above the limits of 64 KiB, 256 KiB and 1 MiB reach the four block sizes of the
  // LZ4 frame format: 65,536 bytes still fit the first, 70,000 need the second.
  for (std::size_t size : {100u, 65536u, 70000u, 262144u, 300000u, 1048576u, 2000000u}) {
    Bytes text(size);
    for (std::size_t i = 0; i < size; ++i)
      text[i] = static_cast<std::uint8_t>("edit 12 on desk\n"[i % 16] + i % 977 / 500);
    // The second turn meets encoders already used by the first, so state left over from a frame
    // would show as a difference.
    for (int turn = 0; turn < 2; ++turn) {
      Bytes ours{0xAB};
      compress(ours, text, CompressionType::LZ4);
      LZ4F_preferences_t prefs{};
      prefs.frameInfo.blockSizeID = LZ4F_max4MB;
      prefs.frameInfo.blockMode = LZ4F_blockIndependent;
      prefs.compressionLevel = 9;
      Bytes whole(LZ4F_compressFrameBound(size, &prefs));
      const std::size_t n = LZ4F_compressFrame(whole.data(), whole.size(), text.data(), size, &prefs);
      ASSERT_FALSE(LZ4F_isError(n));
      whole.resize(n);
      whole.insert(whole.begin(), 0xAB);
      EXPECT_EQ(ours, whole) << size;
      Bytes back;
      ASSERT_TRUE(decompress(back, ByteView(ours).subspan(1), CompressionType::LZ4, size));
      EXPECT_EQ(back, text) << size;
    }
  }
}

TEST(SsTable, LZ4BlocksDecodeToWhatTheCacheHolds) {
  // A large block whose small LZ4 frame stands for more than the bound.
  const Bytes zeros(kMaxLz4LargeValue + 1, 0);
  Bytes frame;
  compress(frame, zeros, CompressionType::LZ4);
  ASSERT_LT(frame.size(), 64u * 1024);
  auto hostile =
      SsTable::import_all_with(SharedBytes(assemble_table({{frame, "k", std::nullopt, 1}})), true);
  // Import succeeds because the checksum covers the stored bytes; the decoded size comes to light
  // when the block is read.
  ASSERT_TRUE(hostile);
  auto r = (*hostile)->get(bytes("k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Decode error: (decompressed block is too large)");
  EXPECT_EQ((*hostile)->cached_blocks(), 0u);

  // Our writer keeps such a value plain, and one at the bound in LZ4, whose
  // block stays cached once read.
  const std::string over(kMaxLz4LargeValue + 1, 'z');
  const std::string at(kMaxLz4LargeValue, 'z');
  const auto t = build({{"a", at}, {"b", over}}, 4096, CompressionType::LZ4);
  ASSERT_EQ(t->block_count(), 2u);
  EXPECT_EQ(t->meta()[0].compression_type, CompressionType::LZ4);
  EXPECT_EQ(t->meta()[1].compression_type, CompressionType::None);
  auto back = SsTable::import_all_with(t->data(), true).value();
  EXPECT_EQ(get(*back, "a"), at);
  EXPECT_EQ(get(*back, "b"), over);
  // Both blocks have been read but one is counted: the LZ4 block is kept, the plain one is not.
  EXPECT_EQ(back->cached_blocks(), 1u);
}

TEST(SsTable, SharedPrefixesAreTakenAgainstTheFirstKey) {
  struct Case {
    std::string first;
    std::string second;
    std::uint8_t prefix;
    std::size_t suffix;
  };
  const std::string k300(300, 'k');
  const Case cases[] = {
      {"ab", "abc", 0, 3},                    // extends the first key: stored whole
      {"abc", "abd", 2, 1},
      {k300, k300 + "z", 255, 46},
      {std::string(255, 'k'), std::string(255, 'k') + "z", 0, 256},
  };
  for (const auto& c : cases) {
    // The prefix length has one byte, so for the 301-byte key 255 of the 300 shared bytes are
    // taken and 301 - 255 = 46 remain. With a first key of just 255 bytes the shared part would be
    // the whole first key, so the second is stored whole, with prefix 0 and suffix 256.
    const auto t = build({{c.first, "1"}, {c.second, "2"}}, 4096, CompressionType::None);
    // Block: value "1", then P, R (u16), suffix, value.
    const auto& d = t->data();
    // Five header bytes and the one-byte value put the prefix at 6 and the suffix length, low byte
    // first, at 7 and 8.
    EXPECT_EQ(d[6], c.prefix) << c.second.size();
    EXPECT_EQ(static_cast<std::size_t>(d[7] | d[8] << 8), c.suffix);
    EXPECT_EQ(get(*t, c.second), "2");
    EXPECT_EQ(get(*t, c.first), "1");
  }
}

TEST(SsTable, CompressionOnlyWhereItHelpsAndStoredBytesAreReused) {
  // Random-looking values do not compress: the block is stored plain.
  std::string noise;
  for (int i = 0; i < 200; ++i) noise.push_back(static_cast<char>((i * 7919) ^ (i >> 3) * 31));
  const auto plain = build({{"n", noise}}, 4096, CompressionType::LZ4);
  EXPECT_EQ(plain->meta()[0].compression_type, CompressionType::None);
  const auto packed = build({{"a", std::string(300, 'a')}, {"b", std::string(300, 'b')}}, 4096, CompressionType::LZ4);
  EXPECT_EQ(packed->meta()[0].compression_type, CompressionType::LZ4);

  auto imported = SsTable::import_all_with(packed->data(), true).value();
  auto block = imported->block(0).value();
  const auto [start, end] = std::pair{imported->meta()[0].offset, imported->meta_offset()};
  const Bytes stored(imported->data().begin() + start, imported->data().begin() + end);
  Bytes same;
  // Asked for the compression it was read with, the block gives back its stored bytes, checksum
  // included; another one makes it encode its entries afresh.
  EXPECT_EQ(block->encode(same, CompressionType::LZ4), CompressionType::LZ4);
  EXPECT_EQ(same, stored);
  Bytes other;
  EXPECT_EQ(block->encode(other, CompressionType::None), CompressionType::None);
  EXPECT_NE(other, stored);
  auto reread = Block::try_decode(SharedBytes(std::move(other)), false, imported->meta()[0].first_key,
                                  CompressionType::None).value();
  EXPECT_EQ(text(reread.value_at(1)), std::string(300, 'b'));
}

TEST(SsTable, EmptyValuesAreEntriesWhenKept) {
  const auto t = build({{"a", ""}, {"b", "x"}}, 4096, CompressionType::LZ4, true);
  EXPECT_EQ(get(*t, "a"), "");
  EXPECT_TRUE(t->contains_key(bytes("a")).value());
  // With encode_none left false the empty value is not written, so the key is absent; a lookup of
  // the empty key is likewise a plain miss and no error.
  const auto dropped = build({{"a", ""}, {"b", "x"}});
  EXPECT_FALSE(dropped->contains_key(bytes("a")).value());
  EXPECT_FALSE(dropped->contains_key(bytes("")).value());
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vesk-kv-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, ByteView b) {
  // The stream is a temporary that closes at the end of the statement, so the data is in the file
  // before a command is started to read it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(SsTable, LZ4ToolReadsOurFramesAndWeReadItsFrames) {
  if (std::system("lz4 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "lz4 command not installed";
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({fmt::format("key{:03}", i), std::string(50, static_cast<char>('a' + i % 26))});
  const auto t = build(entries, 4096, CompressionType::LZ4);
  ASSERT_EQ(t->meta()[0].compression_type, CompressionType::LZ4);
  const std::size_t start = t->meta()[0].offset;
  // A block ends where the next one starts, or at the metas if it is the last; the final four
  // bytes are its checksum and not part of the frame.
  const std::size_t end = t->block_count() > 1 ? t->meta()[1].offset : t->meta_offset();
  const ByteView frame = t->data().span().subspan(start, end - start - 4);
  EXPECT_EQ(frame[4], 0x60);  // FLG: version 1, independent blocks, nothing optional
  EXPECT_EQ(frame[5], 0x40);  // BD: 64 KiB blocks
  write_file(dir / "block.lz4", frame);
  ASSERT_EQ(std::system(fmt::format("lz4 -d -q -f {} {}", (dir / "block.lz4").string(), (dir / "block.bin").string()).c_str()), 0);
  const Bytes plain = read_file(dir / "block.bin");
  auto block = t->block(0).value();
  Bytes expected;
  block->encode(expected, CompressionType::None);
  // encode adds the four checksum bytes, which the tool's output does not have.
  expected.resize(expected.size() - 4);
  EXPECT_EQ(plain, expected);

  // The tool's own frames: content checksum, linked blocks, small blocks.
  const Bytes body = normal_body({{0, "", "hello hello hello hello"}, {0, "b", std::string(3000, 'z')}});
  write_file(dir / "body.bin", body);
  for (const char* flags : {"", "-BD -B4", "--content-size -BX"}) {
    ASSERT_EQ(std::system(fmt::format("lz4 -q -f {} {} {}", flags, (dir / "body.bin").string(),
                                      (dir / "body.lz4").string()).c_str()), 0);
    const Bytes table = assemble_table({{read_file(dir / "body.lz4"), "a", "b", 1}});
    auto imported = SsTable::import_all_with(SharedBytes(Bytes(table)), true).value();
    EXPECT_EQ(get(*imported, "a"), "hello hello hello hello") << flags;
    EXPECT_EQ(get(*imported, "b"), std::string(3000, 'z')) << flags;
  }
}

}  // namespace
}  // namespace vesk_kv_store
