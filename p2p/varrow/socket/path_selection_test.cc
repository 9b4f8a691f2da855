/*
 * Runs the selector over tables of fake connections and checks which path it names, or that it
 * names none. Table turns a short list of paths into the connection table a selection context
 * reads, and owns the fakes behind it. Most behaviour is covered by one list of cases; the
 * remaining tests cover connections that go away, the default biases and the rule that a selection
 * keeps its first path.
 */
#include "varrow/socket/path_selection.h"

#include <gtest/gtest.h>

#include "varrow/socket/testing/fake_connection.h"

namespace varrow::socket {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using transports::FourTuple;

// Only the low byte of n is used, so key(1) and key(257) are the same key.
EndpointId key(int n) { return SecretKey::from_bytes({static_cast<std::uint8_t>(n)}).public_key(); }

const FourTuple kV4a = FourTuple::ip(*SocketAddr::parse("10.0.0.1:1"));
const FourTuple kV4b = FourTuple::ip(*SocketAddr::parse("10.0.0.2:1"));
const FourTuple kV6 = FourTuple::ip(*SocketAddr::parse("[2001:db8::1]:1"));
const FourTuple kRelay = FourTuple::relay(*RelayUrl::parse("https://relay.example/"), key(1));
const FourTuple kCustom = FourTuple::custom(CustomAddr{9, {1}});

// One registered path: on which connection, where to, and its round-trip
// time (none: no statistics yet).
struct P {
  // Counts from 0, while connection ids count from 1: conn 0 is ConnId 1.
  int conn;
  FourTuple path;
  std::optional<std::chrono::nanoseconds> rtt;
};

// Connections holding the given paths; the fakes stay alive with the table.
struct Table {
  // The connection table is read through handles that must be locked, so these pointers are what
  // keeps the fakes alive.
  std::vector<std::shared_ptr<FakeConnection>> fakes;
  ConnectionTable connections;

  explicit Table(const std::vector<P>& paths) {
    for (const auto& p : paths) {
      // Creates every connection up to the wanted index, so a list that starts with conn 1 also
      // gets an empty conn 0. The id is taken after the push, which makes the first one 1.
      while (static_cast<int>(fakes.size()) <= p.conn) {
        fakes.push_back(std::make_shared<FakeConnection>());
        ConnId id{fakes.size()};
        connections.emplace(id, ConnectionState{fakes.back(), PathStateSender::make().first, {}, false});
      }
      auto& state = connections.at(ConnId{static_cast<std::uint64_t>(p.conn) + 1});
      // Path ids run from 0 on each connection, in the order listed.
      PathId id = static_cast<PathId>(state.path_id_map.size());
      state.path_id_map.emplace(id, p.path);
      fakes[p.conn]->add_path(id, p.rtt);
    }
  }
  std::optional<FourTuple> select(const std::optional<FourTuple>& current) const {
    BiasedRttPathSelector selector;
    // The path is copied into the return value before the temporary selection that holds it is
    // destroyed.
    return selector.select(PathSelectionContext(connections, current)).path();
  }
};

TEST(BiasedRttPathSelector, RanksByClassBiasAndMargin) {
  struct Case {
    const char* name;
    std::vector<P> paths;
    std::optional<FourTuple> current;
    std::optional<FourTuple> want;  // none: no change
  };
  // With the 3 ms bias, IPv6 at 12 ms counts as 9 and beats 10, at 14 it counts as 11 and loses,
  // and at 13 it ties. The tie case relies on kV4a, registered first, being visited first. In the
  // last two cases the current path counts as 12 and then 14 against a limit of 9 + 5, so only the
  // second switches.
  const Case cases[] = {
      {"direct beats relay whatever the times", {{0, kV4a, 20ms}, {0, kRelay, 5ms}}, std::nullopt, kV4a},
      {"IPv6 favoured by 3 ms", {{0, kV4a, 10ms}, {0, kV6, 12ms}}, std::nullopt, kV6},
      {"IPv6 too slow even with its bias", {{0, kV4a, 10ms}, {0, kV6, 14ms}}, std::nullopt, kV4a},
      {"at exactly 3 ms slower they tie: the first met wins", {{0, kV4a, 10ms}, {0, kV6, 13ms}}, std::nullopt, kV4a},
      {"current kept inside the margin", {{0, kV4a, 20ms}, {0, kV4b, 16ms}}, kV4a, std::nullopt},
      {"switch at the margin", {{0, kV4a, 20ms}, {0, kV4b, 15ms}}, kV4a, kV4b},
      {"margin applies after biases", {{0, kV4a, 20ms}, {0, kV6, 18ms}}, kV4a, kV6},       // 20 >= 15 + 5
      {"margin after biases, kept", {{0, kV6, 19ms}, {0, kV4a, 12ms}}, kV6, std::nullopt},  // 16 < 12 + 5
      {"current relay: a direct path takes over at once", {{0, kRelay, 5ms}, {0, kV4a, 200ms}}, kRelay, kV4a},
      {"current is the best: no change", {{0, kV4a, 5ms}, {0, kV4b, 50ms}}, kV4a, std::nullopt},
      {"no statistics yet: no change", {{0, kV4a, std::nullopt}, {0, kRelay, std::nullopt}}, kRelay, std::nullopt},
      {"paths without statistics are skipped", {{0, kV4a, std::nullopt}, {0, kRelay, 30ms}}, std::nullopt, kRelay},
      {"custom kinds rank as primary without bias", {{0, kV4a, 8ms}, {0, kCustom, 5ms}}, std::nullopt, kCustom},
      {"a vanished current path: the best takes over", {{0, kV4b, 50ms}}, kV4a, kV4b},
      // The current path on two connections counts with its smaller figure.
      {"current path's smaller figure", {{0, kV4a, 30ms}, {1, kV4a, 12ms}, {1, kV4b, 9ms}}, kV4a, std::nullopt},
      {"current path's smaller figure, switched", {{0, kV4a, 30ms}, {1, kV4a, 14ms}, {1, kV4b, 9ms}}, kV4a, kV4b},
  };
  for (const auto& c : cases) {
    Table t(c.paths);
    EXPECT_EQ(t.select(c.current), c.want) << c.name;
  }
}

TEST(BiasedRttPathSelector, SkipsConnectionsThatAreGoneAndUnknownPaths) {
  Table t({{0, kV4a, 5ms}, {1, kV4b, 50ms}});
  t.fakes[0]->forget(0);  // the QUIC layer no longer knows the path
  // The forgotten path is still in the table with its 5 ms, but without statistics it cannot be
  // ranked, so the 50 ms path wins.
  EXPECT_EQ(t.select(std::nullopt), kV4b);
  // Drops the last owner while the table entry stays, so locking its handle fails and the
  // connection is skipped.
  t.fakes[1].reset();
  t.connections.erase(ConnId{1});  // connection 2 is left, and nothing holds it any more
  EXPECT_EQ(t.select(std::nullopt), std::nullopt);
}

TEST(BiasedRttPathSelector, DefaultBiases) {
  BiasedRttPathSelector s;
  using transports::AddrKind;
  EXPECT_EQ(s.bias_of(AddrKind::ipv6()).rtt_bias, -3'000'000);
  EXPECT_EQ(s.bias_of(AddrKind::relay()).transport_type, TransportType::Backup);
  // Custom kinds have no entry in the table, so this and the next check read the fallback bias.
  EXPECT_EQ(s.bias_of(AddrKind::custom(1)).transport_type, TransportType::Primary);
  EXPECT_EQ(s.bias_of(AddrKind::custom(1)).rtt_bias, 0);
  EXPECT_EQ(s.bias_of(AddrKind::ipv6()).debug(), "TransportBias { transport_type: Primary, rtt_bias: -3000000 }");
}

TEST(PathSelection, KeepsTheFirstPath) {
  PathSelection s;
  EXPECT_TRUE(s.empty());
  s.set(kV4a);
  s.set(kV4b);
  EXPECT_EQ(s.path(), kV4a);
}

}  // namespace
}  // namespace varrow::socket
