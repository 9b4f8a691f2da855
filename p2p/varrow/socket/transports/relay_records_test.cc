#include <gtest/gtest.h>

#include <vector>

#include "varrow/socket/transports/relay_records.h"

namespace varrow::socket::transports {
namespace {

RelayUrl url(const char* text) { return RelayUrl::parse(text).value(); }

TEST(HomeRelayWatch, OnlyTheHomeRelayWritesItsState) {
  HomeRelayWatch w;
  auto watcher = w.watch();
  w.set_status(url("https://a.example"), RelayConnected{});  // no home yet: nothing
  EXPECT_FALSE(w.get());
  w.set_home({url("https://a.example"), RelayConnecting{}});
  w.set_status(url("https://b.example"), RelayConnected{});  // another relay: nothing
  EXPECT_TRUE(std::holds_alternative<RelayConnecting>(w.get()->state));
  w.set_status(url("https://A.example/"), RelayConnected{});  // the same URL, spelt otherwise
  EXPECT_TRUE(std::holds_alternative<RelayConnected>(w.get()->state));
  auto failure = RelayConnectionFailure::create(support::Error("refused"), std::string("banned"));
  w.set_status(url("https://a.example"), RelayDisconnected{failure});
  EXPECT_EQ(w.get()->debug(),
            "RelayStatus { url: https://a.example/, state: Disconnected { last_failure: "
            "Some(RelayConnectionFailure { error: refused, auth_denied_reason: Some(\"banned\") }) } }");
  w.clear();
  EXPECT_FALSE(w.get());
}

// A stopped writer changes nothing and wakes no watcher, whichever copy of
// it writes; another writer of the same status still does.
TEST(HomeRelayWatch, AStoppedWriterWritesNothing) {
  HomeRelayWatch status;
  auto relay_side = status.own_writer();
  auto its_copy = relay_side;
  relay_side.set_home({url("https://a.example"), RelayConnecting{}});
  auto watcher = status.watch();
  relay_side.stop_writes();
  its_copy.set_status(url("https://a.example"), RelayConnected{});
  its_copy.set_home({url("https://b.example"), RelayConnected{}});
  relay_side.clear();
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_TRUE(std::holds_alternative<RelayConnecting>(status.get()->state));
  status.set_status(url("https://a.example"), RelayConnected{});
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_TRUE(std::holds_alternative<RelayConnected>(relay_side.get()->state));
}

EndpointId id() { return SecretKey::generate().public_key(); }

// Below half the capacity anyone gets in; past it each source holds at most
// (capacity/2) / (sources holding), so the split follows who is queued now.
TEST(ReceivedShares, PastHalfTheCapacityASourceGetsItsShare) {
  auto shares = ReceivedShares::make(16);
  const EndpointId a = id(), b = id(), c = id();
  std::vector<ReceivedShares::Place> places;
  auto take = [&](const EndpointId& src) {
    auto p = shares->take(src);
    if (p) places.push_back(std::move(*p));
    return p.has_value();
  };
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(take(a));
  EXPECT_FALSE(take(a));  // 8 >= 8 / 1
  EXPECT_TRUE(take(b));
  EXPECT_FALSE(take(a));  // 8 >= 8 / 2
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take(b));
  EXPECT_FALSE(take(b));  // 4 >= 8 / 2
  EXPECT_TRUE(take(c));   // 0 < 8 / 3
  EXPECT_FALSE(take(c));  // 1 < 8 / 3, but the last quarter takes only a first batch
  EXPECT_EQ(shares->taken(), 13u);
  EXPECT_EQ(shares->refused(), 4u);
  // Giving back b's and c's leaves a the one source, its share the half again.
  places.erase(places.begin() + 8, places.end());
  EXPECT_EQ(shares->sources(), 1u);
  EXPECT_EQ(shares->held(b), 0u);
  EXPECT_FALSE(take(a));
  places.erase(places.begin());
  EXPECT_TRUE(take(b));  // below half: let in
  EXPECT_EQ(shares->held(a), 7u);
}

// The shares are counted as the queue fills, so one id that took the half
// and others that each took their share past it would fill the whole: the
// last quarter takes only a source's first batch, and a newcomer still gets
// in however the flood's ids took theirs.
TEST(ReceivedShares, TheLastQuarterIsLeftForASourcesFirstBatch) {
  auto shares = ReceivedShares::make(16);
  std::vector<ReceivedShares::Place> places;
  auto take = [&](const EndpointId& src) {
    auto p = shares->take(src);
    if (p) places.push_back(std::move(*p));
    return p.has_value();
  };
  const std::vector<EndpointId> flood{id(), id(), id(), id()};
  for (const auto& f : flood)
    while (take(f)) {
    }
  EXPECT_EQ(shares->held(flood[0]), 8u);  // alone below the half
  EXPECT_EQ(shares->held(flood[1]), 4u);  // 8 / 2, up to the last quarter
  EXPECT_EQ(shares->held(flood[2]), 1u);  // a first batch each in the last quarter
  EXPECT_EQ(shares->held(flood[3]), 1u);
  const EndpointId client = id();
  EXPECT_TRUE(take(client));
  EXPECT_FALSE(take(client));  // its next batch waits as the flood's do
  EXPECT_EQ(shares->taken(), 15u);
}

// Once more sources than half the capacity hold one each, a share is still
// one batch: a newcomer gets in as the flood's ids did, until the capacity,
// which alone bounds the table.
TEST(ReceivedShares, ManySourcesNeverGrowTheTablePastTheCapacity) {
  auto shares = ReceivedShares::make(8);
  std::vector<ReceivedShares::Place> places;
  for (int i = 0; i < 20; ++i)
    if (auto p = shares->take(id())) places.push_back(std::move(*p));
  EXPECT_EQ(places.size(), 8u);  // past the fifth, 4 / 5 and less is still one
  EXPECT_EQ(shares->sources(), 8u);
  auto moved = std::move(places.back());
  places.clear();
  EXPECT_EQ(shares->taken(), 1u);  // the moved place still holds
}

}  // namespace
}  // namespace varrow::socket::transports
