// The bounds of the protocol table held against bare endpoints that open
// connections to a real node and then say nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "serve/answer/connection_watch.h"
#include "serve/answer/incoming.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/protocols.h"
#include "serve/testing/nodes.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "varrow/quic/error.h"

namespace qiv_p2p::serve {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Node;
using Runtime = testing::PeerRuntime;
using BoundsNodes = testing::NodesTest;
using varrow::endpoint::Connection;

varrow::EndpointAddr node_addr(const Node& node) {
  varrow::EndpointAddr at(varrow::PublicKey::from_str(node.id()).value());
  at.addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, node.port())));
  return at;
}

// The close of `connection`, or none when it is still open after `bound`.
Task<std::optional<varrow::quic::CloseInfo>> closed_within(Connection connection, Clock::duration bound) {
  auto closed = co_await support::async::timeout(bound, connection.closed());
  if (!closed) co_return std::nullopt;
  co_return *closed;
}

Task<bool> close_endpoint(varrow::endpoint::Endpoint ep) {
  co_await ep.close();
  co_return true;
}

// How much later than its bound a close may come: the watch looks twice a
// second, and a busy machine adds its own delay.
constexpr auto kSlack = kWatchTick + std::chrono::seconds(5);

// Every row of the table, dialled by a device of the node's own that then
// opens no stream: the node closes each connection by its row's bound (at
// once where the row refuses this device), and the presence row, held for
// an own device, lets a stranger go at once.
TEST_F(BoundsNodes, APeerThatSendsNothingIsClosedWithinEachRowsBound) {
  Runtime rt;
  auto own = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(own) << own.error().to_string();
  auto stranger = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(stranger) << stranger.error().to_string();
  // A port nobody listens on: the engine is only reached once a stream
  // comes. A share name makes the shared-port row admit own devices.
  Node alpha("alpha", {{"QIV_P2P_ENGINE_PORT", "1"}, {"QIV_P2P_SHARE", "web=1"}});
  std::filesystem::create_directories(alpha.home());
  ASSERT_TRUE(qiv_p2p_base::store::write_whole(
      alpha.home() / "devices.json", qiv_p2p_base::store::devices_text({testing::device_record(*own, "phone")})));
  ASSERT_TRUE(alpha.start());

  struct Watched {
    std::string protocol;
    Connection connection;
    Clock::time_point due;
  };
  std::vector<Watched> watched;
  for (const std::string& protocol : alpn::all()) {
    auto bounds = protocol_bounds(protocol);
    ASSERT_TRUE(bounds) << protocol;
    const bool held = bounds->first_stream.count() == 0 && bounds->idle.count() == 0;
    auto& by = held ? *stranger : *own;
    auto conn = rt.run(by.connect(node_addr(alpha), protocol));
    // A refusal may come before the dial sees the connection.
    if (!conn) continue;
    watched.push_back({protocol, *conn, Clock::now() + (held ? Clock::duration(0) : bounds->first_stream) + kSlack});
  }
  ASSERT_GE(watched.size(), alpn::all().size() / 2) << alpha.stderr_text();

  for (auto& w : watched) {
    auto left = std::max(Clock::duration(0), w.due - Clock::now());
    auto closed = rt.run(closed_within(w.connection, left));
    EXPECT_TRUE(closed) << w.protocol << " still open past its bound\n" << alpha.stderr_text();
  }
  rt.run(close_endpoint(*own));
  rt.run(close_endpoint(*stranger));
}

Task<support::Status> ping_once(Connection connection) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const std::string hello = "hello";
  QIV_CO_TRY_VOID(co_await connection.write_all(*stream, support::as_bytes(hello)));
  QIV_CO_TRY_VOID(co_await connection.finish(*stream));
  std::array<std::uint8_t, 16> buf{};
  std::size_t got = 0;
  for (;;) {
    auto n = co_await connection.read(*stream, std::span(buf).subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got != hello.size()) co_return support::fail("not the ping back");
  co_return support::Status();
}

// A stranger's connections beyond its share: the oldest idle ones are
// closed as newer ones come, and the rest go once their first stream does
// not come. A device whose exchange is done and that keeps its connection
// open with nothing more is let go after the protocol's idle time.
TEST_F(BoundsNodes, StrangersAreCappedAndIdleConnectionsClosed) {
  Runtime rt;
  auto stranger = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(stranger) << stranger.error().to_string();
  auto own = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(own) << own.error().to_string();
  Node alpha("alpha");
  std::filesystem::create_directories(alpha.home());
  ASSERT_TRUE(qiv_p2p_base::store::write_whole(
      alpha.home() / "devices.json", qiv_p2p_base::store::devices_text({testing::device_record(*own, "phone")})));
  ASSERT_TRUE(alpha.start());

  constexpr std::size_t kOpened = 20;
  std::vector<Connection> circle;
  for (std::size_t i = 0; i < kOpened; ++i) {
    auto conn = rt.run(stranger->connect(node_addr(alpha), std::string(alpn::kCircle)));
    ASSERT_TRUE(conn) << conn.error().to_string() << alpha.stderr_text();
    circle.push_back(*conn);
  }
  // The per-key cap is reached long before the first stream's bound.
  const std::size_t kCap = std::min(ConnectionRoll::Caps{}.per_stranger, protocol_bounds(alpn::kCircle)->connections);
  std::size_t closed_early = 0;
  for (std::size_t i = 0; i + kCap < kOpened; ++i) {
    auto closed = rt.run(closed_within(circle[i], std::chrono::seconds(5)));
    ASSERT_TRUE(closed) << "connection " << i << " of a stranger still open\n" << alpha.stderr_text();
    EXPECT_EQ(closed->reason, "too many connections");
    ++closed_early;
  }
  EXPECT_EQ(closed_early, kOpened - kCap);
  for (std::size_t i = kOpened - kCap; i < kOpened; ++i) {
    auto closed = rt.run(closed_within(circle[i], kFirstStream + kSlack));
    ASSERT_TRUE(closed) << "connection " << i << " of a stranger still open\n" << alpha.stderr_text();
    EXPECT_EQ(closed->reason, "no stream came");
  }

  auto ping = rt.run(own->connect(node_addr(alpha), std::string(alpn::kPing)));
  ASSERT_TRUE(ping) << ping.error().to_string();
  ASSERT_TRUE(rt.run(ping_once(*ping)));
  auto bounds = protocol_bounds(alpn::kPing);
  ASSERT_TRUE(bounds);
  // A stream that came and went between two looks of the watch leaves the
  // connection under its first-stream bound instead, which is no shorter.
  auto closed = rt.run(closed_within(*ping, std::max<Clock::duration>(bounds->idle, bounds->first_stream) + kSlack));
  ASSERT_TRUE(closed) << "an idle ping connection still open\n" << alpha.stderr_text();
  EXPECT_TRUE(closed->reason == "idle" || closed->reason == "no stream came") << closed->reason;

  rt.run(close_endpoint(*own));
  rt.run(close_endpoint(*stranger));
}

// Starts `node` with `device` written in as one of its own.
::testing::AssertionResult start_with_own_device(Node& node, const varrow::endpoint::Endpoint& device) {
  std::filesystem::create_directories(node.home());
  auto written = qiv_p2p_base::store::write_whole(
      node.home() / "devices.json", qiv_p2p_base::store::devices_text({testing::device_record(device, "phone")}));
  if (!written) return ::testing::AssertionFailure() << written.error().to_string();
  return node.start();
}

// A stream that has sent `bytes` and is left open (not finished).
Task<support::Result<std::int64_t>> send_on_new_stream(Connection connection, std::string bytes) {
  QIV_CO_TRY(auto stream, co_await connection.open_bi());
  QIV_CO_TRY_VOID(co_await connection.write_all(stream, support::as_bytes(bytes)));
  co_return stream;
}

// Whether the node reset the stream (its read fails with the reset) within
// `bound`; false while it stays quiet, or at its normal end.
Task<bool> reset_within(Connection connection, std::int64_t stream, std::chrono::seconds bound) {
  auto read = [](Connection connection, std::int64_t stream) -> Task<bool> {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await connection.read(stream, buf);
      if (!n) co_return n.error().is(varrow::quic::StreamError::Reset);
      if (*n == 0) co_return false;
    }
  };
  auto got = co_await support::async::timeout(bound, read(connection, stream));
  co_return got.has_value() && *got;
}

// An own device that opens a row and sends what the row must refuse: a
// talk start line past its bound ends at once; a note exchange that fails
// resets its stream, so it leaves the connection idle; a stream the video
// call row never takes (it takes one-way streams only) keeps no
// connection busy, so a newer connection of the same key takes the place
// of the oldest.
TEST_F(BoundsNodes, FailedOrUntakenStreamsHoldNothing) {
  Runtime rt;
  auto own = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(own) << own.error().to_string();
  Node alpha("alpha");
  ASSERT_TRUE(start_with_own_device(alpha, *own));

  auto talk = rt.run(own->connect(node_addr(alpha), std::string(alpn::kTalk)));
  ASSERT_TRUE(talk) << talk.error().to_string();
  ASSERT_TRUE(rt.run(send_on_new_stream(*talk, std::string(100 * 1024, 'x'))));
  EXPECT_TRUE(rt.run(closed_within(*talk, std::chrono::seconds(20))))
      << "an endless talk start line still read\n" << alpha.stderr_text();

  auto note = rt.run(own->connect(node_addr(alpha), std::string(alpn::kNote)));
  ASSERT_TRUE(note) << note.error().to_string();
  auto bad = rt.run(send_on_new_stream(*note, "{\"note\":\"not one\"}\n"));
  ASSERT_TRUE(bad) << bad.error().to_string();
  EXPECT_TRUE(rt.run(reset_within(*note, *bad, std::chrono::seconds(20))))
      << "a failed note exchange left its stream open\n" << alpha.stderr_text();

  const std::size_t cap = protocol_bounds(alpn::kVcall)->connections;
  std::vector<Connection> calls;
  for (std::size_t i = 0; i < cap; ++i) {
    auto call = rt.run(own->connect(node_addr(alpha), std::string(alpn::kVcall)));
    ASSERT_TRUE(call) << call.error().to_string();
    ASSERT_TRUE(rt.run(send_on_new_stream(*call, "x")));
    calls.push_back(*call);
  }
  // Each watch has looked at its connection's streams.
  std::this_thread::sleep_for(3 * kWatchTick);
  auto newer = rt.run(own->connect(node_addr(alpha), std::string(alpn::kVcall)));
  ASSERT_TRUE(newer) << newer.error().to_string();
  auto oldest = rt.run(closed_within(calls[0], std::chrono::seconds(10)));
  ASSERT_TRUE(oldest) << "the oldest call connection still open\n" << alpha.stderr_text();
  EXPECT_EQ(oldest->reason, "too many connections");
  EXPECT_FALSE(newer->close_reason()) << newer->close_reason()->reason;
  rt.run(close_endpoint(*own));
}

// One device's unfinished lines over two connections of the notes row:
// the bytes being read from one key at once stop at 64 MiB, the second
// line is refused (its stream reset) while the first is still read.
TEST_F(BoundsNodes, OneKeysUnfinishedLinesAreBoundOverAllItsConnections) {
  Runtime rt;
  auto own = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(own) << own.error().to_string();
  Node alpha("alpha");
  ASSERT_TRUE(start_with_own_device(alpha, *own));

  const std::string forty(40u << 20, 'x');
  std::vector<std::pair<Connection, std::int64_t>> lines;
  for (int i = 0; i < 2; ++i) {
    auto conn = rt.run(own->connect(node_addr(alpha), std::string(alpn::kNote)));
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto stream = rt.run(conn->open_bi());
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto wrote = rt.run(conn->write_all(*stream, support::as_bytes(forty)));
    // The second line's writes may meet the node's refusal.
    if (i == 0) {
      ASSERT_TRUE(wrote) << wrote.error().to_string() << alpha.stderr_text();
    }
    lines.emplace_back(*conn, *stream);
  }
  EXPECT_TRUE(rt.run(reset_within(lines[1].first, lines[1].second, std::chrono::seconds(30))))
      << alpha.stderr_text();
  EXPECT_NE(alpha.stderr_text().find("more than 64 MiB being read already"), std::string::npos)
      << alpha.stderr_text();
  EXPECT_FALSE(lines[0].first.close_reason());
  rt.run(close_endpoint(*own));
}

}  // namespace
}  // namespace qiv_p2p::serve
