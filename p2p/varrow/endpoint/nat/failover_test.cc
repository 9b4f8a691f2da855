// What a connection does when its paths break under a transfer: a direct
// path cut by the NAT falls back to the relay within the path keep-alive
// and idle bounds, with no stream error, and returns to direct once the
// cut is taken away; a relayed connection rides out a restart of the relay
// server, every byte arriving.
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

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Polls `pred` every 20 ms; the time it took to hold, none after `limit`.
template <class Pred>
std::optional<Clock::duration> wait_until(Pred pred, Clock::duration limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (pred()) return Clock::now() - start;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class NatPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::install_from_env();
    auto lab = Lab::create();
    if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
    lab_ = std::move(*lab);
    auto relay = LabRelay::start(*lab_);
    ASSERT_TRUE(relay) << relay.error().to_string();
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    relay_.reset();
    lab_.reset();
  }

  // Ends the transfer and checks that every byte written arrived.
  static void finish(Transfer& t) {
    t.stop = true;
    ASSERT_EQ(t.written.wait_for(60s), std::future_status::ready) << "the writer did not end";
    ASSERT_EQ(t.read.wait_for(60s), std::future_status::ready) << "the reader did not end";
    auto written = t.written.get();
    auto read = t.read.get();
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, *written);
    EXPECT_GT(*read, 0u);
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<LabRelay> relay_;
};

TEST_F(NatPaths, ACutDirectPathFallsBackToTheRelayMidTransferAndComesBack) {
  auto a = lab_->add_side(NatKind::PortRestricted);
  auto b = lab_->add_side(NatKind::PortRestricted);
  ASSERT_TRUE(a && b);
  auto pair = connect_pair(*a, *b, *relay_);
  ASSERT_TRUE(pair) << pair.error().to_string();
  auto& p = **pair;
  ASSERT_TRUE(wait_until([&] { return is_direct(p.selected_at_dialing()); }, 30s)) << "never went direct";

  auto t = start_transfer(p, UINT64_MAX, 11);
  ASSERT_TRUE(wait_until([&] { return t->received > (1u << 20); }, 30s)) << "the transfer does not move";
  ASSERT_TRUE(lab_->cut(*b, a->public_ip));
  // The direct path is given up when its pings go unanswered: after the
  // path's idle time at the latest, with a keep-alive interval to notice.
  const auto cfg = quic::QuicTransportConfig::endpoint_default();
  const auto bound = *cfg.path_keep_alive_interval + *cfg.path_idle_timeout + 10s;
  auto relayed = [&] {
    auto d = p.selected_at_dialing();
    auto s = p.selected_at_accepting();
    return d && d->is_relay() && s && s->is_relay();
  };
  auto fell_back = wait_until(relayed, bound);
  ASSERT_TRUE(fell_back) << "still not on the relay after " << ms(bound) << " ms";
  std::cout << "cut to relayed: " << ms(*fell_back) << " ms\n" << std::flush;
  const std::uint64_t at_fallback = t->received;
  ASSERT_TRUE(wait_until([&] { return t->received > at_fallback + (1u << 20); }, 30s))
      << "no bytes move on the relay";

  ASSERT_TRUE(lab_->restore(*b));
  // A connection without a good direct path tries holepunching again at
  // its next connection check, once a minute.
  auto back = wait_until([&] { return is_direct(p.selected_at_dialing()) && is_direct(p.selected_at_accepting()); },
                         90s);
  ASSERT_TRUE(back) << "not direct again after the cut was taken away";
  std::cout << "restored to direct: " << ms(*back) << " ms\n" << std::flush;
  const std::uint64_t at_back = t->received;
  auto moving = wait_until([&] { return t->received > at_back + (1u << 20); }, 30s);
  ASSERT_TRUE(moving) << "no bytes move direct";
  std::cout << "a MiB direct again: " << ms(*moving) << " ms\n" << std::flush;
  finish(*t);
}

TEST_F(NatPaths, ARelayedTransferRidesOutARestartOfTheRelay) {
  auto a = lab_->add_side(NatKind::Symmetric);
  auto b = lab_->add_side(NatKind::Symmetric);
  ASSERT_TRUE(a && b);
  auto pair = connect_pair(*a, *b, *relay_);
  ASSERT_TRUE(pair) << pair.error().to_string();
  auto& p = **pair;
  auto t = start_transfer(p, UINT64_MAX, 29);
  ASSERT_TRUE(wait_until([&] { return t->received > (1u << 20); }, 30s)) << "the transfer does not move";
  ASSERT_TRUE(relay_->start_again());
  const std::uint64_t at_restart = t->received;
  ASSERT_TRUE(wait_until([&] { return t->received > at_restart + (2u << 20); }, 60s))
      << "no bytes move after the restart";
  auto d = p.selected_at_dialing();
  EXPECT_TRUE(d && d->is_relay());
  finish(*t);
}

}  // namespace
}  // namespace varrow::endpoint::nat
