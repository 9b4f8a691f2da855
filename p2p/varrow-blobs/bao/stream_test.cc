/*
 * Runs blobs through encode_ranges and decode_response and checks what comes out, first with
 * intact streams, then with flipped, cut, extended and randomly damaged ones. A stream is the
 * 8-byte little-endian size followed by the pairs and group data in the order of PreOrderWalk, so
 * pieces() replays that walk to tell which piece a given byte belongs to. The decoder must get the
 * same ranges as the encoder, because they decide which pieces it expects. Errors are compared by
 * text, which names the node or the first chunk of the piece that failed.
 */
#include <chrono>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "support/io_error.h"
#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/bao/testing/blob_fixture.h"

namespace varrow_blobs::bao {
namespace {

using testing::blob_bytes;

// A blob with its outboard. `data` must stay declared before `ob`: members are initialised in
// declaration order, and `ob` is computed from `data`.
struct Blob {
  std::vector<std::uint8_t> data;
  Outboard ob;
  explicit Blob(std::size_t size, std::uint64_t seed = 5) : data(blob_bytes(size, seed)), ob(compute_outboard(data)) {}
  // Dereferences the result unchecked, so it suits only this matching pair of data and outboard;
  // tests that expect a failure call encode_ranges themselves.
  std::vector<std::uint8_t> encode(const ChunkRanges& r) const { return *encode_ranges(data, ob.outboard, r); }
};

// Every requested chunk's bytes arrive, exactly as in the blob, and no
// group arrives that the (truncated) request does not touch.
void expect_requested_bytes(const Blob& b, const ChunkRanges& ranges, const DecodedResponse& d) {
  const BaoTree tree(b.data.size());
  const ChunkRanges want = tree.truncate(ranges);
  ChunkRanges got;
  for (const auto& leaf : d.leaves) {
    // ASSERT returns from this helper only; the calling test carries on with its next case.
    ASSERT_LE(leaf.offset + leaf.data.size(), b.data.size());
    EXPECT_TRUE(std::equal(leaf.data.begin(), leaf.data.end(), b.data.begin() + leaf.offset));
    const std::uint64_t first = leaf.offset / kChunkSize;
    // Data travels in whole groups, so a leaf is fair when any of its 16 chunks was asked for,
    // even if chunks 18..20 bring all of 16..31.
    EXPECT_TRUE(want.intersects(first, first + kGroupChunks)) << "unasked group at " << leaf.offset;
    // Rounds up so that a short last chunk counts: a final leaf of 1000 bytes is (1000 + 1023) /
    // 1024 = 1 chunk.
    got |= ChunkRanges::range(first, first + (leaf.data.size() + kChunkSize - 1) / kChunkSize);
  }
  // For the empty blob truncate still asks for chunk 0, which holds no data; cutting to the real
  // chunks keeps that from counting as missing.
  EXPECT_TRUE((want & ChunkRanges::range(0, tree.chunks())) - got == ChunkRanges()) << want << " vs " << got;
}

TEST(RangeStream, DecodesExactlyTheRequestedBytes) {
  struct Case {
    const char* name;
    ChunkRanges ranges;
  };
  // Fits the first size below, 5 * 16384 + 1000. For the smaller sizes "last chunk" lies past the
  // end and turns into a request for their own last chunk, 63 for four full groups.
  const std::uint64_t chunks = 5 * kGroupChunks + 1;  // 81
  const std::vector<Case> cases = {
      {"whole blob", ChunkRanges::all()},
      {"first chunk", ChunkRanges::range(0, 1)},
      {"last chunk", ChunkRanges::range(chunks - 1, chunks)},
      {"inside one group", ChunkRanges::range(18, 21)},
      {"across groups", ChunkRanges::range(10, 40)},
      {"two pieces", ChunkRanges::range(0, 1) | ChunkRanges::range(50, 60)},
      {"open from the middle", ChunkRanges::from(30)},
      {"past the end", ChunkRanges::range(100, 200)},
      {"nothing", ChunkRanges()},
  };
  for (std::size_t size : {std::size_t{5 * kGroupSize + 1000}, std::size_t{0}, std::size_t{1}, std::size_t{16384},
                           std::size_t{16385}, std::size_t{4 * kGroupSize}}) {
    Blob b(size);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << size << " " << c.name);
      auto stream = b.encode(c.ranges);
      EXPECT_EQ(stream.size(), encoded_size(size, c.ranges));
      auto d = decode_response(stream, b.ob.root, c.ranges);
      ASSERT_TRUE(d) << d.error().to_string();
      EXPECT_EQ(d->size, size);
      EXPECT_EQ(d->consumed, stream.size());
      expect_requested_bytes(b, c.ranges, *d);
    }
  }
}

TEST(RangeStream, WholeStreamOfTwoGroupsIsSizeParentAndData) {
  Blob b(20480);
  auto stream = b.encode(ChunkRanges::all());
  ASSERT_EQ(stream.size(), 8 + 64 + 20480u);
  // 20480 is 0x5000, so the low byte 0x00 comes first and 0x50 second.
  EXPECT_EQ(std::vector<std::uint8_t>(stream.begin(), stream.begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x50, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(b.ob.outboard.begin(), b.ob.outboard.end(), stream.begin() + 8));
  // Data starts at 8 + 64 = 72, after the size and the only pair.
  EXPECT_TRUE(std::equal(b.data.begin(), b.data.end(), stream.begin() + 72));

  // Nothing asked: the size alone, little-endian.
  Blob million(1000000);
  EXPECT_EQ(million.encode(ChunkRanges()), (std::vector<std::uint8_t>{0x40, 0x42, 0x0f, 0, 0, 0, 0, 0}));
}

// Offsets of every piece in a stream, from the walk the sender uses.
std::map<std::size_t, TreeItem> pieces(const Blob& b, const ChunkRanges& ranges) {
  BaoTree tree(b.data.size());
  // The walk takes ranges that are already truncated, as its contract asks; raw ranges past the
  // end would give a map without the last leaf that the stream does carry.
  PreOrderWalk walk(tree, tree.truncate(ranges));
  std::map<std::size_t, TreeItem> out;
  // Skips the size field, which is no item of the walk.
  std::size_t pos = 8;
  while (auto item = walk.next()) {
    out[pos] = *item;
    pos += item->kind == TreeItem::Kind::Parent ? kPairSize : item->len;
  }
  return out;
}

TEST(RangeStream, FlippedByteFailsAtItsOwnPiece) {
  Blob b(4 * kGroupSize + 3000);  // five groups, four parents
  // Chunks 40..49 touch groups 2 and 3, so that stream holds three pairs (the root, [0,4) and
  // [2,4)) and two groups.
  for (const ChunkRanges& ranges : {ChunkRanges::all(), ChunkRanges::range(40, 50)}) {
    auto stream = b.encode(ranges);
    auto map = pieces(b, ranges);
    for (std::size_t pos = 8; pos < stream.size(); ++pos) {
      // The last piece that starts at or before `pos`. The first key is 8 and `pos` starts there,
      // so there is always one to step back to.
      auto it = std::prev(map.upper_bound(pos));
      const TreeItem& item = it->second;
      const std::size_t rel = pos - it->first;
      // Every pair byte; data bytes at the edges of each chunk and a stride between.
      if (item.kind == TreeItem::Kind::Leaf && rel % kChunkSize != 0 && rel % kChunkSize != kChunkSize - 1 &&
          rel % 97 != 0) {
        continue;
      }
      auto bad = stream;
      bad[pos] ^= 0x40;
      auto d = decode_response(bad, b.ob.root, ranges);
      ASSERT_FALSE(d) << pos;
      // Pieces are checked in stream order, so everything before the damaged one passes and the
      // error names that piece. A leaf is named by its group's first chunk: 32 for group 2,
      // although the request began at 40.
      const std::string want = item.kind == TreeItem::Kind::Parent
                                   ? "parent hash mismatch: " + item.node.to_string()
                                   : "leaf hash mismatch: " + std::to_string(item.start_chunk());
      ASSERT_EQ(d.error().to_string(), want) << pos;
    }
    // A changed size never decodes when the last chunk was asked for (a
    // request that stays clear of it does not prove the size).
    if (!ranges.is_all()) continue;
    // The size here is 68536, or 0x10BB8. Flipping bit 0 of the third byte leaves 0x0BB8 = 3000, a
    // single leaf, whose hash cannot be the root of five groups.
    for (std::size_t pos = 0; pos < 8; ++pos) {
      auto bad = stream;
      bad[pos] ^= 0x01;
      EXPECT_FALSE(decode_response(bad, b.ob.root, ranges)) << pos;
    }
  }
}

TEST(RangeStream, CorruptOutboardFailsAtThatParent) {
  Blob b(4 * kGroupSize + 3000);
  auto bad_ob = b.ob.outboard;
  // Byte 40 of the pair is in its right half, the value of group 3. The node number is 2 * 2 + 2^1
  // - 1 = 5.
  bad_ob[3 * kPairSize + 40] ^= 1;  // pair 3: the parent of groups 2 and 3, node 5
  // Encoding is expected to succeed with the damaged pair; the mismatch shows up when decoding.
  auto stream = *encode_ranges(b.data, bad_ob, ChunkRanges::all());
  auto d = decode_response(stream, b.ob.root, ChunkRanges::all());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "parent hash mismatch: TreeNode(5)");
  // Groups outside that subtree still come through.
  stream = *encode_ranges(b.data, bad_ob, ChunkRanges::range(0, 16));
  EXPECT_TRUE(decode_response(stream, b.ob.root, ChunkRanges::range(0, 16)));
  EXPECT_FALSE(encode_ranges(b.data, std::span(bad_ob).first(64), ChunkRanges::all()));
}

TEST(RangeStream, TruncatedAndLongerStreams) {
  Blob b(2 * kGroupSize + 100);  // three groups: root (node 3), node 1, then groups
  auto stream = b.encode(ChunkRanges::all());
  auto map = pieces(b, ChunkRanges::all());
  using support::IoKind;
  auto kind_of = [](const support::Error& e) { return support::io_kind(e); };

  auto d = decode_response(std::span(stream).first(0), b.ob.root, ChunkRanges::all());
  ASSERT_FALSE(d);
  // No bytes at all is UnexpectedEof, while a size field cut after three bytes is InvalidData.
  EXPECT_EQ(kind_of(d.error()), IoKind::UnexpectedEof);
  d = decode_response(std::span(stream).first(3), b.ob.root, ChunkRanges::all());
  ASSERT_FALSE(d);
  EXPECT_EQ(kind_of(d.error()), IoKind::InvalidData);

  for (const auto& [pos, item] : map) {
    // Cutting exactly at the start of a piece gives a "not found" error that names it; one byte
    // into it, the error is InvalidData with an empty text.
    d = decode_response(std::span(stream).first(pos), b.ob.root, ChunkRanges::all());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), item.kind == TreeItem::Kind::Parent
                                         ? "parent not found " + item.node.to_string()
                                         : "chunk not found " + std::to_string(item.start_chunk()));
    d = decode_response(std::span(stream).first(pos + 1), b.ob.root, ChunkRanges::all());
    ASSERT_FALSE(d);
    EXPECT_EQ(kind_of(d.error()), IoKind::InvalidData);
    EXPECT_EQ(d.error().to_string(), "");
  }

  auto longer = stream;
  longer.push_back(0xaa);
  d = decode_response(longer, b.ob.root, ChunkRanges::all());
  ASSERT_TRUE(d);
  // Extra bytes are left alone, and `consumed` tells the caller where the response ended.
  EXPECT_EQ(d->consumed, stream.size());
}

TEST(RangeStream, EmptyBlob) {
  Blob b(0);
  auto stream = b.encode(ChunkRanges::all());
  EXPECT_EQ(stream.size(), 8u);
  auto d = decode_response(stream, b.ob.root, ChunkRanges::all());
  ASSERT_TRUE(d);
  // A zero size announced for non-empty content fails on the empty group.
  Blob other(10);
  d = decode_response(stream, other.ob.root, ChunkRanges::all());
  ASSERT_FALSE(d);
  // Size 0 leads to one empty leaf, and its hash is compared with the root of the ten bytes.
  EXPECT_EQ(d.error().to_string(), "leaf hash mismatch: 0");
  EXPECT_TRUE(d.error().is(DecodeError::LeafHashMismatch));
}

// Random damage never crashes the decoder, and whatever it accepts is the
// blob's true data.
TEST(RangeStream, RandomMutationsNeverYieldWrongData) {
  Blob b(3 * kGroupSize + 5000);
  // The fixed seed keeps the choices repeatable, but the clock also bounds the loop, so the number
  // of rounds depends on the machine.
  std::mt19937_64 rng(20240611);
  const std::vector<ChunkRanges> asks = {ChunkRanges::all(), ChunkRanges::range(3, 20), ChunkRanges::from(40)};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline && rounds < 20000) {
    ++rounds;
    const ChunkRanges& ranges = asks[rng() % asks.size()];
    auto s = b.encode(ranges);
    switch (rng() % 4) {
      // XOR with 1..255 always changes the byte. Case 1 always drops at least one byte, while case
      // 3 may write back the value that was there.
      case 0: s[rng() % s.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
      case 1: s.resize(rng() % s.size()); break;
      case 2: s.insert(s.begin() + static_cast<std::ptrdiff_t>(rng() % s.size()), static_cast<std::uint8_t>(rng())); break;
      case 3: s[rng() % 8] = static_cast<std::uint8_t>(rng()); break;
    }
    auto d = decode_response(s, b.ob.root, ranges);
    // Acceptance is allowed, for example when case 3 changed nothing; then the leaves must equal
    // the blob.
    if (!d) continue;
    for (const auto& leaf : d->leaves) {
      ASSERT_LE(leaf.offset + leaf.data.size(), b.data.size());
      ASSERT_TRUE(std::equal(leaf.data.begin(), leaf.data.end(), b.data.begin() + leaf.offset));
    }
  }
  EXPECT_GT(rounds, 100);
}

}  // namespace
}  // namespace varrow_blobs::bao
