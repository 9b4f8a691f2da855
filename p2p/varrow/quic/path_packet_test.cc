#include <gtest/gtest.h>

#include <random>

#include "support/blake3.h"
#include "support/encoding.h"
#include "varrow/quic/path_packet.h"

namespace varrow::quic::wire {
namespace {

Key key_of(std::uint8_t start) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

detail::Cid cid_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> raw;
  raw.fill(b);
  return detail::Cid::from(raw);
}

TEST(PathPacket, WorkedExampleOfTheFormatDocument) {
  Packet p{cid_of(0x11), 7, Ping{1, 0x0102030405060708ull}};
  auto bytes = encode(p, key_of(0));
  EXPECT_EQ(support::hex_encode(bytes),
            "40ff7670111111111111111111111111111111110300000000000000070000000101020304050607"
            "08526696d96c0f7c4ee5f966150706749c");
  EXPECT_TRUE(is_path_packet(bytes));
  EXPECT_EQ(route_of(bytes), cid_of(0x11));
}

TEST(PathPacket, EveryTypeRoundTrips) {
  const UdpAddr obs = UdpAddr::v4({203, 0, 113, 5}, 4433);
  const Token t = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<Message> all = {Challenge{3, t}, Response{3, t, obs}, Ping{4, 99},         Pong{4, 99, obs},
                                    Probe{5, t},     ProbeAck{5, t, obs}, SizeProbe{6, 7, 1300}, SizeAck{6, 7, 1300}};
  for (const auto& m : all) {
    auto bytes = encode(Packet{cid_of(0x22), 42, m}, key_of(1));
    auto back = decode(bytes, key_of(1));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->sequence, 42u);
    EXPECT_EQ(back->dcid, cid_of(0x22));
    EXPECT_EQ(back->message.index(), m.index());
  }
}

// A size probe is exactly as long as the size it asks a path to carry, and
// its receiver learns that length from the datagram itself.
TEST(PathPacket, SizeProbesArePaddedToTheirSize) {
  for (std::size_t size : {std::size_t{0}, kSizeProbeMin, std::size_t{1200}, std::size_t{1452}}) {
    auto bytes = encode(Packet{cid_of(0x44), 9, SizeProbe{2, 0xabcdef, size}}, key_of(4));
    EXPECT_EQ(bytes.size(), std::max(size, kSizeProbeMin)) << size;
    auto back = decode(bytes, key_of(4)).value();
    auto& probe = std::get<SizeProbe>(back.message);
    EXPECT_EQ(probe.size, bytes.size());
    EXPECT_EQ(probe.probe_id, 0xabcdefu);
    // The padding is under the tag like everything else.
    bytes[bytes.size() - kTagLength - 1] ^= 1;
    EXPECT_TRUE(decode(bytes, key_of(4)).error().is(WireError::BadTag)) << size;
  }
  auto ack = encode(Packet{cid_of(0x44), 10, SizeAck{2, 5, 1452}}, key_of(4));
  EXPECT_EQ(std::get<SizeAck>(decode(ack, key_of(4)).value().message).size, 1452);
}

TEST(PathPacket, TamperedPacketsAreRefusedWithTheirError) {
  const UdpAddr obs = UdpAddr::v4({203, 0, 113, 5}, 4433);
  const auto good = encode(Packet{cid_of(0x33), 1, Pong{1, 2, obs}}, key_of(2));
  // Re-tags a body so that only the structural check can refuse it.
  auto retag = [](std::vector<std::uint8_t> body) {
    auto d = support::blake3_keyed(key_of(2), body);
    body.insert(body.end(), d.begin(), d.begin() + kTagLength);
    return body;
  };
  std::vector<std::uint8_t> body(good.begin(), good.end() - kTagLength);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    WireError want;
  };
  auto flipped_tag = good;
  flipped_tag.back() ^= 1;
  auto flipped_body = good;
  flipped_body[25] ^= 1;
  auto trailing = body;
  trailing.push_back(0);
  auto short_body = body;
  short_body.pop_back();
  auto unknown = body;
  unknown[20] = 0x7f;
  auto zero_port = body;
  zero_port[zero_port.size() - 1] = 0;
  zero_port[zero_port.size() - 2] = 0;
  auto not_ours = good;
  not_ours[1] = 0x00;
  const std::vector<Case> cases = {
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 30), WireError::Truncated},
      {"flipped tag", flipped_tag, WireError::BadTag},
      {"flipped body", flipped_body, WireError::BadTag},
      {"trailing bytes", retag(trailing), WireError::TrailingBytes},
      {"short body", retag(short_body), WireError::Truncated},
      {"unknown type", retag(unknown), WireError::UnknownType},
      {"port zero", retag(zero_port), WireError::BadAddress},
      {"no prefix", not_ours, WireError::NotPathLayer},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes, key_of(2));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.want)) << c.name << ": " << r.error().to_string();
  }
  // The other direction's key does not verify.
  EXPECT_TRUE(decode(good, key_of(3)).error().is(WireError::BadTag));
}

TEST(ControlFrames, SplitFeedUnknownTypesAndRefusals) {
  std::vector<std::uint8_t> stream;
  encode_frame(Hello{1, 8, 32}, stream);
  stream.insert(stream.end(), {0x7e, 0x00, 0x02, 0xaa, 0xbb});  // a later version's frame
  Candidates c{5, {UdpAddr::v4({10, 0, 0, 1}, 1), UdpAddr::v6(Ip6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2)}};
  encode_frame(c, stream);
  encode_frame(PathStatusFrame{2, 1, 9}, stream);
  FrameReader r;
  std::vector<ControlFrame> got;
  for (auto b : stream) {  // one byte at a time
    r.feed(std::span(&b, 1));
    while (auto f = r.next().value()) got.push_back(*f);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<Hello>(got[0]).max_candidates, 32);
  EXPECT_EQ(std::get<Candidates>(got[1]).addrs, c.addrs);
  EXPECT_EQ(std::get<PathStatusFrame>(got[2]).seq, 9u);

  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
    WireError want;
  };
  const std::vector<Bad> bad = {
      {"too long", {0x10, 0x04, 0x01}, WireError::FrameTooLong},
      {"count beyond bytes", {0x11, 0x00, 0x05, 0, 0, 0, 1, 3}, WireError::Truncated},
      {"bytes beyond count", {0x11, 0x00, 0x06, 0, 0, 0, 1, 0, 9}, WireError::TrailingBytes},
      {"short hello", {0x10, 0x00, 0x02, 1, 0}, WireError::Truncated},
      {"bad status", {0x14, 0x00, 0x09, 0, 0, 0, 1, 7, 0, 0, 0, 1}, WireError::BadAddress},
  };
  for (const auto& b : bad) {
    FrameReader rr;
    rr.feed(b.bytes);
    auto f = rr.next();
    ASSERT_FALSE(f) << b.name;
    EXPECT_TRUE(f.error().is(b.want)) << b.name << ": " << f.error().to_string();
  }
}

// A stream whose chunks always end inside a frame never lets the reader
// find its buffer empty: what it holds must still stay near one frame.
TEST(ControlFrames, ReaderHoldsLittleWhileFramesArriveSplit) {
  std::vector<std::uint8_t> frame;
  encode_frame(PathStatusFrame{2, 1, 9}, frame);  // 12 bytes
  // Five bytes, then 1200-byte pieces of an endless run of frames: every
  // piece after the first starts and ends five bytes into a frame.
  FrameReader r;
  std::size_t frames = 0, right = 0, most = 0, fed = 0;
  for (int i = 0; i < 5000; ++i) {  // about 6 MB
    std::vector<std::uint8_t> piece(i == 0 ? 5 : 1200);
    for (auto& b : piece) b = frame[fed++ % frame.size()];
    r.feed(piece);
    while (auto f = r.next().value()) {
      right += std::get<PathStatusFrame>(*f).seq == 9u;
      ++frames;
    }
    most = std::max(most, r.buffered());
  }
  EXPECT_EQ(frames, fed / frame.size());
  EXPECT_EQ(right, frames);
  EXPECT_LE(most, 2 * 65536u);
}

// A seeded mutation loop over both decoders: malformed input is refused,
// never crashes (the sanitizers watch), and nothing decodes under a wrong key.
TEST(PathPacket, SeededMutationsNeverCrash) {
  std::mt19937 rng(1234);
  const UdpAddr obs = UdpAddr::v4({198, 51, 100, 7}, 9);
  std::vector<std::vector<std::uint8_t>> seeds = {encode(Packet{cid_of(1), 1, Response{1, {}, obs}}, key_of(0)),
                                                  encode(Packet{cid_of(1), 2, Probe{3, {}}}, key_of(0))};
  std::vector<std::uint8_t> frames;
  encode_frame(Candidates{1, {obs, obs}}, frames);
  encode_frame(Round{4}, frames);
  for (int i = 0; i < 20000; ++i) {
    auto m = seeds[i % seeds.size()];
    auto f = frames;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
      m[rng() % m.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      f[rng() % f.size()] = static_cast<std::uint8_t>(rng());
    }
    if (rng() % 4 == 0) m.resize(rng() % (m.size() + 1));
    (void)decode(m, key_of(0));
    FrameReader r;
    r.feed(f);
    for (int n = 0; n < 8; ++n) {
      auto x = r.next();
      if (!x || !*x) break;
    }
  }
}

}  // namespace
}  // namespace varrow::quic::wire

#include "varrow/quic/path_layer.h"

namespace varrow::quic {
namespace {

struct LayerPair {
  QuicTransportConfig cfg = QuicTransportConfig::endpoint_default();
  UdpAddr c = UdpAddr::v4({10, 0, 0, 1}, 1000), s = UdpAddr::v4({10, 0, 0, 2}, 2000);
  PathLayer client{true, cfg, {s, std::nullopt}, 1};
  PathLayer server{false, cfg, {c, std::nullopt}, 1};
  LayerPair() {
    wire::Key a{}, b{};
    a.fill(1);
    b.fill(2);
    client.set_keys(a, b);
    server.set_keys(a, b);
    client.start(1);
    server.start(1);
    wire::FrameReader rc, rs;
    rc.feed(server.take_control());
    rs.feed(client.take_control());
    while (auto f = rc.next().value()) EXPECT_TRUE(client.on_control(*f, 1));
    while (auto f = rs.next().value()) EXPECT_TRUE(server.on_control(*f, 1));
  }
  // The client's first ping of path 0, at time 2, once the server has sent
  // off what it queued by then.
  std::optional<OutPacket> first_ping() {
    client.on_expiry(2);
    auto ping = client.poll_packet(detail::Cid::random(), 2);
    server.on_expiry(2);
    while (server.poll_packet(detail::Cid::random(), 2)) {
    }
    return ping;
  }
};

TEST(PathLayer, ReplayedPacketsAreIgnored) {
  LayerPair p;
  auto ping = p.first_ping();
  ASSERT_TRUE(ping);
  p.server.on_path_packet({p.c, std::nullopt}, ping->bytes, 3);
  EXPECT_TRUE(p.server.poll_packet(detail::Cid::random(), 3));  // the pong
  p.server.on_path_packet({p.c, std::nullopt}, ping->bytes, 4);
  EXPECT_FALSE(p.server.poll_packet(detail::Cid::random(), 4));  // a replay gets nothing
}

TEST(PathLayer, ResponseFromAnotherFourTupleDoesNotValidate) {
  LayerPair p;
  const UdpAddr s2 = UdpAddr::v4({10, 0, 0, 3}, 3000), elsewhere = UdpAddr::v4({10, 0, 0, 9}, 9);
  auto id = p.client.open_path({s2, std::nullopt}, PathStatus::Backup, 5).value();
  p.client.on_expiry(5);
  std::optional<OutPacket> challenge;
  while (auto out = p.client.poll_packet(detail::Cid::random(), 5)) {
    if (out->path.remote == s2) challenge = out;
  }
  ASSERT_TRUE(challenge);
  p.server.on_path_packet({p.c, std::nullopt}, challenge->bytes, 6);
  auto response = p.server.poll_packet(detail::Cid::random(), 6);
  ASSERT_TRUE(response);
  p.client.on_path_packet({elsewhere, std::nullopt}, response->bytes, 7);
  EXPECT_FALSE(p.client.stats(id));  // still validating
  p.client.on_path_packet({s2, std::nullopt}, response->bytes, 8);
  // The first delivery used up the sequence number: a correct four-tuple
  // needs a fresh response, which the next challenge retry brings.
  EXPECT_FALSE(p.client.stats(id));
}

// Everything the layer queued, in order.
std::vector<OutPacket> drain(PathLayer& l, Nanos now) {
  std::vector<OutPacket> out;
  while (auto p = l.poll_packet(detail::Cid::random(), now)) out.push_back(std::move(*p));
  return out;
}

// An authenticated packet from a new source (a rebound NAT, or a copy that
// someone else sent on first) moves the path only once that source answers
// a challenge; the move then takes the whole four-tuple the answer used.
TEST(PathLayer, RebindingFollowsTheWholeFourTuple) {
  LayerPair p;
  auto ping = p.first_ping();
  ASSERT_TRUE(ping);
  const UdpAddr moved = UdpAddr::v4({10, 0, 0, 7}, 7000);
  const Ip6 local = UdpAddr::v4({10, 0, 0, 2}, 0).ip;
  const NetworkPath old_path{p.c, std::nullopt}, new_path{moved, local};
  p.server.on_path_packet(new_path, ping->bytes, 3);
  p.server.on_expiry(3);
  auto out = drain(p.server, 3);
  ASSERT_EQ(out.size(), 2u);  // the pong, to where the ping came from, and a challenge there
  EXPECT_EQ(out[0].path, new_path);
  EXPECT_EQ(out[1].path, new_path);
  EXPECT_EQ(p.server.quic_destination(), old_path);

  // The client answers from where it is; an answer arriving from anywhere
  // else moves nothing.
  p.client.on_path_packet({p.s, std::nullopt}, out[1].bytes, 4);
  auto response = p.client.poll_packet(detail::Cid::random(), 4);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->path.remote, p.s);
  auto copy = *response;
  p.server.on_path_packet({UdpAddr::v4({10, 0, 0, 8}, 8000), local}, copy.bytes, 5);
  EXPECT_EQ(p.server.quic_destination(), old_path);
  // (The sequence number was used up: the real answer is the next one.)
  p.client.on_path_packet({p.s, std::nullopt}, out[1].bytes, 6);  // a replay gets nothing
  EXPECT_FALSE(p.client.poll_packet(detail::Cid::random(), 6));
  p.server.on_expiry(1'000'000'000);  // the next challenge
  out = drain(p.server, 1'000'000'000);
  ASSERT_EQ(out.size(), 1u);
  p.client.on_path_packet({p.s, std::nullopt}, out[0].bytes, 1'000'000'001);
  response = p.client.poll_packet(detail::Cid::random(), 1'000'000'001);
  ASSERT_TRUE(response);
  p.server.on_path_packet(new_path, response->bytes, 1'000'000'002);
  EXPECT_EQ(p.server.quic_destination(), new_path);
}

// Two paths over one four-tuple of the server's (the dialer's first path
// and the direct path it opened toward the same server socket) lose the
// client's old address together. A validated move of one moves both: QUIC's
// own packets follow the first path, and would go on to the old address
// until the client happened to probe that path too.
TEST(PathLayer, AValidatedMoveTakesEveryPathOfTheOldFourTuple) {
  LayerPair p;
  const UdpAddr s2 = UdpAddr::v4({10, 0, 0, 3}, 3000);
  const NetworkPath old_path{p.c, std::nullopt}, new_path{UdpAddr::v4({10, 0, 0, 7}, 7000), std::nullopt};
  auto id = p.client.open_path({s2, std::nullopt}, PathStatus::Available, 5).value();
  p.client.on_expiry(5);
  for (auto& out : drain(p.client, 5))
    if (out.path.remote == s2) p.server.on_path_packet(old_path, out.bytes, 6);
  for (auto& out : drain(p.server, 6)) p.client.on_path_packet({s2, std::nullopt}, out.bytes, 7);
  ASSERT_TRUE(p.client.stats(id));  // validated

  // The client's address changes: its next ping of the new path comes from
  // elsewhere, the server challenges that source, and it answers.
  p.client.on_expiry(8);
  for (auto& out : drain(p.client, 8))
    if (out.path.remote == s2) p.server.on_path_packet(new_path, out.bytes, 9);
  p.server.on_expiry(9);
  for (auto& out : drain(p.server, 9))
    if (out.path == new_path) p.client.on_path_packet({s2, std::nullopt}, out.bytes, 10);
  EXPECT_EQ(p.server.quic_destination(), old_path);  // not before the answer
  for (auto& out : drain(p.client, 10))
    if (out.path.remote == s2) p.server.on_path_packet(new_path, out.bytes, 11);
  EXPECT_EQ(p.server.quic_destination(), new_path);
  EXPECT_EQ(p.server.network_path(0), new_path);
  EXPECT_EQ(p.server.network_path(id), new_path);
}

// A copy forwarded from elsewhere whose source never answers leaves the
// path where it was, after a bounded number of challenges.
TEST(PathLayer, SourceThatNeverAnswersDoesNotTakeThePath) {
  LayerPair p;
  auto ping = p.first_ping();
  ASSERT_TRUE(ping);
  const NetworkPath forwarder{UdpAddr::v4({192, 0, 2, 66}, 666), std::nullopt};
  // The peer's handshake as QUIC took it: what the server may send toward
  // an unvalidated source is a multiple of what the peer sent.
  p.server.on_quic_packet({p.c, std::nullopt}, 2400, true, 2);
  p.server.on_path_packet(forwarder, ping->bytes, 3);
  wire::Key server_key;
  server_key.fill(2);
  int pongs = 0, challenges = 0;
  for (Nanos t = 3; t < 60'000'000'000ull; t += 10'000'000) {
    p.server.on_expiry(t);
    for (auto& out : drain(p.server, t)) {
      if (out.path != forwarder) continue;
      auto m = wire::decode(out.bytes, server_key).value().message;
      pongs += std::holds_alternative<wire::Pong>(m);
      challenges += std::holds_alternative<wire::Challenge>(m);
    }
  }
  EXPECT_EQ(pongs, 1);
  EXPECT_EQ(challenges, 6);
  EXPECT_EQ(p.server.quic_destination(), (NetworkPath{p.c, std::nullopt}));
}

// A path the client gave up leaves the server's table, and a challenge of
// it that arrives late does not open it again.
TEST(PathLayer, LateChallengeOfAClosedPathOpensNothing) {
  LayerPair p;
  const UdpAddr s2 = UdpAddr::v4({10, 0, 0, 3}, 3000);
  auto challenges_of = [&](Nanos t) {
    p.client.on_expiry(t);
    std::vector<OutPacket> out;
    for (auto& o : drain(p.client, t))
      if (o.path.remote == s2) out.push_back(o);
    return out;
  };
  auto id = p.client.open_path({s2, std::nullopt}, PathStatus::Backup, 5).value();
  auto first = challenges_of(5);
  ASSERT_EQ(first.size(), 1u);
  auto retry = challenges_of(1'000'000'000);  // no answer yet: the client asks again
  ASSERT_EQ(retry.size(), 1u);
  p.server.on_path_packet({p.c, std::nullopt}, first[0].bytes, 6);
  while (p.server.poll_event()) {
  }
  EXPECT_EQ(p.server.path_entries(), 2u);
  ASSERT_TRUE(p.client.close_path(id, 9, 7));
  EXPECT_EQ(p.client.path_entries(), 1u);
  wire::FrameReader r;
  r.feed(p.client.take_control());
  while (auto f = r.next().value()) ASSERT_TRUE(p.server.on_control(*f, 8));
  EXPECT_EQ(p.server.path_entries(), 1u);
  while (p.server.poll_event()) {
  }
  drain(p.server, 8);
  p.server.on_path_packet({p.c, std::nullopt}, retry[0].bytes, 9);
  EXPECT_EQ(p.server.path_entries(), 1u);
  EXPECT_FALSE(p.server.poll_event());
  EXPECT_TRUE(drain(p.server, 9).empty());
}

// The server probes each candidate of a round three times; a path the
// client opened on the first probe and then closed stays closed.
TEST(PathLayer, LaterProbesOfARoundDoNotReopenAClosedPath) {
  LayerPair p;
  const UdpAddr c2 = UdpAddr::v4({10, 0, 0, 5}, 1005), s2 = UdpAddr::v4({10, 0, 0, 3}, 3000);
  ASSERT_TRUE(p.client.add_local_candidate(c2));
  ASSERT_TRUE(p.server.add_local_candidate(s2));
  auto exchange = [&](Nanos t) {
    wire::FrameReader rc, rs;
    rc.feed(p.server.take_control());
    rs.feed(p.client.take_control());
    while (auto f = rc.next().value()) ASSERT_TRUE(p.client.on_control(*f, t));
    while (auto f = rs.next().value()) ASSERT_TRUE(p.server.on_control(*f, t));
  };
  exchange(2);
  p.server.on_quic_packet({p.c, std::nullopt}, 2400, true, 2);  // the peer's handshake
  ASSERT_TRUE(p.client.initiate_round(3));
  exchange(3);
  drain(p.client, 3);
  int probes = 0;
  for (Nanos t = 4; t < 1'000'000'000; t += 10'000'000) {
    p.server.on_expiry(t);
    for (auto& out : drain(p.server, t)) {
      if (out.path.remote != c2) continue;
      ++probes;
      p.client.on_path_packet({s2, std::nullopt}, out.bytes, t);
      // The first probe opens a path toward the server's candidate; the
      // client gives it up at once.
      for (auto id : std::vector<std::uint32_t>{1, 2, 3}) {
        if (p.client.has_path(id)) {
          ASSERT_TRUE(p.client.close_path(id, 0, t));
        }
      }
    }
  }
  EXPECT_EQ(probes, 3);
  std::vector<std::uint32_t> opened;
  while (auto e = p.client.poll_event()) {
    if (e->kind == PathEvent::Kind::Abandoned) opened.push_back(e->path_id);
  }
  EXPECT_EQ(opened, std::vector<std::uint32_t>{1});
}

// The events about `id` that `l` queued, in order, leaving the others.
std::vector<PathEvent::Kind> events_of(PathLayer& l, std::uint32_t id) {
  std::vector<PathEvent::Kind> out;
  while (auto e = l.poll_event())
    if (e->path_id == id && e->kind != PathEvent::Kind::ObservedAddr) out.push_back(e->kind);
  return out;
}

// Delivers what `from` queued to `to`, as if it came from `seen_from`.
void deliver(PathLayer& from, PathLayer& to, const UdpAddr& seen_from, Nanos now) {
  from.on_expiry(now);
  for (auto& out : drain(from, now)) to.on_path_packet({seen_from, std::nullopt}, out.bytes, now);
}

// Path selection ranks only paths with a round-trip time, and looks again
// only when told. The first path is open from the start, so its first
// ping's answer is reported on both sides, once; a later answer is not.
TEST(PathLayer, TheFirstPathReportsItsFirstRoundTripOnce) {
  LayerPair p;
  deliver(p.client, p.server, p.c, 2);  // the client's ping
  deliver(p.server, p.client, p.s, 3);  // its pong and the server's ping
  deliver(p.client, p.server, p.c, 4);  // the pong of that
  for (PathLayer* side : {&p.client, &p.server}) {
    EXPECT_EQ(events_of(*side, 0), std::vector{PathEvent::Kind::RttKnown});
    ASSERT_TRUE(side->stats(0));
    EXPECT_TRUE(side->stats(0)->rtt_known);
  }
  ASSERT_TRUE(p.client.ping(0, 5));
  deliver(p.client, p.server, p.c, 5);
  deliver(p.server, p.client, p.s, 6);
  EXPECT_TRUE(events_of(p.client, 0).empty());
}

// A path the client opens is reported as it is validated, with the time of
// its challenge when the first one was answered. A path validated on a
// second challenge has no time then (the answer may be to the first): its
// first ping's answer reports it. The server reports a path once it has
// its first round trip, whatever the challenges.
TEST(PathLayer, AnOpenedPathIsReportedRankableWhateverTheChallengesItTook) {
  using K = PathEvent::Kind;
  struct Case {
    int challenges;
    bool timed_at_validation;
    std::vector<K> client_after_ping;
  };
  for (const Case& c : {Case{1, true, {}}, Case{2, false, {K::RttKnown}}}) {
    SCOPED_TRACE(c.challenges);
    LayerPair p;
    const UdpAddr s2 = UdpAddr::v4({10, 0, 0, 3}, 3000);
    auto id = p.client.open_path({s2, std::nullopt}, PathStatus::Backup, 5).value();
    Nanos t = 5;
    std::optional<OutPacket> challenge;
    for (int i = 0; i < c.challenges; ++i, t += 2'000'000'000) {  // past the retry
      p.client.on_expiry(t);
      for (auto& out : drain(p.client, t))
        if (out.path.remote == s2) challenge = out;  // only the last one arrives
    }
    ASSERT_TRUE(challenge);
    p.server.on_path_packet({p.c, std::nullopt}, challenge->bytes, t);
    for (auto& out : drain(p.server, t)) p.client.on_path_packet({s2, std::nullopt}, out.bytes, t + 1);
    EXPECT_EQ(events_of(p.client, id), std::vector{K::Established});
    ASSERT_TRUE(p.client.stats(id));
    EXPECT_EQ(p.client.stats(id)->rtt_known, c.timed_at_validation);
    EXPECT_TRUE(events_of(p.server, id).empty());

    // The client pings the new path at once; the server pings it back.
    p.client.on_expiry(t + 2);
    for (auto& out : drain(p.client, t + 2))
      if (out.path.remote == s2) p.server.on_path_packet({p.c, std::nullopt}, out.bytes, t + 3);
    p.server.on_expiry(t + 3);
    for (auto& out : drain(p.server, t + 3)) p.client.on_path_packet({s2, std::nullopt}, out.bytes, t + 4);
    p.client.on_expiry(t + 4);
    for (auto& out : drain(p.client, t + 4))
      if (out.path.remote == s2) p.server.on_path_packet({p.c, std::nullopt}, out.bytes, t + 5);
    EXPECT_EQ(events_of(p.client, id), c.client_after_ping);
    EXPECT_TRUE(p.client.stats(id)->rtt_known);
    EXPECT_EQ(events_of(p.server, id), std::vector{K::Established});
    EXPECT_TRUE(p.server.stats(id)->rtt_known);
  }
}

// A peer that sent little and names many addresses: what the server sends
// toward them stays within three times what the peer sent, and the server
// stops there rather than at a count of packets.
TEST(PathLayer, ProbesTowardUnvalidatedAddressesStayWithinThreeTimesWhatThePeerSent) {
  LayerPair p;
  ASSERT_TRUE(p.server.add_local_candidate(UdpAddr::v4({10, 0, 0, 3}, 3000)));
  for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(p.client.add_local_candidate(UdpAddr::v4({192, 168, 9, i}, 53)));
  wire::FrameReader rc, rs;
  rc.feed(p.server.take_control());
  rs.feed(p.client.take_control());
  while (auto f = rc.next().value()) ASSERT_TRUE(p.client.on_control(*f, 2));
  while (auto f = rs.next().value()) ASSERT_TRUE(p.server.on_control(*f, 2));
  p.server.on_quic_packet({p.c, std::nullopt}, 1200, true, 2);
  ASSERT_TRUE(p.client.initiate_round(3));
  rs.feed(p.client.take_control());
  while (auto f = rs.next().value()) ASSERT_TRUE(p.server.on_control(*f, 3));
  const std::uint64_t peer_sent = p.server.peer_bytes();
  std::uint64_t toward_named = 0;
  for (Nanos t = 4; t < 1'000'000'000; t += 10'000'000) {
    p.server.on_expiry(t);
    for (auto& out : drain(p.server, t))
      if (out.path.remote != p.c) toward_named += out.bytes.size();
  }
  EXPECT_LE(toward_named, 3 * peer_sent);
  EXPECT_GT(toward_named, 3 * peer_sent - 100);  // a probe is about 60 bytes
}

}  // namespace
}  // namespace varrow::quic
