#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varrow::socket::transports
