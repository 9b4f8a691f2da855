#include "serve/answer/connection_roll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serve/answer/testing/raw_peer.h"
#include "serve/service.h"
#include "serve/testing/nodes.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {
namespace {

using Runtime = testing::PeerRuntime;
using varrow::endpoint::Connection;
using RollTest = testing::NodesTest;

constexpr std::string_view kAlpn = "roll/test";

// The listener's side of one fresh connection from `dialer`.
Task<support::Result<Connection>> connected(varrow::endpoint::Endpoint listener, varrow::endpoint::Endpoint dialer) {
  auto dialed = co_await dialer.connect(testing::loopback_addr(listener), std::string(kAlpn));
  if (!dialed) co_return std::unexpected(std::move(dialed.error()));
  auto incoming = co_await support::async::timeout(std::chrono::seconds(30), listener.accept().wait());
  if (!incoming || !*incoming) co_return support::fail("nothing came in");
  co_return co_await std::move(**incoming).wait();
}

Task<bool> close_endpoint(varrow::endpoint::Endpoint ep) {
  co_await ep.close();
  co_return true;
}

// Strangers are capped per key and in all, each protocol per key: past a
// cap the oldest idle connection in the way is closed; with every one in
// the way busy the newcomer is refused and nothing is closed.
TEST_F(RollTest, CapsCloseTheOldestIdleOneOrRefuse) {
  Runtime rt;
  auto listener = rt.run(testing::bind_raw_peer({std::string(kAlpn)}));
  ASSERT_TRUE(listener) << listener.error().to_string();
  std::vector<varrow::endpoint::Endpoint> keys;
  for (int i = 0; i < 3; ++i) {
    auto ep = rt.run(testing::bind_raw_peer({}));
    ASSERT_TRUE(ep) << ep.error().to_string();
    keys.push_back(*ep);
  }
  auto dial = [&](std::size_t key) {
    auto conn = rt.run(connected(*listener, keys[key]));
    EXPECT_TRUE(conn) << conn.error().to_string();
    return *conn;
  };
  auto open = [](const Connection& c) { return !c.close_reason().has_value(); };
  // A close is carried out on the endpoint's strand: waited for.
  auto closes = [&](const Connection& c) {
    auto closed = rt.run(support::async::timeout(std::chrono::seconds(10), c.closed()));
    return closed.has_value() && closed->reason == "too many connections";
  };

  // The roll holds its connections weakly, as the watches hold them.
  std::vector<std::shared_ptr<const Connection>> holders;
  auto held = [&](const Connection& c) {
    holders.push_back(std::make_shared<const Connection>(c));
    return holders.back();
  };
  ConnectionRoll roll(ConnectionRoll::Caps{.per_stranger = 2, .strangers = 3});
  // Per key: the third of one stranger closes its first.
  std::vector<Connection> first;
  std::vector<std::uint64_t> numbers;
  for (int i = 0; i < 3; ++i) {
    first.push_back(dial(0));
    auto number = roll.enter(held(first.back()), keys[0].id().to_string(), "a", ConnectionRoll::Standing::Stranger, 10);
    ASSERT_TRUE(number);
    numbers.push_back(*number);
  }
  EXPECT_TRUE(closes(first[0]));
  EXPECT_TRUE(open(first[1]) && open(first[2]));
  // In all: a second stranger's second connection closes the oldest idle
  // stranger's, the first key's second connection (now busy ones are
  // passed over).
  roll.set_busy(numbers[2], true);
  Connection other1 = dial(1);
  ASSERT_TRUE(roll.enter(held(other1), keys[1].id().to_string(), "a", ConnectionRoll::Standing::Stranger, 10));
  EXPECT_TRUE(open(first[1]));
  Connection other2 = dial(1);
  ASSERT_TRUE(roll.enter(held(other2), keys[1].id().to_string(), "a", ConnectionRoll::Standing::Stranger, 10));
  EXPECT_TRUE(closes(first[1]));
  EXPECT_TRUE(open(first[2]) && open(other1) && open(other2));
  // All in the way busy: refused, nothing closed.
  for (auto n : {std::uint64_t{3}, std::uint64_t{4}}) roll.set_busy(n, true);
  Connection third = dial(2);
  EXPECT_FALSE(roll.enter(held(third), keys[2].id().to_string(), "a", ConnectionRoll::Standing::Stranger, 10));
  EXPECT_TRUE(open(first[2]) && open(other1) && open(other2) && open(third));
  // A known device is held to its protocol's cap only.
  Connection known1 = dial(2);
  Connection known2 = dial(2);
  ASSERT_TRUE(roll.enter(held(known1), keys[2].id().to_string(), "b", ConnectionRoll::Standing::Known, 1));
  ASSERT_TRUE(roll.enter(held(known2), keys[2].id().to_string(), "b", ConnectionRoll::Standing::Known, 1));
  EXPECT_TRUE(closes(known1));
  EXPECT_TRUE(open(known2));
  EXPECT_EQ(roll.size(), 4u);

  for (auto& ep : keys) rt.run(close_endpoint(ep));
  rt.run(close_endpoint(*listener));
}

// Guests take at most their half of the strangers' places: past it a
// guest makes room among guests only, and with every guest busy it is
// refused while other strangers still come in.
TEST_F(RollTest, GuestsKeepToTheirHalf) {
  Runtime rt;
  auto listener = rt.run(testing::bind_raw_peer({std::string(kAlpn)}));
  ASSERT_TRUE(listener) << listener.error().to_string();
  std::vector<varrow::endpoint::Endpoint> keys;
  for (int i = 0; i < 4; ++i) {
    auto ep = rt.run(testing::bind_raw_peer({}));
    ASSERT_TRUE(ep) << ep.error().to_string();
    keys.push_back(*ep);
  }
  std::vector<std::shared_ptr<const Connection>> holders;
  auto dial = [&](std::size_t key) {
    auto conn = rt.run(connected(*listener, keys[key]));
    EXPECT_TRUE(conn) << conn.error().to_string();
    holders.push_back(std::make_shared<const Connection>(*conn));
    return holders.back();
  };
  using Standing = ConnectionRoll::Standing;
  ConnectionRoll roll(ConnectionRoll::Caps{.per_stranger = 4, .strangers = 4, .guests = 2});
  auto first = dial(0);
  auto one = roll.enter(first, keys[0].id().to_string(), "guest", Standing::Guest, 4);
  auto second = dial(1);
  auto two = roll.enter(second, keys[1].id().to_string(), "guest", Standing::Guest, 4);
  ASSERT_TRUE(one && two);
  // A third guest closes the oldest idle guest.
  auto third = dial(2);
  auto three = roll.enter(third, keys[2].id().to_string(), "guest", Standing::Guest, 4);
  ASSERT_TRUE(three);
  auto closed = rt.run(support::async::timeout(std::chrono::seconds(10), first->closed()));
  EXPECT_TRUE(closed.has_value() && closed->reason == "too many connections");
  // Both guests busy: a guest is refused, a stranger on another protocol
  // still finds its place.
  roll.set_busy(*two, true);
  roll.set_busy(*three, true);
  EXPECT_FALSE(roll.enter(dial(3), keys[3].id().to_string(), "guest", Standing::Guest, 4));
  EXPECT_TRUE(roll.enter(dial(3), keys[3].id().to_string(), "join", Standing::Stranger, 2));
  EXPECT_TRUE(roll.enter(dial(3), keys[3].id().to_string(), "circle", Standing::Stranger, 2));
  EXPECT_EQ(roll.size(), 4u);

  for (auto& ep : keys) rt.run(close_endpoint(ep));
  rt.run(close_endpoint(*listener));
}

}  // namespace
}  // namespace qiv_p2p::serve
