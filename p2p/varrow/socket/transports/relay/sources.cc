#include "varrow/socket/transports/relay/sources.h"

#include "support/async/race.h"

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;

boost::asio::awaitable<void> wait_any(std::vector<asio::awaitable<void>> arms) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(arms.size());
  for (auto& a : arms) ops.push_back(asio::co_spawn(ex, std::move(a), asio::deferred));
  auto outcome = co_await asio::experimental::make_parallel_group(std::move(ops))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  for (auto& e : std::get<1>(outcome)) {
    if (e && !support::async::detail::is_abort(e)) std::rethrow_exception(e);
  }
}

}  // namespace varrow::socket::transports::relay
