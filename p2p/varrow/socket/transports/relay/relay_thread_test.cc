#include "varrow/socket/transports/relay/relay_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/testing/run.h"

namespace varrow::socket::transports::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits on a timer for `wait`; `ended` once it was woken, `dropped` when
// its frame went without ever being woken.
asio::awaitable<void> waiter(std::chrono::steady_clock::duration wait, std::shared_ptr<std::atomic<bool>> ended,
                             std::shared_ptr<std::atomic<bool>> dropped) {
  struct OnDrop {
    std::shared_ptr<std::atomic<bool>> ended, dropped;
    ~OnDrop() {
      if (!*ended) *dropped = true;
    }
  } on_drop{ended, dropped};
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *ended = true;
}

// The thread's drop returns at once, on the owner's thread; a task still
// running then is let finish (here well within the bound), and one that
// would never end is dropped at the bound, on the thread itself.
TEST(RelayThread, ItsDropReturnsAtOnceAndItsTasksEndWithinItsBound) {
  struct Case {
    std::chrono::steady_clock::duration wait, bound;
    bool ends;
  };
  for (const Case c : {Case{300ms, 60s, true}, Case{std::chrono::hours(24), 300ms, false}}) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::duration drop_took{};
    {
      auto thread = std::make_unique<RelayThread>();
      thread->set_drain_bound(c.bound);
      asio::co_spawn(thread->executor(), waiter(c.wait, ended, dropped), asio::detached);
      const auto start = std::chrono::steady_clock::now();
      thread.reset();
      drop_took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_LT(drop_took, 100ms);
    EXPECT_TRUE(support::async::testing::eventually([&] { return *ended || *dropped; }));
    EXPECT_EQ(*ended, c.ends);
    EXPECT_EQ(*dropped, !c.ends);
  }
}

}  // namespace
}  // namespace varrow::socket::transports::relay
