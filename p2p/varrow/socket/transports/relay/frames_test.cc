#include "varrow/socket/transports/relay/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "support/encoding.h"

namespace varrow::socket::transports::relay {
namespace {

EndpointId key_of(std::uint8_t seed) {
  SecretKey::Bytes b{};
  b.fill(seed);
  return SecretKey::from_bytes(b).public_key();
}

// 32 bytes that decompress to no point.
std::string not_a_point() {
  for (std::uint8_t y = 2;; ++y) {
    std::array<std::uint8_t, 32> b{};
    b[0] = y;
    if (!EndpointId::from_bytes(b)) return support::hex_encode(b);
  }
}

std::vector<std::uint8_t> bytes_of(const Frame& f) {
  std::vector<std::uint8_t> out;
  encode(f, out);
  return out;
}

// The worked example of FORMAT.md.
TEST(RelayFrames, WorkedExampleMatchesTheFormatDocument) {
  auto peer = EndpointId::from_str("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  ASSERT_TRUE(peer);
  Datagrams d{{0xde, 0xad, 0xbe, 0xef, 0x01}, std::uint16_t{4}, std::uint8_t{2}};
  auto out = bytes_of(frame::SendDatagrams{*peer, d});
  EXPECT_EQ(support::hex_encode(out),
            "1000000028"
            "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"
            "02"
            "0004"
            "deadbeef01");
  FrameDecoder dec;
  dec.feed(out);
  auto f = dec.next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(std::get<frame::SendDatagrams>(**f), (frame::SendDatagrams{*peer, d}));
}

TEST(RelayFrames, EveryFrameSurvivesItsRoundTripEvenByteByByte) {
  std::vector<Frame> all = {
      frame::ServerChallenge{Challenge{1, 2, 3}},
      frame::ClientAuth{key_of(1), Signature{9}, std::string("token")},
      frame::ClientAuth{key_of(1), Signature{9}, std::nullopt},
      frame::ServerAuthOk{},
      frame::ServerAuthDenied{"not on the list"},
      frame::SendDatagrams{key_of(2), Datagrams{{1, 2, 3}, std::nullopt, std::nullopt}},
      frame::RecvDatagrams{key_of(3), Datagrams{std::vector<std::uint8_t>(kMaxDatagramContents, 7), 1200, 3}},
      frame::EndpointGone{key_of(4)},
      frame::Status{2},
      frame::Restarting{500, 10000},
      frame::Ping{PingData{1, 2, 3, 4, 5, 6, 7, 8}},
      frame::Pong{PingData{8, 7, 6, 5, 4, 3, 2, 1}},
      frame::Health{"überlastet"},
  };
  std::vector<std::uint8_t> stream;
  for (const auto& f : all) encode(f, stream);
  FrameDecoder dec;
  std::vector<Frame> got;
  for (std::uint8_t b : stream) {
    dec.feed(std::span(&b, 1));
    auto f = dec.next();
    ASSERT_TRUE(f) << f.error().to_string();
    if (*f) got.push_back(std::move(**f));
  }
  ASSERT_EQ(got.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(got[i], all[i]) << debug(all[i]);
  EXPECT_EQ(dec.buffered(), 0u);
}

// A reader reads into the decoder's own room, often less than it asked
// for; frames that straddle reads survive the moves that make room.
TEST(RelayFrames, ShortReadsIntoTheDecodersRoomKeepEveryFrame) {
  std::vector<Frame> all;
  for (std::uint8_t i = 0; i < 12; ++i) {
    all.push_back(frame::RecvDatagrams{key_of(i), Datagrams{std::vector<std::uint8_t>(20000 + 3001 * i, i), 1200, 1}});
    all.push_back(frame::Ping{PingData{i}});
  }
  std::vector<std::uint8_t> stream;
  for (const auto& f : all) encode(f, stream);
  FrameDecoder dec;
  std::vector<Frame> got;
  for (std::size_t at = 0, step = 0; at < stream.size(); ++step) {
    auto room = dec.prepare(16384);
    ASSERT_EQ(room.size(), 16384u);
    const std::size_t n = std::min<std::size_t>({room.size(), stream.size() - at, 1000 + (step * 7919) % 15000});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    dec.commit(n);
    at += n;
    for (;;) {
      auto f = dec.next();
      ASSERT_TRUE(f) << f.error().to_string();
      if (!*f) break;
      got.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(got.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(got[i], all[i]) << debug(all[i]);
  EXPECT_EQ(dec.buffered(), 0u);
}

TEST(RelayFrames, MalformedFramesAreRefusedFromTheirHeader) {
  auto key = support::hex_encode(key_of(5).bytes());
  struct Case {
    const char* name;
    std::string hex;
    FrameError want;
  } cases[] = {
      {"unknown type", "7f00000000", FrameError::UnknownType},
      // A 4 GiB length is refused before any body arrives.
      {"huge datagrams", "10ffffffff", FrameError::BadLength},
      {"one byte past the datagram limit", "1000010023", FrameError::BadLength},
      {"short ping", "1500000007", FrameError::BadLength},
      {"auth ok with a body", "0300000001", FrameError::BadLength},
      {"text too long", "1700000401", FrameError::BadLength},
      {"bad ecn", "1000000024" + key + "04000000", FrameError::BadEcn},
      {"not a curve point", "1200000020" + not_a_point(), FrameError::BadKey},
      {"text not utf-8", "1700000002c328", FrameError::BadText},
      {"token length disagrees", "0200000063" + key + std::string(128, '0') + "0002" + "61",
       FrameError::BadLength},
  };
  for (const auto& c : cases) {
    auto raw = support::hex_decode(c.hex);
    ASSERT_TRUE(raw) << c.name;
    FrameDecoder dec;
    dec.feed(*raw);
    auto f = dec.next();
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().is(c.want)) << c.name << ": " << f.error().to_string();
  }
}

// Keys that passed the curve check are remembered and not checked again;
// more keys than are remembered, and near misses of remembered ones, must
// decode exactly as the first time.
TEST(RelayFrames, KeysSeenBeforeDecodeAsTheFirstTime) {
  auto frame_for = [](std::span<const std::uint8_t> key) {
    return support::hex_decode("1200000020" + support::hex_encode(key)).value();
  };
  std::vector<EndpointId> keys;
  for (std::uint8_t i = 1; i <= 12; ++i) keys.push_back(key_of(i));
  // The first key with its last byte changed so that it names no point.
  auto near = keys[0].bytes();
  for (int v = 0; v < 256 && EndpointId::from_bytes(near); ++v) near[31] = static_cast<std::uint8_t>(v);
  ASSERT_FALSE(EndpointId::from_bytes(near));
  const auto bad = support::hex_decode(not_a_point()).value();

  FrameDecoder dec;
  for (int round = 0; round < 3; ++round) {
    for (const auto& k : keys) {
      dec.feed(frame_for(k.bytes()));
      auto f = dec.next();
      ASSERT_TRUE(f && *f) << round;
      EXPECT_EQ(std::get<frame::EndpointGone>(**f).peer, k) << round;
      for (const auto& wrong : {std::span<const std::uint8_t>(near), std::span<const std::uint8_t>(bad)}) {
        FrameDecoder fresh;
        fresh.feed(frame_for(wrong));
        auto g = fresh.next();
        ASSERT_FALSE(g) << round;
        EXPECT_TRUE(g.error().is(FrameError::BadKey)) << round;
      }
    }
  }
}

// A relay reader sees the keys of every sender through its relay, often
// many more than a handful in turn (a flood from many ids does it on
// purpose): each is checked once, however they interleave. On a fresh
// thread, whose table holds only these.
TEST(RelayFrames, ManySendersKeysAreEachCheckedOnce) {
  std::vector<EndpointId> keys;
  for (std::uint8_t i = 1; i <= 64; ++i) keys.push_back(key_of(i));
  std::uint64_t checks = 0;
  std::vector<std::string> wrong;
  std::thread reader([&] {
    const auto before = key_checks_on_this_thread();
    FrameDecoder dec;
    std::vector<std::uint8_t> bytes;
    const std::vector<std::uint8_t> contents{1, 2, 3};
    for (int round = 0; round < 4; ++round) {
      for (const auto& k : keys) {
        bytes.clear();
        encode_datagrams(FrameType::RecvDatagrams, k, contents, std::nullopt, std::nullopt, bytes);
        dec.feed(bytes);
        auto f = dec.next_view();
        const auto* v = f && *f ? std::get_if<DatagramsView>(&**f) : nullptr;
        if (!v || v->peer != k) wrong.push_back(k.fmt_short());
      }
    }
    checks = key_checks_on_this_thread() - before;
  });
  reader.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " frames decoded wrong";
  EXPECT_EQ(checks, keys.size());
}

// Datagrams read in place: the same parts and the same checks as a decoded
// frame, and the encoding made from parts is the frame's.
TEST(RelayFrames, ADatagramsViewHoldsTheFramesPartsWhereTheyLie) {
  const Datagrams d{{5, 6, 7, 8, 9}, std::uint16_t{2}, std::uint8_t{1}};
  std::vector<std::uint8_t> parts;
  encode_datagrams(FrameType::RecvDatagrams, key_of(4), d.contents, d.segment_size, d.ecn, parts);
  EXPECT_EQ(parts, bytes_of(frame::RecvDatagrams{key_of(4), d}));
  EXPECT_EQ(parts.size(), kDatagramsFrameOverhead + d.contents.size());

  FrameDecoder dec;
  auto room = dec.prepare(parts.size() + 1);
  std::copy(parts.begin(), parts.end(), room.begin());
  room[parts.size()] = 0x15;  // the start of the next frame
  dec.commit(parts.size() + 1);
  auto f = dec.next_view();
  ASSERT_TRUE(f && *f);
  const auto* v = std::get_if<DatagramsView>(&**f);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, FrameType::RecvDatagrams);
  EXPECT_EQ(v->peer, key_of(4));
  EXPECT_EQ(v->segment_size, d.segment_size);
  EXPECT_EQ(v->ecn, d.ecn);
  // The contents are the decoder's own bytes, not a copy.
  EXPECT_EQ(v->contents.data(), room.data() + kDatagramsFrameOverhead);
  EXPECT_TRUE(std::equal(v->contents.begin(), v->contents.end(), d.contents.begin(), d.contents.end()));
  EXPECT_EQ(dec.buffered(), 1u);
  EXPECT_EQ(to_frame(std::move(**f)), Frame(frame::RecvDatagrams{key_of(4), d}));

  // Other frames come whole; a bad mark is refused as `next` refuses it.
  FrameDecoder other;
  other.feed(bytes_of(frame::Pong{PingData{1}}));
  auto pong = other.next_view();
  ASSERT_TRUE(pong && *pong);
  EXPECT_EQ(std::get<Frame>(**pong), Frame(frame::Pong{PingData{1}}));
  parts[kFrameHeaderLen + 32] = 9;
  FrameDecoder bad;
  bad.feed(parts);
  auto refused = bad.next_view();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(FrameError::BadEcn));
}

// A reader that takes all the room it is given: kept bytes move to the
// front only once too little is left behind them, and no frame is lost.
TEST(RelayFrames, RoomMovesAPartialFrameOnlyWhenTooLittleIsLeft) {
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 40; ++i)
    encode(Frame(frame::SendDatagrams{key_of(2), Datagrams{std::vector<std::uint8_t>(3000 + i, 1), {}, {}}}), stream);
  FrameDecoder dec;
  std::size_t fed = 0, frames = 0, moves = 0;
  const std::uint8_t* last = nullptr;
  while (fed < stream.size()) {
    auto r = dec.room(4096);
    EXPECT_GE(r.size(), 4096u);
    if (last && r.data() != last) ++moves;
    const std::size_t n = std::min<std::size_t>(std::min<std::size_t>(r.size(), 1000), stream.size() - fed);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(fed), n, r.begin());
    dec.commit(n);
    fed += n;
    last = r.data() + n;
    while (auto f = dec.next()) {
      if (!*f) break;
      EXPECT_EQ(std::get<frame::SendDatagrams>(**f).datagrams.contents.size(), 3000 + frames);
      ++frames;
    }
  }
  EXPECT_EQ(frames, 40u);
  EXPECT_EQ(dec.buffered(), 0u);
  // About 120 reads; the buffer of four times the least room moves its
  // kept bytes a few times, not at every read.
  EXPECT_LT(moves, 20u);
}

TEST(RelayFrames, ZeroSegmentSizeMeansNone) {
  FrameDecoder dec;
  auto raw = support::hex_decode("1100000024" + support::hex_encode(key_of(6).bytes()) + "ff0000" + "aa");
  ASSERT_TRUE(raw);
  dec.feed(*raw);
  auto f = dec.next();
  ASSERT_TRUE(f && *f);
  const auto& d = std::get<frame::RecvDatagrams>(**f).datagrams;
  EXPECT_FALSE(d.segment_size);
  EXPECT_FALSE(d.ecn);
  EXPECT_EQ(d.contents, std::vector<std::uint8_t>{0xaa});
}

TEST(RelayFrames, StatusTexts) {
  EXPECT_EQ(status_text(0), "healthy");
  EXPECT_EQ(status_text(9), "unknown status code 9");
}

TEST(RelayFrames, ALoginIsSignedForTheRelayNameDialed) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://relay.example./", "relay.example:443"},
      {"http://127.0.0.1:4433/", "127.0.0.1:4433"},
      {"http://[::1]/", "[::1]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_name(*RelayUrl::parse(c.url)), c.name) << c.url;
  Challenge ch{};
  auto m = auth_message("ab:1", ch);
  std::vector<std::uint8_t> head(m.begin() + kAuthDomain.size(), m.begin() + kAuthDomain.size() + 6);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 4, 'a', 'b', ':', '1'}));
  EXPECT_EQ(m.size(), kAuthDomain.size() + 6 + ch.size());
}

}  // namespace
}  // namespace varrow::socket::transports::relay
