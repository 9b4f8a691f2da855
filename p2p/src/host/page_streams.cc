// The page host's event streams: "/events" (the node state, then every page
// event) and "/api/talk-events" (one "data: changed" per burst of talk
// changes).
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "host/page_http.h"
#include "support/async/timeout.h"

namespace qiv_p2p::host {

namespace {

namespace asio = boost::asio;

Task<support::Status> write_event(tcp::socket& socket, const nlohmann::json& value) {
  co_return co_await write_all(socket, "data: " + dump(value) + "\n\n");
}

}  // namespace

Task<support::Status> page_events_stream(Hall& hall, tcp::socket& socket) {
  // Subscribed before the head goes out, so a page that acts once its
  // stream is open hears what follows; and before the state is taken, so
  // nothing falls between them.
  auto events = hall.guests.page_events.subscribe();
  QIV_CO_TRY_VOID(co_await start_stream(socket, stream_head("text/event-stream")));
  auto state = co_await hall.now();
  QIV_CO_TRY_VOID(co_await write_event(socket, state));
  for (;;) {
    auto got = co_await events.recv();
    if (!got) co_return support::Status();
    if (auto* value = std::get_if<nlohmann::json>(&*got)) {
      QIV_CO_TRY_VOID(co_await write_event(socket, *value));
    } else {
      // Fallen behind: a fresh picture stands for what was lost.
      auto fresh = co_await hall.now();
      QIV_CO_TRY_VOID(co_await write_event(socket, fresh));
    }
  }
}

Task<support::Status> talk_events_stream(Hall& hall, tcp::socket& socket) {
  auto changes = hall.node_changes();
  if (!changes) co_return co_await reply(socket, 503, "text/plain", "talks aren't running");
  // Held weakly, so the stream ends when the node's signal goes.
  auto weak = changes->downgrade();
  auto signal = changes->subscribe();
  changes.reset();
  Response head = stream_head("text/event-stream");
  head.whole = "data: hello\n\n";
  QIV_CO_TRY_VOID(co_await start_stream(socket, std::move(head)));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto got = co_await support::async::timeout(std::chrono::seconds(25), signal.recv());
    if (!got && got.error().code() == support::CommonError::TimedOut) {
      QIV_CO_TRY_VOID(co_await write_all(socket, ": still here\n\n"));
      continue;
    }
    if (!got) co_return support::Status();
    // A burst of changes is told once: what came during the pause is
    // dropped with the old subscription.
    pause.expires_after(std::chrono::milliseconds(250));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto again = weak.upgrade();
    if (!again) co_return support::Status();
    signal = again->subscribe();
    again.reset();
    QIV_CO_TRY_VOID(co_await write_all(socket, "data: changed\n\n"));
  }
}

}  // namespace qiv_p2p::host
