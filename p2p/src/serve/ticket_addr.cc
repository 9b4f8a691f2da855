#include "serve/ticket_addr.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "varrow/socket/socket.h"

namespace qiv_p2p::serve {

namespace asio = boost::asio;

asio::awaitable<varrow::EndpointAddr> ticket_addr(const varrow::endpoint::Endpoint& endpoint,
                                                  std::chrono::steady_clock::duration settle) {
  if (endpoint.inner()->socket()->relay_map.empty()) co_return endpoint.addr();
  auto report = endpoint.net_report();
  auto home = endpoint.home_relay();
  const auto until = std::chrono::steady_clock::now() + settle;
  asio::steady_timer look(co_await asio::this_coro::executor);
  // Settled once the first report came and, when it found a relay to
  // prefer, the home relay is there; a report that reached no relay leaves
  // nothing to wait for. A short look again rather than a wait on two
  // watchers at once: this runs once per ticket, for `settle` at most.
  auto settled = [&] {
    const auto r = report.get().report;
    if (!r) return false;
    return !r->preferred_relay || home.get().has_value();
  };
  while (!settled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    look.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    auto [ec] = co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  co_return endpoint.addr();
}

}  // namespace qiv_p2p::serve
