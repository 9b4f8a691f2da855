// A holepunching round whose probes are all lost (dropped by an nft rule
// between the two NATs, as when one side's probes all go out before the
// other's NAT lets anything in) is followed by another round within
// seconds, so the pair goes direct long before the minute's connection
// check would have tried again.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "support/log.h"
#include "varrow/endpoint/nat/pair.h"

namespace varrow::endpoint::nat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NatHolepunch, ALostFirstRoundIsFollowedByAnotherLongBeforeTheMinutesCheck) {
  support::log::install_from_env();
  auto lab = Lab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
  auto relay = LabRelay::start(**lab);
  ASSERT_TRUE(relay) << relay.error().to_string();
  auto a = (*lab)->add_side(NatKind::PortRestricted);
  auto b = (*lab)->add_side(NatKind::PortRestricted);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE((*lab)->cut(*b, a->public_ip));
  auto pair = connect_pair(*a, *b, **relay);
  ASSERT_TRUE(pair) << pair.error().to_string();
  auto& p = **pair;

  // The first round's probes hit the cut. A round deferred by the 5 s rule
  // (candidates that came in after it) falls due 5 s later; the cut stays
  // past that, so only a round started after it can go direct.
  auto drops = [&] { return (*lab)->cut_drops(*b).value_or(0); };
  const auto start = Clock::now();
  while (drops() == 0 && Clock::now() - start < 30s) std::this_thread::sleep_for(20ms);
  ASSERT_GT(drops(), 0u) << "no probe reached the cut in 30 s";
  std::this_thread::sleep_for(7s);
  ASSERT_FALSE(is_direct(p.selected_at_dialing())) << "direct through the cut";
  ASSERT_TRUE((*lab)->restore(*b));

  // The connection check runs once a minute; the follow-up after the second
  // lost round comes 10 s after it.
  const auto restored = Clock::now();
  bool direct = false;
  while (!(direct = is_direct(p.selected_at_dialing())) && Clock::now() - restored < 40s)
    std::this_thread::sleep_for(50ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored);
  std::cout << "direct " << took.count() << " ms after the cut went\n";
  EXPECT_TRUE(direct) << "still relayed 40 s after the cut went";
}

}  // namespace
}  // namespace varrow::endpoint::nat
