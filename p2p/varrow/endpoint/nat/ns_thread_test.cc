// A call into a lab namespace that never ends fails at its limit, and the
// thread it ran on takes no more calls.
#include "varrow/endpoint/nat/ns_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varrow/endpoint/nat/lab.h"

namespace varrow::endpoint::nat {
namespace {

namespace asio = boost::asio;

asio::awaitable<support::Result<int>> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

asio::awaitable<int> at_once() { co_return 7; }

TEST(NsThread, ACallThatNeverEndsTimesOutAndStopsTheThread) {
  auto lab = Lab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error().to_string();
  auto t = NsThread::start((*lab)->outside_ns());
  ASSERT_TRUE(t) << t.error().to_string();
  auto quick = (*t)->call(at_once());
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);

  auto stuck = (*t)->call(forever(), std::chrono::seconds(1));
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().to_string().find("timed out after 1 s in namespace"), std::string::npos)
      << stuck.error().to_string();
  auto after = (*t)->call(at_once());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().to_string().find("stopped"), std::string::npos) << after.error().to_string();
}

}  // namespace
}  // namespace varrow::endpoint::nat
