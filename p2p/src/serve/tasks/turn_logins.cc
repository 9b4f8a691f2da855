/*
 * Fetches TURN logins from another of the node's devices when its own ICE state wants them. A loop
 * wakes on a timer, takes the ids in the path table, asks those devices one at a time over a short
 * request and answer exchange, and hands the first non-empty answer to the ICE state.
 */
#include "serve/tasks/turn_logins.h"

#include <fmt/format.h>

#include <set>

#include "base/stamp.h"
#include "host/ice.h"
#include "serve/answer/stream_read.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "serve/times.h"
#include "support/async/pause.h"
#include "support/async/timeout.h"
#include "support/log.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The first wait opens every round, so it adds to the others: 60 s between passes, 620 s after a
// round that wanted nothing.
constexpr auto kFirstWait = std::chrono::milliseconds(20'000);
constexpr auto kNextPass = std::chrono::milliseconds(40'000);
constexpr auto kFreshPause = std::chrono::milliseconds(600'000);
// A network bound: not scaled.
constexpr auto kExchangeBound = 10s;
constexpr std::size_t kAnswerLimit = 65'536;
constexpr std::string_view kAsk = "turn?";

}  // namespace

// Any step that fails ends the exchange with that error, which the loop treats as a reason to try
// the next device.
Task<support::Result<std::vector<json>>> ask_ice(Service& node, const qiv_p2p_base::store::Device& device) {
  QIV_CO_TRY(auto connection, co_await dial(node.endpoint, device, alpn::kIce));
  QIV_CO_TRY(auto stream, co_await connection.open_bi());
  QIV_CO_TRY_VOID(co_await connection.write_all(
      stream, std::span(reinterpret_cast<const std::uint8_t*>(kAsk.data()), kAsk.size())));
  // Ends the sending side only; the answer still arrives on the same stream.
  QIV_CO_TRY_VOID(co_await connection.finish(stream));
  QIV_CO_TRY(auto text, co_await read_to_end(connection, stream, kAnswerLimit));
  json answer;
  try {
    answer = json::parse(text);
  } catch (const json::exception& e) {
    co_return support::fail(e.what());
  }
  if (!answer.is_array()) co_return support::fail("the answer isn't a JSON array");
  connection.close(0, "thanks");
  co_return std::vector<json>(answer.begin(), answer.end());
}

Task<void> turn_logins(std::shared_ptr<Service> node) {
  // Without ICE state, or when this node holds the service itself, there is nothing to fetch and
  // the task ends for good.
  if (!node->ice || node->ice->holds_service()) co_return;
  for (;;) {
    co_await support::async::pause(times::scaled(kFirstWait));
    if (node->endpoint.is_closed()) co_return;
    auto wanted = co_await node->ice->wants_turn();
    if (!wanted) {
      co_await support::async::pause(times::scaled(kFreshPause));
      continue;
    }
    // The ids are copied so that the lock is released before the exchanges, each of which may take
    // 10 s.
    std::set<std::string> online;
    {
      auto guard = co_await node->paths_lock.lock();
      if (!guard) co_return;
      for (const auto& [id, entry] : node->paths) online.insert(id);
    }
    for (const auto& device : qiv_p2p_base::store::devices()) {
      if (!online.contains(device.id)) continue;
      auto got = co_await support::async::timeout(kExchangeBound, ask_ice(*node, device));
      if (!got || got->empty()) continue;
      support::log::print_err("{} TURN logins from {} (it holds the Cloudflare key)\n", qiv_p2p_base::stamp::stamp(),
                 device.name);
      co_await node->ice->take_turn(std::move(*got));
      // One device's logins are enough for a pass.
      break;
    }
    co_await support::async::pause(times::scaled(kNextPass));
  }
}

}  // namespace qiv_p2p::serve
