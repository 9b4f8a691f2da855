#include <functional>

#include <gtest/gtest.h>

#include "support/blake3.h"
#include "varrow/quic/path_packet.h"
#include "varrow/quic/sim/sim.h"
#include "varrow/tls/name.h"

namespace varrow::quic::sim {
namespace {

struct Peers {
  SecretKey client_key = SecretKey::generate();
  SecretKey server_key = SecretKey::generate();
  std::shared_ptr<const tls::TlsConfig> ctls = tls::TlsConfig::create(client_key, 8, tls::CryptoProvider::default_provider());
  std::shared_ptr<const tls::TlsConfig> stls = tls::TlsConfig::create(server_key, 8, tls::CryptoProvider::default_provider());
  tls::ClientConfig client_config() const {
    auto c = ctls->make_client_config().value();
    c.alpn_protocols = {"test/1"};
    return c;
  }
  tls::ServerConfig server_config() const {
    auto s = stls->make_server_config().value();
    s.alpn_protocols = {"test/1"};
    return s;
  }
  // Starts the client's handshake in `sim`, both sides on `cfg`.
  void dial(Sim& sim, const QuicTransportConfig& cfg) const {
    sim.dial(cfg, client_config(), tls::name::encode(server_key.public_key()), cfg, server_config());
  }
};

UdpAddr v4(std::uint8_t last, std::uint16_t port) { return UdpAddr::v4({10, 0, 0, last}, port); }

// The bytes `transfer` sends: a deterministic pattern of `size` bytes.
std::vector<std::uint8_t> pattern_of(std::size_t size) {
  std::vector<std::uint8_t> pattern(size);
  for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  return pattern;
}

// Runs `sim` until both sides finished the handshake, for at most `limit`.
bool run_to_established(Sim& sim, Nanos limit) {
  return sim.run_until(
      [&] { return sim.client()->is_established() && sim.server() && sim.server()->is_established(); }, limit);
}

// Sends `size` bytes of a deterministic pattern over one stream and returns
// the BLAKE3 of what arrived, or none on time-out or a stream error.
// `during` sees the count of bytes received so far as they arrive.
std::optional<support::Digest> transfer(Sim& sim, std::size_t size, Nanos limit,
                                        const std::function<void(std::size_t)>& during = {}) {
  auto* c = sim.client();
  if (!run_to_established(sim, 10'000 * kMs)) return std::nullopt;
  auto id = c->open_stream(true).value();
  const std::vector<std::uint8_t> pattern = pattern_of(size);
  std::size_t written = 0;
  bool finished = false;
  std::optional<std::int64_t> sid;
  support::Blake3 h;
  std::size_t got = 0;
  bool fin = false;
  std::vector<std::uint8_t> buf(65536);
  bool ok = sim.run_until(
      [&] {
        while (written < size) {
          auto n = c->stream_write(id, std::span(pattern).subspan(written)).value();
          if (n == 0) break;
          written += n;
        }
        if (written == size && !finished) finished = c->stream_finish(id).has_value();
        auto* s = sim.server();
        if (!sid) sid = s->accept_stream(true);
        if (sid) {
          for (;;) {
            auto r = s->stream_read(*sid, buf);
            if (!r) return true;
            h.update(std::span(buf).first(r->n));
            got += r->n;
            if (r->fin) fin = true;
            if (r->n == 0) break;
          }
        }
        if (during) during(got);
        return fin;
      },
      limit);
  if (!ok || got != size || !fin) return std::nullopt;
  return h.finalize();
}

// Early (0-RTT) stream data that ngtcp2 hands the server before the
// handshake completed stays hidden until the client's key was checked.
TEST(Sim, EarlyDataWaitsForTheHandshake) {
  Peers p;
  Sim sim({5 * kMs, 0.0, 0, 3}, {v4(1, 1000)}, {v4(2, 2000)});
  auto cfg = QuicTransportConfig::endpoint_default();
  p.dial(sim, cfg);
  ASSERT_TRUE(sim.run_until([&] { return sim.server() != nullptr; }, 1000 * kMs));
  auto* s = sim.server();
  ASSERT_FALSE(s->is_established());
  const std::vector<std::uint8_t> early = {'e', 'a', 'r', 'l', 'y'};
  s->on_stream_open(0);
  s->on_stream_data(0, early, false, true);
  EXPECT_FALSE(s->accept_stream(true));
  std::vector<std::uint8_t> probe(16);
  EXPECT_EQ(s->stream_read(0, probe).value().n, 0u);  // not even by guessing the id
  ASSERT_TRUE(sim.run_until([&] { return s->is_established(); }, 1000 * kMs));
  EXPECT_EQ(s->peer_id(), p.client_key.public_key());
  EXPECT_EQ(s->accept_stream(true), 0);
  std::vector<std::uint8_t> buf(16);
  auto r = s->stream_read(0, buf).value();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r.n), early);
}

// A long connection does not keep every stream it ever had.
TEST(Sim, FinishedStreamsAreForgotten) {
  Peers p;
  Sim sim({1 * kMs, 0.0, 0, 5}, {v4(1, 1000)}, {v4(2, 2000)});
  auto cfg = QuicTransportConfig::endpoint_default();
  p.dial(sim, cfg);
  auto* c = sim.client();
  ASSERT_TRUE(run_to_established(sim, 1000 * kMs));
  auto* s = sim.server();
  const std::vector<std::uint8_t> msg = {'h', 'i'};
  std::vector<std::uint8_t> buf(16);
  for (int i = 0; i < 150; ++i) {  // more than the peer's limit of 100 open streams
    std::optional<std::int64_t> id;
    ASSERT_TRUE(sim.run_until([&] { return (id = c->open_stream(false).value_or(-1)) >= 0; }, 1000 * kMs))
        << i << " server streams " << s->streams_in_use() << " client streams " << c->streams_in_use();
    ASSERT_EQ(c->stream_write(*id, msg).value(), 2u);
    ASSERT_TRUE(c->stream_finish(*id));
    std::optional<std::int64_t> got;
    bool fin = false;
    ASSERT_TRUE(sim.run_until(
        [&] {
          if (!got) got = s->accept_stream(false);
          while (got && !fin) {
            auto r = s->stream_read(*got, buf).value();
            if (r.fin && r.n == 0) fin = true;
            if (r.n == 0) break;
          }
          return fin;
        },
        1000 * kMs))
        << i;
  }
  // Request and answer on bidirectional streams, past the limit as well.
  for (int i = 0; i < 150; ++i) {
    std::optional<std::int64_t> id;
    ASSERT_TRUE(sim.run_until([&] { return (id = c->open_stream(true).value_or(-1)) >= 0; }, 1000 * kMs)) << i;
    ASSERT_EQ(c->stream_write(*id, msg).value(), 2u);
    ASSERT_TRUE(c->stream_finish(*id));
    std::optional<std::int64_t> got;
    bool served = false, answered = false;
    ASSERT_TRUE(sim.run_until(
        [&] {
          if (!got) got = s->accept_stream(true);
          while (got && !served) {
            auto r = s->stream_read(*got, buf).value();
            if (r.fin && r.n == 0) {
              served = true;
              EXPECT_EQ(s->stream_write(*got, msg).value(), 2u);
              EXPECT_TRUE(s->stream_finish(*got));
            }
            if (r.n == 0) break;
          }
          while (served && !answered) {
            auto r = c->stream_read(*id, buf).value();
            if (r.fin && r.n == 0) answered = true;
            if (r.n == 0) break;
          }
          return answered;
        },
        1000 * kMs))
        << i;
  }
  sim.run_until([] { return false; }, 200 * kMs);
  EXPECT_LE(s->streams_in_use(), 4u);
  EXPECT_LE(c->streams_in_use(), 4u);
}

// Exchanges whose readers stop after the last message they expect: the
// end comes later and is never read. Once QUIC is done with such a stream
// neither side holds it (nor counts it open), a late read still answers
// the end, and a peer's unidirectional streams are credited back past the
// limit of 100 at once. Unread bytes keep a stream.
TEST(Sim, AStreamWithOnlyItsEndUnreadIsForgotten) {
  Peers p;
  Sim sim({1 * kMs, 0.0, 0, 7}, {v4(1, 1000)}, {v4(2, 2000)});
  p.dial(sim, QuicTransportConfig::endpoint_default());
  auto* c = sim.client();
  ASSERT_TRUE(run_to_established(sim, 1000 * kMs));
  auto* s = sim.server();
  const std::vector<std::uint8_t> msg = {'h', 'i'};
  std::vector<std::uint8_t> buf(2);
  // Reads exactly the message's bytes, never the end after them.
  auto read_message = [&](ConnectionCore* at, std::int64_t id) {
    return sim.run_until([&] { return at->stream_read(id, buf).value().n == msg.size(); }, 1000 * kMs);
  };
  for (const bool bidi : {true, false}) {
    SCOPED_TRACE(bidi ? "bidirectional" : "unidirectional");
    std::optional<std::int64_t> first_client, first_server;
    for (int i = 0; i < 300; ++i) {
      std::optional<std::int64_t> id;
      ASSERT_TRUE(sim.run_until([&] { return (id = c->open_stream(bidi).value_or(-1)) >= 0; }, 1000 * kMs))
          << i << " server streams " << s->streams_in_use();
      ASSERT_EQ(c->stream_write(*id, msg).value(), msg.size());
      std::optional<std::int64_t> got;
      ASSERT_TRUE(sim.run_until([&] { return (got = s->accept_stream(bidi)).has_value(); }, 1000 * kMs)) << i;
      ASSERT_TRUE(read_message(s, *got)) << i;
      ASSERT_TRUE(c->stream_finish(*id));
      if (bidi) {
        ASSERT_EQ(s->stream_write(*got, msg).value(), msg.size());
        ASSERT_TRUE(read_message(c, *id)) << i;
        ASSERT_TRUE(s->stream_finish(*got));
      }
      ASSERT_TRUE(sim.run_until([&] { return s->open_streams() == 0 && c->open_streams() == 0; }, 1000 * kMs))
          << i << " server " << s->open_streams() << " client " << c->open_streams();
      if (!first_client) first_client = *id, first_server = *got;
    }
    EXPECT_LE(s->streams_in_use(), 4u);
    EXPECT_LE(c->streams_in_use(), 4u);
    auto late = s->stream_read(*first_server, buf);
    ASSERT_TRUE(late) << late.error().to_string();
    EXPECT_EQ(late->n, 0u);
    EXPECT_TRUE(late->fin);
    if (bidi) {
      late = c->stream_read(*first_client, buf);
      ASSERT_TRUE(late) << late.error().to_string();
      EXPECT_TRUE(late->fin && late->n == 0);
    }
  }

  // A request the server never read is held, bytes and end, and counted.
  auto id = c->open_stream(true).value();
  ASSERT_EQ(c->stream_write(id, msg).value(), msg.size());
  ASSERT_TRUE(c->stream_finish(id));
  std::optional<std::int64_t> got;
  ASSERT_TRUE(sim.run_until([&] { return (got = s->accept_stream(true)).has_value(); }, 1000 * kMs));
  ASSERT_TRUE(s->stream_finish(*got));
  ASSERT_TRUE(sim.run_until([&] { return c->stream_read(id, buf).value().fin; }, 1000 * kMs));
  sim.run_until([] { return false; }, 100 * kMs);
  EXPECT_EQ(s->open_streams(), 1u);
  auto r = s->stream_read(*got, buf).value();
  EXPECT_EQ(r.n, msg.size());
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(s->open_streams(), 0u);
}

TEST(Sim, HandshakeAndStreamOnACleanLink) {
  Peers p;
  Sim sim({5 * kMs, 0.0, 0, 1}, {v4(1, 1000)}, {v4(2, 2000)});
  auto cfg = QuicTransportConfig::endpoint_default();
  p.dial(sim, cfg);
  auto digest = transfer(sim, 2 << 20, 60'000 * kMs);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, support::blake3(pattern_of(2 << 20)));
  EXPECT_EQ(sim.server()->peer_id(), p.client_key.public_key());
  EXPECT_EQ(sim.client()->peer_id(), p.server_key.public_key());
  EXPECT_EQ(sim.client()->alpn(), "test/1");
}

// A writer whose peer reads nothing yet: the stream takes what the peer's
// window lets out and `send_ahead` more, not the whole send window (each
// of a node's file sends held its whole file so); once the peer reads,
// every byte arrives in order.
TEST(Sim, AStreamBuffersLittleMoreThanThePeerWillTake) {
  Peers p;
  Sim sim({5 * kMs, 0.0, 0, 11}, {v4(1, 1000)}, {v4(2, 2000)});
  auto cfg = QuicTransportConfig::endpoint_default();
  p.dial(sim, cfg);
  auto* c = sim.client();
  ASSERT_TRUE(run_to_established(sim, 1000 * kMs));
  auto* s = sim.server();
  const std::size_t size = 8 << 20;
  const std::vector<std::uint8_t> pattern = pattern_of(size);
  const auto id = c->open_stream(true).value();
  std::size_t written = 0;
  auto write = [&] {
    while (written < size) {
      const auto n = c->stream_write(id, std::span(pattern).subspan(written)).value();
      if (n == 0) break;
      written += n;
    }
  };
  sim.run_until([&] { return write(), false; }, 2000 * kMs);
  ASSERT_LT(cfg.stream_receive_window + cfg.send_ahead, size);
  EXPECT_GT(written, cfg.stream_receive_window);
  EXPECT_LE(written, cfg.stream_receive_window + cfg.send_ahead);

  std::optional<std::int64_t> sid;
  support::Blake3 h;
  std::size_t got = 0;
  bool fin = false, finished = false;
  std::vector<std::uint8_t> buf(65536);
  ASSERT_TRUE(sim.run_until(
      [&] {
        write();
        if (written == size && !finished) finished = c->stream_finish(id).has_value();
        if (!sid) sid = s->accept_stream(true);
        while (sid) {
          auto r = s->stream_read(*sid, buf).value();
          h.update(std::span(buf).first(r.n));
          got += r.n;
          fin = fin || r.fin;
          if (r.n == 0) break;
        }
        return fin;
      },
      60'000 * kMs));
  EXPECT_EQ(got, size);
  EXPECT_EQ(h.finalize(), support::blake3(pattern));
}

// A connection that moves from a relay to a direct path, on a link of
// 50 MB/s: over the relay's byte stream the client sends in bursts and tells
// its pacer after each; back on a paced link it goes on sending at once.
// Had the bursts been kept from the pacer, ngtcp2 would have charged them
// all to the first paced send (1 s of them held the client 0.6 s here).
TEST(Sim, BurstsOverAStreamLeaveNoPacingDebt) {
  Peers p;
  auto cfg = QuicTransportConfig::endpoint_default();
  LinkConfig link{5 * kMs, 0.0, 0, 1};
  link.rate = 50'000'000;
  link.paced = false;
  Sim sim(link, {v4(1, 1000)}, {v4(2, 2000)});
  p.dial(sim, cfg);
  const Nanos start = sim.now();
  bool moved = false;
  ASSERT_TRUE(transfer(sim, 80 << 20, 60'000 * kMs, [&](std::size_t) {
    if (!moved && sim.now() > start + 1000 * kMs) {
      moved = true;
      sim.set_paced(true);
    }
  }));
  ASSERT_TRUE(moved) << "the transfer ended before the move";
  // An ACK comes back within a round trip of 10 ms and its queue.
  EXPECT_LT(sim.client_longest_gap(), 100 * kMs);
}

// 5% loss each way, 50 ms one-way delay and some reordering: the transfer
// completes byte-exact, and the same seed replays the same run.
TEST(Sim, LossyLinkIsExactAndRepeatable) {
  auto run = [&](std::uint64_t seed) {
    Peers p;  // fresh keys and ticket store: a resumed handshake would differ
    Sim sim({50 * kMs, 0.05, 5 * kMs, seed}, {v4(1, 1000)}, {v4(2, 2000)});
    auto cfg = QuicTransportConfig::endpoint_default();
    p.dial(sim, cfg);
    auto d = transfer(sim, 1 << 20, 600'000 * kMs);
    return std::make_tuple(d, sim.delivered(), sim.dropped());
  };
  auto [d1, delivered1, dropped1] = run(42);
  ASSERT_TRUE(d1);
  EXPECT_EQ(*d1, support::blake3(pattern_of(1 << 20)));
  EXPECT_GT(dropped1, 0u);
  auto [d2, delivered2, dropped2] = run(42);
  EXPECT_EQ(d2, d1);
  // Random bytes of the handshake change no packet size, so the seed fixes
  // every loss decision and with it the whole run.
  EXPECT_EQ(delivered2, delivered1);
  EXPECT_EQ(dropped2, dropped1);
  auto [d3, delivered3, dropped3] = run(43);  // another seed, another run, same bytes
  EXPECT_EQ(d3, d1);
  EXPECT_NE(std::make_pair(delivered3, dropped3), std::make_pair(delivered1, dropped1));
}

}  // namespace
}  // namespace varrow::quic::sim

namespace varrow::quic::sim {
namespace {

struct MultiFixture {
  Peers p;
  QuicTransportConfig cfg = [] {
    auto c = QuicTransportConfig::endpoint_default();
    c.path_idle_timeout = std::chrono::milliseconds(1500);
    c.path_keep_alive_interval = std::chrono::milliseconds(300);
    return c;
  }();
  std::vector<PathEvent> client_events, server_events;

  void drain(Sim& sim) {
    while (auto e = sim.client()->paths().poll_event()) client_events.push_back(*e);
    if (sim.server())
      while (auto e = sim.server()->paths().poll_event()) server_events.push_back(*e);
  }
  bool has(const std::vector<PathEvent>& v, PathEvent::Kind k, std::uint32_t id) {
    return std::any_of(v.begin(), v.end(), [&](auto& e) { return e.kind == k && e.path_id == id; });
  }
  void establish(Sim& sim) {
    p.dial(sim, cfg);
    ASSERT_TRUE(sim.run_until([&] { return sim.client()->is_established() && sim.server(); }, 5000 * kMs));
  }
};

TEST(SimMultipath, SecondPathEventsRttStatusCloseAndLossOfFirstPath) {
  MultiFixture f;
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000), s2 = v4(3, 3000);
  Sim sim({10 * kMs, 0.0, 0, 7}, {c1}, {s1, s2});
  f.establish(sim);
  auto* c = sim.client();
  // Only the client opens paths.
  EXPECT_TRUE(sim.server()->paths().open_path({c1, std::nullopt}, PathStatus::Backup, sim.now()).error().is(
      PathError::ServerSideNotAllowed));
  auto id = c->paths().open_path({s2, std::nullopt}, PathStatus::Backup, sim.now());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  // The same four-tuple again answers with the same path.
  EXPECT_EQ(c->paths().open_path({s2, std::nullopt}, PathStatus::Backup, sim.now()).value(), 1u);
  ASSERT_TRUE(sim.run_until(
      [&] {
        f.drain(sim);
        return f.has(f.client_events, PathEvent::Kind::Established, 1) &&
               f.has(f.server_events, PathEvent::Kind::Established, 1) && c->paths().stats(1) &&
               c->paths().stats(1)->rtt_known && c->paths().stats(0)->rtt_known;
      },
      5000 * kMs));
  // Both paths measured about two one-way delays.
  for (std::uint32_t pid : {0u, 1u}) {
    auto rtt = c->paths().stats(pid)->rtt;
    EXPECT_GE(rtt, std::chrono::milliseconds(19)) << pid;
    EXPECT_LE(rtt, std::chrono::milliseconds(40)) << pid;
  }
  EXPECT_TRUE(f.has(f.client_events, PathEvent::Kind::ObservedAddr, 1));

  // Status decides which path carries QUIC: make path 1 the available one.
  ASSERT_EQ(c->paths().set_status(0, PathStatus::Backup).value(), PathStatus::Available);
  ASSERT_EQ(c->paths().set_status(1, PathStatus::Available).value(), PathStatus::Backup);
  EXPECT_EQ(c->paths().quic_destination().remote, s2);
  auto before0 = c->paths().stats(0)->sent_bytes, before1 = c->paths().stats(1)->sent_bytes;
  auto sid = c->open_stream(false).value();
  std::vector<std::uint8_t> data(200'000, 0x5a);
  ASSERT_EQ(c->stream_write(sid, data).value(), data.size());
  ASSERT_TRUE(c->stream_finish(sid));
  ASSERT_TRUE(sim.run_until([&] { return c->stream_all_acked(sid); }, 5000 * kMs));
  EXPECT_GT(c->paths().stats(1)->sent_bytes - before1, 150'000u);
  EXPECT_LT(c->paths().stats(0)->sent_bytes - before0, 5'000u);
  ASSERT_TRUE(sim.run_until([&] { f.drain(sim); return f.has(f.server_events, PathEvent::Kind::RemoteStatus, 1); },
                            1000 * kMs));

  // Closing a path: events on both sides; the last open path cannot close.
  ASSERT_TRUE(c->paths().close_path(0, 7, sim.now()));
  EXPECT_TRUE(c->paths().close_path(1, 7, sim.now()).error().is(PathOpError::LastOpenPath));
  EXPECT_TRUE(c->paths().close_path(0, 7, sim.now()).error().is(PathOpError::ClosedPath));
  ASSERT_TRUE(sim.run_until([&] { f.drain(sim); return f.has(f.server_events, PathEvent::Kind::Abandoned, 0); },
                            1000 * kMs));
  EXPECT_TRUE(f.has(f.client_events, PathEvent::Kind::Abandoned, 0));
  EXPECT_TRUE(f.has(f.client_events, PathEvent::Kind::Discarded, 0));
  EXPECT_FALSE(c->paths().stats(0));
}

TEST(SimMultipath, SurvivesLossOfFirstPath) {
  MultiFixture f;
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000), s2 = v4(3, 3000);
  Sim sim({5 * kMs, 0.0, 0, 9}, {c1}, {s1, s2});
  f.establish(sim);
  auto* c = sim.client();
  ASSERT_TRUE(c->paths().open_path({s2, std::nullopt}, PathStatus::Backup, sim.now()));
  ASSERT_TRUE(sim.run_until([&] { f.drain(sim); return f.has(f.client_events, PathEvent::Kind::Established, 1); },
                            5000 * kMs));
  sim.cut(s1);
  auto sid = c->open_stream(true).value();
  std::vector<std::uint8_t> data(300'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(c->stream_write(sid, data).value(), data.size());
  ASSERT_TRUE(c->stream_finish(sid));
  std::optional<std::int64_t> rid;
  std::vector<std::uint8_t> got, buf(65536);
  bool fin = false;
  ASSERT_TRUE(sim.run_until(
      [&] {
        f.drain(sim);
        if (!rid) rid = sim.server()->accept_stream(true);
        while (rid) {
          auto r = sim.server()->stream_read(*rid, buf).value();
          got.insert(got.end(), buf.begin(), buf.begin() + r.n);
          fin |= r.fin;
          if (r.n == 0) break;
        }
        return fin;
      },
      30'000 * kMs));
  EXPECT_EQ(got, data);
  EXPECT_TRUE(f.has(f.client_events, PathEvent::Kind::Abandoned, 0));
  EXPECT_FALSE(c->is_closed());
}

TEST(SimNatTraversal, RoundOpensPathsThatAnswerAndNotTheRest) {
  MultiFixture f;
  const UdpAddr c1 = v4(1, 1000), c2 = v4(4, 1001), s1 = v4(2, 2000), s2 = v4(3, 3000), s3 = v4(5, 3001);
  const UdpAddr dead = v4(99, 9);
  Sim sim({5 * kMs, 0.0, 0, 11}, {c1, c2}, {s1, s2, s3});
  f.establish(sim);
  auto* c = sim.client();
  auto* s = sim.server();
  // Before the peer's candidates arrive a round has nothing to probe.
  EXPECT_TRUE(c->paths().initiate_round(sim.now()).error().is(NatTraversalError::NotEnoughAddresses));
  for (auto a : {c1, c2}) ASSERT_TRUE(c->paths().add_local_candidate(a));
  for (auto a : {s1, s2, s3, dead}) ASSERT_TRUE(s->paths().add_local_candidate(a));
  std::vector<NatTraversalEvent> nat;
  ASSERT_TRUE(sim.run_until(
      [&] {
        while (auto e = c->paths().poll_nat_event()) nat.push_back(*e);
        return nat.size() == 4;
      },
      2000 * kMs));
  EXPECT_TRUE(s->paths().initiate_round(sim.now()).error().is(NatTraversalError::WrongSide));
  auto probed = c->paths().initiate_round(sim.now());
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->size(), 4u);
  ASSERT_TRUE(sim.run_until([&] { return c->paths().open_path_ids().size() == 3; }, 3000 * kMs));
  sim.run_until([] { return false; }, 1500 * kMs);  // the dead candidate never answers
  std::set<UdpAddr> remotes;
  for (auto pid : c->paths().open_path_ids()) remotes.insert(c->paths().network_path(pid)->remote);
  EXPECT_EQ(remotes, (std::set<UdpAddr>{s1, s2, s3}));
  // Removing a candidate reaches the peer as an update.
  ASSERT_TRUE(s->paths().remove_local_candidate(dead));
  ASSERT_TRUE(sim.run_until(
      [&] {
        while (auto e = c->paths().poll_nat_event()) nat.push_back(*e);
        return nat.back().kind == NatTraversalEvent::Kind::AddressRemoved;
      },
      2000 * kMs));
  EXPECT_EQ(nat.back().addr, dead);
}

// A connected peer that starts rounds as fast as it can and names 32
// addresses that are not its own (someone else's, in an attack): the
// server answers one round per 5 s, keeps to its probe rate, and sends
// toward those addresses at most three times what the peer sent it.
TEST(SimNatTraversal, ARoundFloodGetsOneRoundPerFiveSecondsAndNoAmplification) {
  struct Case {
    std::uint32_t per_second;
    std::size_t most_per_round;  // probes of one answered round
  };
  for (const Case& k : {Case{256, 32 * 3}, Case{10, 10 + 3}}) {
    SCOPED_TRACE(k.per_second);
    MultiFixture f;
    f.cfg.max_probes_per_second = k.per_second;
    const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000);
    std::set<UdpAddr> named;
    for (std::uint8_t i = 0; i < 32; ++i) named.insert(UdpAddr::v4({192, 168, 7, i}, 53));
    Sim sim({5 * kMs, 0.0, 0, 13}, {c1}, {s1});
    std::uint64_t peer_sent = 0, toward_named = 0;
    std::vector<Nanos> probe_times;
    sim.set_filter([&](const UdpAddr& from, const UdpAddr& to, std::span<const std::uint8_t> bytes) {
      if (from == c1) peer_sent += bytes.size();
      if (from == s1 && named.count(to)) {
        toward_named += bytes.size();
        probe_times.push_back(sim.now());
      }
      return false;
    });
    f.establish(sim);
    auto* c = sim.client();
    auto* s = sim.server();
    for (auto& a : named) ASSERT_TRUE(c->paths().add_local_candidate(a));
    ASSERT_TRUE(s->paths().add_local_candidate(s1));
    ASSERT_TRUE(sim.run_until(
        [&] {
          auto theirs = s->paths().remote_candidates();
          auto ours = c->paths().remote_candidates();
          return theirs && theirs->size() == 32 && ours && ours->size() == 1;
        },
        2000 * kMs));
    // A round every 2 ms for 12 s.
    const Nanos start = sim.now();
    while (sim.now() < start + 12'000 * kMs) {
      ASSERT_TRUE(c->paths().initiate_round(sim.now()));
      sim.run_until([] { return false; }, 2 * kMs);
    }
    sim.run_until([] { return false; }, 1000 * kMs);

    // The probes come in bursts, one per answered round (its repeats 100 ms
    // apart), and bursts start at least 5 s apart.
    ASSERT_FALSE(probe_times.empty());
    struct Burst {
      Nanos start, last;
      std::size_t probes;
    };
    std::vector<Burst> bursts;
    for (Nanos t : probe_times) {
      if (bursts.empty() || t > bursts.back().last + 1000 * kMs) bursts.push_back({t, t, 0});
      bursts.back().last = t;
      ++bursts.back().probes;
    }
    EXPECT_LE(bursts.size(), 3u);
    for (std::size_t i = 0; i < bursts.size(); ++i) {
      EXPECT_LE(bursts[i].last - bursts[i].start, 300 * kMs);
      EXPECT_LE(bursts[i].probes, k.most_per_round);
      if (i > 0) {
        EXPECT_GE(bursts[i].start - bursts[i - 1].start, 5000 * kMs);
      }
    }
    EXPECT_LE(toward_named, 3 * peer_sent);
    EXPECT_LE(s->paths().unvalidated_sent(), 3 * s->paths().peer_bytes());
  }
}

// Paths come and go on a long connection: neither side keeps the closed ones.
TEST(SimMultipath, ClosedPathsLeaveThePathTable) {
  MultiFixture f;
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000), s2 = v4(3, 3000);
  Sim sim({2 * kMs, 0.0, 0, 17}, {c1}, {s1, s2});
  f.establish(sim);
  auto* c = sim.client();
  ASSERT_TRUE(sim.run_until([&] { return sim.server()->is_established(); }, 2000 * kMs));
  auto* s = sim.server();
  for (int i = 0; i < 40; ++i) {
    auto id = c->paths().open_path({s2, std::nullopt}, PathStatus::Backup, sim.now());
    ASSERT_TRUE(id) << i;
    ASSERT_TRUE(sim.run_until([&] { return c->paths().stats(*id) && s->paths().has_path(*id); }, 2000 * kMs)) << i;
    ASSERT_TRUE(c->paths().close_path(*id, 0, sim.now()));
    ASSERT_TRUE(sim.run_until([&] { return !s->paths().has_path(*id); }, 2000 * kMs)) << i;
  }
  EXPECT_EQ(c->paths().path_entries(), 1u);
  EXPECT_EQ(s->paths().path_entries(), 1u);
  f.drain(sim);
  EXPECT_TRUE(f.has(f.server_events, PathEvent::Kind::Abandoned, 40));
}

// The control stream is a stream like any other: it needs flow-control
// credit back as its frames are read, or a connection that stays up long
// enough stops hearing the peer's candidates, rounds and path changes.
TEST(SimControlStream, SeveralMegabytesOfFramesAllArrive) {
  MultiFixture f;
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000);
  Sim sim({1 * kMs, 0.0, 0, 13}, {c1}, {s1});
  f.establish(sim);
  auto* c = sim.client();
  ASSERT_TRUE(sim.run_until([&] { return sim.server()->is_established(); }, 2000 * kMs));
  auto* s = sim.server();
  // A full candidate list makes each update frame about 600 bytes; one
  // address toggled in and out gives the peer one event per frame.
  for (std::uint8_t i = 0; i < 31; ++i) ASSERT_TRUE(c->paths().add_local_candidate(v4(100 + i, 5000)));
  const UdpAddr toggled = v4(200, 6000);
  constexpr int kToggles = 8000;  // about 4.7 MB of frames
  std::size_t added = 0, removed = 0;
  auto drain = [&] {
    while (auto e = s->paths().poll_nat_event()) {
      if (e->addr != toggled) continue;
      (e->kind == NatTraversalEvent::Kind::AddressAdded ? added : removed)++;
    }
  };
  for (int i = 0; i < kToggles; i += 2) {
    ASSERT_TRUE(c->paths().add_local_candidate(toggled));
    ASSERT_TRUE(c->paths().remove_local_candidate(toggled));
    if (i % 200 == 0) sim.run_until([&] { drain(); return false; }, 2 * kMs);
  }
  EXPECT_TRUE(sim.run_until([&] { drain(); return removed == kToggles / 2; }, 20'000 * kMs))
      << "added " << added << " removed " << removed;
  EXPECT_EQ(added, std::size_t(kToggles / 2));
  EXPECT_FALSE(c->is_closed());
}

}  // namespace
}  // namespace varrow::quic::sim

namespace varrow::quic::sim {
namespace {

std::size_t payload_size(ConnectionCore* c, std::uint32_t path) {
  auto st = c->paths().stats(path);
  return st ? st->udp_payload_size : 0;
}

// The path layer's packet type sits after the first byte, the magic and
// the receiver's connection id.
bool is_size_probe(std::span<const std::uint8_t> b) { return wire::is_path_packet(b) && b[20] == 7; }

// Each direction of a path proves the largest size it carries (in steps of
// at least 20 bytes) and QUIC then fills packets to that size and no more.
// A peer that drops the probes unread, or runs without discovery, still
// talks: the sizes it never proved stay at 1200.
TEST(SimPathSize, EachDirectionSettlesAtWhatItsPathCarries) {
  struct Case {
    const char* name;
    std::optional<std::size_t> link;  // the client's link carries at most this
    bool server_reads_probes = true;
    std::size_t server_max = 1452;  // the largest size the server discovers
    std::size_t client_lo, client_hi, server_lo, server_hi;
  };
  const std::vector<Case> cases = {
      {"1300-byte link", 1300, true, 1452, 1281, 1300, 1281, 1300},
      {"1500-byte link", 1500, true, 1452, 1452, 1452, 1452, 1452},
      {"peer ignores probes", std::nullopt, false, 1452, 1200, 1200, 1452, 1452},
      {"peer without discovery", std::nullopt, true, 1200, 1452, 1452, 1200, 1200},
  };
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peers p;
    Sim sim({5 * kMs, 0.0, 0, 21}, {c1}, {s1});
    if (k.link) sim.limit(c1, *k.link);
    if (!k.server_reads_probes) {
      sim.set_filter([&](const UdpAddr&, const UdpAddr& to, std::span<const std::uint8_t> b) {
        return to == s1 && is_size_probe(b);
      });
    }
    auto ccfg = QuicTransportConfig::endpoint_default();
    auto scfg = ccfg;
    scfg.max_udp_payload_size = k.server_max;
    sim.dial(ccfg, p.client_config(), tls::name::encode(p.server_key.public_key()), scfg, p.server_config());
    ASSERT_TRUE(sim.run_until([&] { return sim.client()->is_established() && sim.server() &&
                                           sim.server()->is_established(); },
                              2000 * kMs));
    sim.run_until([] { return false; }, 3000 * kMs);  // every search ends well within this
    auto* c = sim.client();
    auto* s = sim.server();
    const std::size_t cs = payload_size(c, 0), ss = payload_size(s, 0);
    EXPECT_GE(cs, k.client_lo);
    EXPECT_LE(cs, k.client_hi);
    EXPECT_GE(ss, k.server_lo);
    EXPECT_LE(ss, k.server_hi);

    const auto before = *c->paths().stats(0);
    constexpr std::size_t kSize = 2 << 20;
    auto digest = transfer(sim, kSize, 60'000 * kMs);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, support::blake3(pattern_of(kSize)));
    EXPECT_EQ(sim.oversized_quic(), 0u);
    // The data went in packets of about the proven size, not the smallest.
    const auto after = *c->paths().stats(0);
    const double mean = double(after.sent_bytes - before.sent_bytes) / double(after.sent_packets - before.sent_packets);
    EXPECT_GE(mean, 0.95 * double(cs));
    EXPECT_LE(mean, double(cs));
    EXPECT_EQ(payload_size(c, 0), cs);  // settled: the transfer changed nothing
  }
}

// A path that starts dropping packets above 1200 bytes in the middle of a
// transfer falls back to 1200 without a stream error, and is not probed
// again for a minute: the link mends at once, the size returns only later.
TEST(SimPathSize, BlackHoleFallsBackAndWaitsBeforeProbingAgain) {
  Peers p;
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000);
  Sim sim({5 * kMs, 0.0, 0, 23}, {c1}, {s1});
  auto cfg = QuicTransportConfig::endpoint_default();
  p.dial(sim, cfg);
  auto* c = sim.client();
  ASSERT_TRUE(sim.run_until([&] { return c->is_established() && payload_size(c, 0) == 1452; }, 3000 * kMs));
  constexpr std::size_t kSize = 6 << 20;
  std::optional<Nanos> narrowed, fell_back;
  auto digest = transfer(sim, kSize, 120'000 * kMs, [&](std::size_t got) {
    if (!narrowed && got >= (1 << 20)) {
      sim.limit(c1, 1200);
      narrowed = sim.now();
    }
    if (narrowed && !fell_back && payload_size(c, 0) == 1200) fell_back = sim.now();
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, support::blake3(pattern_of(kSize)));
  EXPECT_FALSE(c->is_closed());
  ASSERT_TRUE(fell_back);
  EXPECT_LT(*fell_back - *narrowed, 5000 * kMs);  // virtual time: a few probe timeouts

  sim.unlimit(c1);
  ASSERT_FALSE(sim.run_until([&] { return payload_size(c, 0) != 1200; }, *fell_back + 55'000 * kMs - sim.now()));
  ASSERT_TRUE(sim.run_until([&] { return payload_size(c, 0) == 1452; }, 10'000 * kMs));
  EXPECT_GE(sim.now() - *fell_back, 60'000 * kMs);
  EXPECT_FALSE(c->is_closed());
}

// A proven size is probed again after ten minutes even when no traffic
// would show it lost: a path that narrowed meanwhile falls back, waits a
// minute, and then settles at what it carries now.
TEST(SimPathSize, AProvenSizeIsProbedAgainEveryTenMinutes) {
  Peers p;
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000);
  Sim sim({5 * kMs, 0.0, 0, 27}, {c1}, {s1});
  auto cfg = QuicTransportConfig::endpoint_default();
  p.dial(sim, cfg);
  auto* c = sim.client();
  ASSERT_TRUE(sim.run_until([&] { return c->is_established() && payload_size(c, 0) == 1452; }, 3000 * kMs));
  const Nanos proven_at = sim.now();
  sim.limit(c1, 1300);
  EXPECT_FALSE(sim.run_until([&] { return payload_size(c, 0) != 1452; }, 590'000 * kMs));
  ASSERT_TRUE(sim.run_until([&] { return payload_size(c, 0) == 1200; }, 20'000 * kMs));
  EXPECT_GE(sim.now() - proven_at, 600'000 * kMs);
  const Nanos fell_back = sim.now();
  ASSERT_TRUE(sim.run_until([&] { return payload_size(c, 0) > 1200; }, 70'000 * kMs));
  EXPECT_GE(sim.now() - fell_back, 60'000 * kMs);
  sim.run_until([] { return false; }, 2000 * kMs);
  EXPECT_GT(payload_size(c, 0), 1280u);
  EXPECT_LE(payload_size(c, 0), 1300u);
  EXPECT_FALSE(c->is_closed());
}

// QUIC moves from a path that carries 1452 bytes to one that carries less
// in the middle of a stream: every byte arrives, and no packet on the new
// path is larger than it proved.
TEST(SimPathSize, TransferAcrossAPathChangeKeepsEveryByte) {
  MultiFixture f;
  const UdpAddr c1 = v4(1, 1000), s1 = v4(2, 2000), s2 = v4(3, 3000);
  Sim sim({5 * kMs, 0.0, 0, 25}, {c1}, {s1, s2});
  sim.limit(s2, 1300);
  f.establish(sim);
  auto* c = sim.client();
  ASSERT_TRUE(c->paths().open_path({s2, std::nullopt}, PathStatus::Backup, sim.now()));
  ASSERT_TRUE(sim.run_until([&] { return payload_size(c, 0) == 1452 && payload_size(c, 1) > 1280; }, 5000 * kMs));
  sim.run_until([] { return false; }, 1000 * kMs);
  const std::size_t narrow = payload_size(c, 1);
  EXPECT_LE(narrow, 1300u);
  std::uint64_t sent_before = 0;
  bool moved = false;
  constexpr std::size_t kSize = 4 << 20;
  auto digest = transfer(sim, kSize, 60'000 * kMs, [&](std::size_t got) {
    if (!moved && got >= (1 << 20)) {
      moved = true;
      sent_before = c->paths().stats(1)->sent_bytes;
      ASSERT_TRUE(c->paths().set_status(0, PathStatus::Backup));
      ASSERT_TRUE(c->paths().set_status(1, PathStatus::Available));
    }
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, support::blake3(pattern_of(kSize)));
  EXPECT_EQ(sim.oversized_quic(), 0u);
  EXPECT_GT(c->paths().stats(1)->sent_bytes - sent_before, 2u << 20);
  EXPECT_EQ(payload_size(c, 1), narrow);
}

}  // namespace
}  // namespace varrow::quic::sim
