// The blob header and the two body readers, fed malformed input: every
// case is an error value with the text the format gives it.
#include "vesk-internal/encoding/blob.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace vesk_internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Follows the same order as encode_with_capacity: header, body, then seal.
Bytes blob(EncodeMode mode, const Bytes& body) {
  Bytes out;
  write_blob_header(mode, out);
  out.insert(out.end(), body.begin(), body.end());
  seal_blob(out);
  return out;
}

// Sets the two mode bytes directly, so it can produce modes the one-byte EncodeMode cannot hold,
// such as 256 from 1 and 0. The blob is sealed again because the checksum covers these bytes.
Bytes raw_mode(std::uint8_t hi, std::uint8_t lo) {
  Bytes b = blob(EncodeMode::FastUpdates, {});
  b[20] = hi;
  b[21] = lo;
  seal_blob(b);
  return b;
}

// Built by hand because seal_blob writes only the newer checksum. The digest covers offset 20
// onwards and is stored at offset 4; with `good` false, one flipped bit in it is enough for a
// mismatch.
Bytes md5_blob(std::uint8_t mode, const Bytes& body, bool good) {
  Bytes b = {'v', 'e', 's', 'k'};
  b.resize(20, 0);
  b.push_back(0);
  b.push_back(mode);
  b.insert(b.end(), body.begin(), body.end());
  unsigned int len = 0;
  EVP_Digest(b.data() + 20, b.size() - 20, b.data() + 4, &len, EVP_md5(), nullptr);
  if (!good) b[4] ^= 1;
  return b;
}

// Success becomes "ok", so accepted and refused blobs fit in one table of expected strings.
std::string error_of(const Bytes& b) {
  auto r = parse_header_and_body(b);
  return r ? "ok" : r.error().message();
}

TEST(BlobHeader, RefusesMalformedHeadersWithTheirOwnError) {
  const std::string checksum = VeskError::DecodeChecksumMismatchError().message();
  Bytes wrong_magic = blob(EncodeMode::FastUpdates, {});
  wrong_magic[0] = 'V';
  Bytes short_blob = blob(EncodeMode::FastUpdates, {});
  // An empty updates blob is exactly 22 bytes long, so dropping one tests the length limit at its
  // edge.
  short_blob.pop_back();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The modes 255, 5, 256 and 0 are refused before any checksum is compared. The last case shows
  // that the parser accepts an older mode with a correct digest; its body is refused later, in
  // decode_oplog_changes.
  const Case cases[] = {
      {"21 bytes", short_blob, VeskError::DecodeError("Invalid import data").message()},
      {"empty", {}, VeskError::DecodeError("Invalid import data").message()},
      {"magic", wrong_magic, VeskError::DecodeError("Invalid magic bytes").message()},
      {"auto", raw_mode(0, 255),
       VeskError::DecodeError("Invalid import mode `Auto` in encoded blob").message()},
      {"mode 5", raw_mode(0, 5), VeskError::IncompatibleFutureEncodingError(5).message()},
      {"mode 256", raw_mode(1, 0), VeskError::IncompatibleFutureEncodingError(256).message()},
      {"mode 0", raw_mode(0, 0), VeskError::IncompatibleFutureEncodingError(0).message()},
      {"md5 wrong", md5_blob(2, {1, 2, 3}, false), checksum},
      {"md5 right", md5_blob(1, {1, 2, 3}, true), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

TEST(BlobHeader, ChecksumCoversModeAndBodyButNotTheZeroBytes) {
  const Bytes good = blob(EncodeMode::FastSnapshot, {9, 8, 7, 6, 5});
  ASSERT_EQ(error_of(good), "ok");
  // Starts behind the magic, which has its own case above. Offsets 4 to 15 are ignored in mode 3,
  // and 16 to 19 hold the checksum itself. Flipping a bit at 20 or 21 yields an unknown mode (21
  // turns 3 into 67), so the test asks for some error and not for a particular one.
  for (std::size_t i = 4; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0x40;
    const bool covered = i >= 16;
    if (covered)
      EXPECT_NE(error_of(b), "ok") << "byte " << i;
    else
      EXPECT_EQ(error_of(b), "ok") << "byte " << i;
  }
  const auto parsed = parse_header_and_body(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->mode, EncodeMode::FastSnapshot);
  EXPECT_EQ(Bytes(parsed->body.begin(), parsed->body.end()), (Bytes{9, 8, 7, 6, 5}));
  EXPECT_EQ(blob(EncodeMode::FastUpdates, {}).size(), kBlobHeaderLen);
}

// Spells out the little-endian bytes itself, so the expected layout does not depend on the writer
// being tested.
Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SnapshotBody, SplitsThreeSectionsAndRefusesEveryMisfit) {
  // 15 bytes in all: a two-byte op log, the mark for an absent state and an empty shallow root.
  const Bytes good = cat({u32(2), {1, 2}, u32(1), {'E'}, u32(0)});
  auto s = split_snapshot_body(support::SharedBytes(Bytes(good)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->oplog_bytes.size(), 2u);
  EXPECT_FALSE(s->state_bytes.has_value());
  auto one = split_snapshot_body(support::SharedBytes(cat({u32(0), u32(1), {'F'}, u32(0)})));
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->state_bytes.has_value()) << "a byte other than E is a state";
  // What the writer makes, the reader splits back.
  Bytes written;
  encode_snapshot_sections(*s, written);
  EXPECT_EQ(written, good);

  struct Case {
    Bytes body;
    const char* error;
  };
  // The cases walk through the sections in order, each with the earlier ones well formed, so the
  // error names the section that fails. In the last one the three sections end at 15 of 16 bytes.
  const Case cases[] = {
      {{}, "decode_snapshot: unexpected end of snapshot bytes"},
      {{1, 0, 0}, "decode_snapshot: unexpected end of snapshot bytes"},
      {cat({u32(5), {1}}), "decode_snapshot: invalid oplog bytes length"},
      {cat({u32(0), u32(0xFFFFFFFF)}), "decode_snapshot: invalid state bytes length"},
      {cat({u32(0), u32(0), u32(1)}), "decode_snapshot: invalid shallow root bytes length"},
      {cat({u32(0), u32(0)}), "decode_snapshot: unexpected end of snapshot bytes"},
      {cat({good, {0}}), "decode_snapshot: trailing bytes after snapshot"},
  };
  for (const Case& c : cases) {
    auto r = split_snapshot_body(support::SharedBytes(Bytes(c.body)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), VeskError::DecodeError(c.error).message());
  }
}

TEST(UpdatesBody, RefusesBadBlockLengths) {
  OpLog log{SharedArena(), Configure()};
  struct Case {
    Bytes body;
    const char* error;
  };
  // 0x80 announces another byte that never comes. Ten bytes ending in 0x02 need a 65th bit, while
  // ending in 0x01 they give 2^64 - 1, which decodes but overflows once the offset is added. A
  // length of 5 with two bytes left is simply truncated.
  const Case cases[] = {
      {{0x80}, "decode_updates: invalid block length"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       "decode_updates: invalid block length"},
      {{0x05, 1, 2}, "decode_updates: truncated block payload"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "decode_updates: block length overflow"},
  };
  for (const Case& c : cases) {
    auto r = decode_updates_body(log.change_store(), log.vv(), support::SharedBytes(Bytes(c.body)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), VeskError::DecodeError(c.error).message());
  }
  // An empty body never enters the loop, so it is a valid update without changes and not an error.
  auto empty = decode_updates_body(log.change_store(), log.vv(), support::SharedBytes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vesk_internal
