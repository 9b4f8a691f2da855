// One device's share of the bytes of arriving objects: takes past the share
// wait for the device's own to come back, in any thread; another device is
// never held up; one object larger than the share passes alone; a wait
// given up on leaves nothing behind.
#include "serve/answer/device_bytes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/async/testing/run.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::async::testing::run;
using support::async::testing::sleep_for;

TEST(DeviceBytes, ADeviceWaitsForItsOwnBytesAndNoOneElse) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    DeviceBytes shares(100);
    auto first = co_await shares.take("desk", 60);
    auto second = co_await shares.take("desk", 40);
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(shares.held("desk"), 100u);

    // A third take of the desk's waits; the laptop's passes meanwhile.
    auto third = std::make_shared<std::optional<DeviceBytes::Held>>();
    asio::co_spawn(
        ex,
        [](DeviceBytes shares, std::shared_ptr<std::optional<DeviceBytes::Held>> third)
            -> asio::awaitable<void> {
          auto held = co_await shares.take("desk", 30);
          if (held) third->emplace(std::move(*held));
        }(shares, third),
        asio::detached);
    auto laptop = co_await shares.take("laptop", 100);
    CO_ASSERT_TRUE(laptop);
    co_await sleep_for(5ms);
    EXPECT_FALSE(third->has_value());

    // Given back on another thread, as the writer does.
    std::thread([held = std::move(*second)]() mutable { auto gone = std::move(held); }).join();
    for (int i = 0; i < 200 && !third->has_value(); ++i) co_await sleep_for(1ms);
    EXPECT_TRUE(third->has_value());
    EXPECT_EQ(shares.held("desk"), 90u);

    // Larger than the whole share: taken as all of it, once the rest went.
    first = std::unexpected(support::Error("given back"));
    third->reset();
    auto whole = co_await shares.take("desk", 1000);
    CO_ASSERT_TRUE(whole);
    EXPECT_EQ(shares.held("desk"), 100u);

    // Given up on: nothing held, nothing waiting.
    auto late = co_await support::async::timeout(5ms, shares.take("desk", 1));
    EXPECT_FALSE(late);
    whole = std::unexpected(support::Error("given back"));
    laptop = std::unexpected(support::Error("given back"));
    EXPECT_EQ(shares.devices(), 0u);
  }());
}

}  // namespace
}  // namespace qiv_p2p::serve
