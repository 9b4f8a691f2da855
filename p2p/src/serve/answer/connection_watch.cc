/*
 * Looks at one connection again and again until it closes or breaks a bound, and tells the roll
 * whether it is busy. Each break out of the loop leads to leave, so a cancelled timer gives the
 * place up too.
 */
#include "serve/answer/connection_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qiv_p2p::serve {

Task<void> keep_within(std::shared_ptr<ConnectionRoll> roll,
                       std::shared_ptr<const varrow::endpoint::Connection> watched, Bounds bounds,
                       std::uint64_t number) {
  const varrow::endpoint::Connection& connection = *watched;
  using Clock = std::chrono::steady_clock;
  // Both bounds at zero turn the time limits off; the stream limit still holds. One zero alone is
  // a real bound, already up at the first quiet look it applies to.
  const bool held = bounds.first_stream.count() == 0 && bounds.idle.count() == 0;
  bool seen = false;
  Clock::time_point quiet_since = Clock::now();
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kWatchTick);
    auto [ec] = co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || connection.close_reason()) break;
    const std::size_t open = co_await connection.open_streams();
    if (open > bounds.streams) {
      connection.close(1, "too many streams");
      break;
    }
    // Only what the answer took holds the connection: a stream the peer
    // opened and the answer never accepts, or one the answer ended, does
    // not.
    std::size_t taken = 0;
    if (open > 0) taken = co_await connection.taken_streams();
    roll->set_busy(number, taken > 0);
    if (taken > 0) {
      seen = true;
      quiet_since = Clock::now();
      continue;
    }
    if (held) continue;
    // With idle at 2 s and a stream last seen in use at 10 s, quiet looks before 12 s pass and the
    // next one closes.
    if (Clock::now() - quiet_since < (seen ? bounds.idle : bounds.first_stream)) continue;
    if (seen) {
      connection.close(0, "idle");
    } else {
      connection.close(1, "no stream came");
    }
    break;
  }
  roll->leave(number);
}

}  // namespace qiv_p2p::serve
