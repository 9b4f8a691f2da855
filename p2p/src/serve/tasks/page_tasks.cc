/*
 * Connects the local page host to the node: requests and talk actions arrive over channels, are
 * run against the service and are answered through the sender that came with each. `page_asker`
 * takes requests one after another, while `talker` gives each action its own task, so a slow
 * action does not hold up the next. A separate loop offers waiting messages to the engine while
 * the endpoint is open.
 */
#include "serve/tasks/page_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/engine_door.h"
#include "base/store.h"
#include "serve/control/page_bridge.h"
#include "serve/features/engine_bridge.h"
#include "serve/features/talk_actions.h"
#include "serve/times.h"

namespace qiv_p2p::serve {

namespace {

Task<void> one_action(std::shared_ptr<Service> node, host::TalkAction action) {
  auto answer = co_await talk_action(node, std::move(action.first));
  // A page that no longer waits drops the answer.
  (void)action.second.send(std::move(answer));
}

}  // namespace

Task<void> page_asker(std::shared_ptr<Service> node, support::async::Receiver<host::AskAction> asks) {
  for (;;) {
    auto next = co_await asks.recv();
    if (!next) co_return;
    auto [request, reply] = std::move(*next);
    auto asked = co_await ask(node, std::move(request));
    // A refused request is answered with its error and the loop goes on to the next one.
    if (!asked) {
      (void)reply.send(host::AskReply(std::unexpected(std::move(asked.error()))));
      continue;
    }
    (void)reply.send(host::AskReply(host::PageAsked{std::move(asked->events), std::move(asked->answers)}));
  }
}

Task<void> talker(std::shared_ptr<Service> node, support::async::Receiver<host::TalkAction> actions) {
  for (;;) {
    auto next = co_await actions.recv();
    if (!next) co_return;
    node->spawn("a talk action", one_action(node, std::move(*next)));
  }
}

Task<void> engine_delivery(std::shared_ptr<Service> node) {
  boost::asio::steady_timer pause(node->executor);
  std::optional<std::string> previous;
  std::uint64_t passes = 0;
  while (!node->endpoint.is_closed()) {
    auto mark = qiv_p2p_base::engine_door::mark();
    // With an unchanged mark this delivers on passes 0, 4, 8 and so on. A new mark on pass 3
    // delivers there and again on 4. A missing mark is remembered too, so an engine that returns
    // is served on the first pass that sees it.
    if (mark && (!previous || *mark != *previous || passes % 4 == 0)) co_await deliver_waiting(node);
    previous = mark;
    ++passes;
    pause.expires_after(times::scaled(std::chrono::seconds(15)));
    // `as_tuple` returns a timer error as a value instead of throwing, so the loop goes back to
    // its endpoint check.
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// Each callback holds a shared_ptr and so keeps its source alive; a null source leaves its members
// unset.
host::GuestSide guest_side(std::shared_ptr<host::GuestHall> guests, std::shared_ptr<host::Ice> ice) {
  host::GuestSide side;
  if (guests) {
    side.page_events = guests->page_events;
    side.guests_now = [guests] { return guests->now(); };
    side.act = [guests](const nlohmann::json& body) { return guests->act(body); };
    side.set_talker = [guests](host::Talker talker) { guests->set_talker(std::move(talker)); };
  }
  if (ice) {
    side.ice_for = [ice](std::string name) -> Task<nlohmann::json> { co_return co_await ice->ice_for(name); };
  }
  return side;
}

std::shared_ptr<host::Hall> make_hall(const std::shared_ptr<Service>& node, host::GuestSide guests) {
  return std::make_shared<host::Hall>(qiv_p2p_base::store::my_name(), node->endpoint.id().bytes(), std::move(guests));
}

void start_page_channels(const std::shared_ptr<Service>& node, host::Hall& hall) {
  auto [talk_in, talk_out] = support::async::channel<host::TalkAction>(16);
  hall.set_talker(std::move(talk_in), node->changed);
  auto [ask_in, ask_out] = support::async::channel<host::AskAction>(4);
  hall.set_asker(std::move(ask_in));
  node->spawn("the page asker", page_asker(node, std::move(ask_out)));
  node->spawn("the talker", talker(node, std::move(talk_out)));
}

}  // namespace qiv_p2p::serve
