// The blob provider's bounds of one peer, held against a bare endpoint of
// the node's own that dials a real node: streams that never bring their
// request, more streams than a peer may hold, and gets it never reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "serve/answer/incoming.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/features/testing/files.h"
#include "serve/protocols.h"
#include "serve/testing/nodes.h"
#include "support/async/timeout.h"
#include "support/testing/xorshift.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/protocol/request.h"

namespace qiv_p2p::serve {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Node;
using Runtime = testing::PeerRuntime;
using BlobBoundsNodes = testing::NodesTest;
using varrow::endpoint::Connection;

varrow::EndpointAddr node_addr(const Node& node) {
  varrow::EndpointAddr at(varrow::PublicKey::from_str(node.id()).value());
  at.addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, node.port())));
  return at;
}

Task<bool> close_endpoint(varrow::endpoint::Endpoint ep) {
  co_await ep.close();
  co_return true;
}

// The resident size of a process in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Streams opened on `connection`, each given `bytes` and left open.
Task<support::Result<std::vector<std::int64_t>>> open_streams(Connection connection, std::size_t count,
                                                              std::vector<std::uint8_t> bytes, bool finish) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    QIV_CO_TRY(auto id, co_await connection.open_bi());
    QIV_CO_TRY_VOID(co_await connection.write_all(id, bytes));
    if (finish) QIV_CO_TRY_VOID(co_await connection.finish(id));
    out.push_back(id);
  }
  co_return out;
}

// How the node ended a stream it was sent nothing more on: its read
// error's text, or "" when it sent bytes or a clean end instead. Waits at
// most `bound`.
Task<std::string> how_ended(Connection connection, std::int64_t stream, Clock::duration bound) {
  std::array<std::uint8_t, 64> buf{};
  auto n = co_await support::async::timeout(bound, connection.read(stream, buf));
  if (n) co_return "";
  co_return n.error().to_string();
}

// A node's own device opens more request streams than it may hold, over
// two connections, and sends each only the first byte of a get: the node
// refuses the streams past the peer's bound at once, gives up the others
// once their request is not whole in time, and holds little for them
// meanwhile (no buffer of the largest request for each).
TEST_F(BlobBoundsNodes, StreamsThatNeverBringTheirRequestAreBoundedAndTimedOut) {
  Runtime rt;
  auto own = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(own) << own.error().to_string();
  Node alpha("alpha");
  fs::create_directories(alpha.home());
  ASSERT_TRUE(qiv_p2p_base::store::write_whole(
      alpha.home() / "devices.json", qiv_p2p_base::store::devices_text({testing::device_record(*own, "phone")})));
  ASSERT_TRUE(alpha.start());
  const auto limits = blob_provider_limits();
  const long before = resident_kib(alpha.pid());

  // Each connection carries the peer's whole bound and more, so the bound
  // is over both.
  constexpr std::size_t kEach = 90;
  std::vector<std::pair<Connection, std::int64_t>> streams;
  for (int c = 0; c < 2; ++c) {
    auto conn = rt.run(own->connect(node_addr(alpha), std::string(alpn::kBlobs)));
    ASSERT_TRUE(conn) << conn.error().to_string() << alpha.stderr_text();
    auto ids = rt.run(open_streams(*conn, kEach, {0}, false));
    ASSERT_TRUE(ids) << ids.error().to_string();
    for (auto id : *ids) streams.emplace_back(*conn, id);
  }
  ASSERT_GT(streams.size(), limits.streams);

  // Those past the bound are reset at once, in whatever order the node
  // took the streams of the two connections.
  const Clock::time_point opened = Clock::now();
  const auto at_once = opened + limits.request_time / 2;
  std::vector<bool> ended(streams.size(), false);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto left = std::max<Clock::duration>(std::chrono::milliseconds(50), at_once - Clock::now());
    if (rt.run(how_ended(streams[i].first, streams[i].second, left)).find("error 2") == std::string::npos) continue;
    ended[i] = true;
    ++refused;
  }
  EXPECT_EQ(refused, streams.size() - limits.streams) << alpha.stderr_text();
  // Every stream the node took holds a small buffer, not the largest
  // request's.
  const long grown = resident_kib(alpha.pid()) - before;
  EXPECT_LT(grown, 48 * 1024) << "the node grew by " << grown << " KiB for " << streams.size() << " streams";

  // The rest are given up once their time is out, all of them.
  std::size_t timed_out = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (ended[i]) continue;
    const auto left = std::max<Clock::duration>(std::chrono::milliseconds(50),
                                                opened + limits.request_time + std::chrono::seconds(10) - Clock::now());
    const std::string how = rt.run(how_ended(streams[i].first, streams[i].second, left));
    EXPECT_NE(how.find("error 2"), std::string::npos) << "stream " << i << ": \"" << how << "\"\n" << alpha.stderr_text();
    ++timed_out;
  }
  EXPECT_EQ(timed_out, limits.streams);

  // The peer's place is free again: a whole request is answered.
  auto conn = rt.run(own->connect(node_addr(alpha), std::string(alpn::kBlobs)));
  ASSERT_TRUE(conn) << conn.error().to_string() << alpha.stderr_text();
  const auto absent = varrow_blobs::protocol::Request(
                          varrow_blobs::protocol::GetRequest::blob(varrow_blobs::Hash::of(std::span<const std::uint8_t>())))
                          .serialize();
  auto ids = rt.run(open_streams(*conn, 1, absent, true));
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(rt.run(how_ended(*conn, (*ids)[0], std::chrono::seconds(10))), "") << alpha.stderr_text();
  rt.run(close_endpoint(*own));
}

// Whether a byte of `stream` comes within `bound`; the byte is taken.
Task<bool> delivers(Connection connection, std::int64_t stream, Clock::duration bound) {
  std::array<std::uint8_t, 1> byte{};
  auto n = co_await support::async::timeout(bound, connection.read(stream, byte));
  co_return n && *n == 1;
}

// Reads `stream` to its end; the bytes read.
Task<support::Result<std::size_t>> drain(Connection connection, std::int64_t stream) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    QIV_CO_TRY(auto n, co_await connection.read(stream, buf));
    if (n == 0) co_return total;
    total += n;
  }
}

// The node's own device asks for a large shared file on many streams and
// reads none of them: only the peer's sending turns' worth of gets send
// (each leaves at most the transport's window queued), the others wait
// without sending, and one more starts once one of them was read.
TEST_F(BlobBoundsNodes, GetsThatAreNeverReadQueueOnlyThePeersTurnsWorth) {
  Runtime rt;
  auto own = rt.run(testing::bind_raw_peer({}));
  ASSERT_TRUE(own) << own.error().to_string();
  Node alpha("alpha");
  fs::create_directories(alpha.home());
  ASSERT_TRUE(qiv_p2p_base::store::write_whole(
      alpha.home() / "devices.json", qiv_p2p_base::store::devices_text({testing::device_record(*own, "phone")})));
  ASSERT_TRUE(alpha.start());
  const auto limits = blob_provider_limits();
  ASSERT_LT(limits.sending + 2, limits.streams);

  // Larger than every window between the two, so no get can end unread.
  const std::string content = support::testing::xorshift_bytes<std::string>(24 << 20, 7);
  const fs::path file = alpha.home() / "big.bin";
  testing::write_file(file, content);
  auto shared = alpha.run_json({"share", file.string()}).event("done");
  ASSERT_TRUE(shared.is_object()) << alpha.stderr_text();
  const auto hash = varrow_blobs::Hash::of(
      std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  const auto get = varrow_blobs::protocol::Request(varrow_blobs::protocol::GetRequest::blob(hash)).serialize();

  auto conn = rt.run(own->connect(node_addr(alpha), std::string(alpn::kBlobs)));
  ASSERT_TRUE(conn) << conn.error().to_string() << alpha.stderr_text();
  const std::size_t asked = limits.sending + 4;
  auto ids = rt.run(open_streams(*conn, asked, get, true));
  ASSERT_TRUE(ids) << ids.error().to_string();

  // Passes over all streams until the turns' worth of them sent; a get
  // beyond them would have sent by then as well.
  std::vector<bool> sending(asked, false);
  std::size_t started = 0;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (started < limits.sending && Clock::now() < until) {
    for (std::size_t i = 0; i < asked; ++i) {
      if (sending[i]) continue;
      if (rt.run(delivers(*conn, (*ids)[i], std::chrono::milliseconds(200)))) {
        sending[i] = true;
        ++started;
      }
    }
  }
  EXPECT_EQ(started, limits.sending) << alpha.stderr_text();
  for (std::size_t i = 0; i < asked; ++i) {
    if (sending[i]) continue;
    EXPECT_FALSE(rt.run(delivers(*conn, (*ids)[i], std::chrono::milliseconds(500))))
        << "get " << i << " sent beyond the peer's turns";
  }

  // One of them read to its end gives its turn to a waiting one.
  std::size_t first = 0;
  while (first < asked && !sending[first]) ++first;
  ASSERT_LT(first, asked);
  auto rest = rt.run(drain(*conn, (*ids)[first]));
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_GT(*rest, content.size());  // the data with its tree, past the taken byte
  bool another = false;
  const auto later = Clock::now() + std::chrono::seconds(30);
  while (!another && Clock::now() < later) {
    for (std::size_t i = 0; i < asked && !another; ++i) {
      if (!sending[i]) another = rt.run(delivers(*conn, (*ids)[i], std::chrono::milliseconds(200)));
    }
  }
  EXPECT_TRUE(another) << "no waiting get started after one was read\n" << alpha.stderr_text();
  rt.run(close_endpoint(*own));
}

}  // namespace
}  // namespace qiv_p2p::serve
