#include "support/async/on_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/async/testing/run.h"
#include "support/error.h"

namespace support::async {
namespace {

namespace asio = boost::asio;

// Long enough that a string lives on the heap, where a second destruction
// or a read of a dead copy shows under the sanitizers.
const std::string kLong = "a text well past the short-string buffer of the library";

TEST(OnPool, RunsOnThePoolAndGivesBackValuesErrorsAndExceptions) {
  asio::io_context ioc;
  asio::thread_pool pool(1);
  testing::run(ioc, [&]() -> asio::awaitable<void> {
    // One thread serves the caller's context, so its thread is its executor.
    const auto caller = std::this_thread::get_id();
    std::thread::id ran;
    auto joined = co_await on_pool(
        pool.get_executor(),
        [](std::thread::id* ran, const std::string& a, int b) {
          *ran = std::this_thread::get_id();
          return a + std::to_string(b);
        },
        &ran, kLong + " and ", 7);
    EXPECT_EQ(joined, kLong + " and 7");
    EXPECT_NE(ran, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);

    auto owned =
        co_await on_pool(pool.get_executor(), [] { return std::make_unique<std::string>(kLong); });
    EXPECT_EQ(*owned, kLong);

    auto failed = co_await on_pool(
        pool.get_executor(), [](const std::string& why) -> Result<int> { return fail(why); },
        kLong);
    CO_ASSERT_TRUE(!failed.has_value());
    EXPECT_EQ(failed.error().message(), kLong);

    bool thrown = false;
    try {
      co_await on_pool(pool.get_executor(), []() -> int { throw std::runtime_error("no"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }());
}

// The work holds its own copies from the moment it is made: the caller's
// variables may change or end before it runs, and an rvalue is moved in.
TEST(OnPool, WorksOnCopiesMadeWhenTheCallIsMade) {
  asio::io_context ioc;
  asio::thread_pool pool(1);
  testing::run(ioc, [&]() -> asio::awaitable<void> {
    std::optional<asio::awaitable<std::string>> later;
    {
      std::string text = kLong;
      auto part = std::make_unique<std::string>(" moved in");
      later.emplace(on_pool(
          pool.get_executor(),
          [](std::string& text, std::unique_ptr<std::string>& part) {
            return std::move(text) + *part;
          },
          text, std::move(part)));
      EXPECT_EQ(text, kLong);
      EXPECT_EQ(part, nullptr);
      text = "changed";
    }
    EXPECT_EQ(co_await std::move(*later), kLong + " moved in");
  }());
}

}  // namespace
}  // namespace support::async
