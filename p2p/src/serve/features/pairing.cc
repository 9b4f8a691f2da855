#include "serve/features/pairing.h"

#include <chrono>

#include "base/failed.h"
#include "base/join.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/peers.h"
#include "serve/control/request.h"
#include "serve/protocols.h"
#include "serve/ticket_addr.h"
#include "serve/tasks/presence.h"
#include "serve/times.h"
#include "support/async/asio_error.h"
#include "support/async/select.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/socket/socket.h"

namespace qiv_p2p::serve {

namespace {

namespace join = qiv_p2p_base::join;
using qiv_p2p_base::failed::Failed;
using namespace std::chrono_literals;

constexpr auto kConnect = 15s;
constexpr auto kCodeCheck = 30s;
constexpr auto kDecide =
    150s;  // the other owner's answer and the exchange (scaled with the answer wait)
constexpr auto kCloseWait = 5s;
// Room for the events of one pairing, plus the slot held back for the
// word that a newer invite took its place.
constexpr std::size_t kEventRoom = 8;

const varrow::RelayMap& relay_map(const varrow::endpoint::Endpoint& endpoint) {
  return endpoint.inner()->socket()->relay_map;
}

// The client's answer line: yes exactly when "same" is true. Error: the
// JSON reader's, for a line that is not JSON.
support::Result<bool> read_answer(const std::string& line) {
  try {
    nlohmann::json answer = nlohmann::json::parse(line);
    auto same = answer.is_object() ? answer.find("same") : answer.end();
    return answer.is_object() && same != answer.end() && same->is_boolean() && same->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return support::fail(e.what());
  }
}

bool ends_session(const nlohmann::json& event) {
  auto ev = event.find("ev");
  return ev != event.end() && ev->is_string() && (*ev == "done" || *ev == "ended");
}

// The invite session's conversation: forwards the pairing's events to the
// client and the client's answers to the pairing, until the pairing ends,
// it is replaced or the client goes.
Task<support::Status> converse(Session& session, support::async::Receiver<nlohmann::json>& events,
                               support::async::Sender<bool>& decisions) {
  while (true) {
    auto [event, line] = co_await support::async::select(events.recv(), session.read_line());
    // A loser of the select reports its cancellation; that is "not ready".
    const bool event_ready = event && (event->has_value() || !support::async::is_cancelled(event->error()));
    const bool line_ready =
        line && (line->has_value() || !event_ready || !support::async::is_cancelled(line->error()));
    if (event_ready) {
      if (!event->has_value()) co_return support::Status();  // the pairing is gone
      QIV_CO_TRY_VOID(co_await session.say(**event));
      if (ends_session(**event)) co_return support::Status();
    }
    if (line_ready) {
      if (!line->has_value()) co_return std::unexpected(std::move(line->error()));
      if (!**line) co_return support::Status();  // the client went
      QIV_CO_TRY(bool same, read_answer(***line));
      auto sent = co_await decisions.send(same);
      (void)sent;  // nobody takes answers any more
    }
  }
}

// The ticket and the code, then the conversation.
Task<support::Status> show(Session& session, std::string code,
                           support::async::Receiver<nlohmann::json>& events,
                           support::async::Sender<bool>& decisions) {
  Service& node = session.node();
  const auto addr = co_await ticket_addr(node.endpoint);
  QIV_CO_TRY(auto text, invite_ticket(addr, relay_map(node.endpoint)));
  const nlohmann::json invite = {{"ev", "invite"}, {"code", code}, {"ticket", text}};
  QIV_CO_TRY_VOID(co_await session.say(invite));
  co_return co_await converse(session, events, decisions);
}

}  // namespace

Task<support::Status> invite_command(Session& session, const nlohmann::json&) {
  Service& node = session.node();
  auto [events_tx, events_rx] = support::async::channel<nlohmann::json>(kEventRoom + 1);
  auto [decisions_tx, decisions_rx] = support::async::channel<bool>(1);
  auto slot = events_tx.try_reserve();
  auto mine = std::make_shared<Pending>(
      draw_code(), std::chrono::steady_clock::now() + times::scaled(kInviteLifetime),
      std::move(events_tx), std::make_shared<Decisions>(std::move(decisions_rx)));
  if (slot) mine->replaced_slot.emplace(std::move(*slot));

  std::shared_ptr<Pending> old;
  {
    auto guard = co_await node.pending_lock.lock();
    old = std::exchange(node.pending, mine);
    if (old && old->replaced_slot) {
      nlohmann::json ended = {{"ev", "ended"}, {"why", "a newer invite replaced this one"}};
      std::move(*old->replaced_slot).send(std::move(ended));
      old->replaced_slot.reset();
    }
  }
  old.reset();

  auto outcome = co_await show(session, mine->code, events_rx, decisions_tx);

  // Close the queue first, so that an answering side waiting for room under
  // the pairing lock lets go of it.
  events_rx.close();
  {
    auto guard = co_await node.pending_lock.lock();
    if (node.pending == mine) node.pending.reset();
  }
  co_return outcome;
}

Task<support::Status> join_command(Session& session, const nlohmann::json& request) {
  Service& node = session.node();
  QIV_CO_TRY(auto ticket, from_invite_ticket(request::text(request, "ticket")));
  const std::string code = request::text(request, "code");
  const std::string peer = ticket.addr.id.to_string();

  // The ticket's relays are for this connection alone until the pairing is
  // kept: their passes are lent to the endpoint for the join, and the relays
  // join the relay map only once both owners said yes (below).
  std::vector<varrow::socket::transports::relay::LentRelayTokens::Loan> loans;
  for (const auto& p : ticket.passes) {
    QIV_CO_TRY(auto loan, node.endpoint.lend_relay_token(p.url, p.pass));
    loans.push_back(std::move(loan));
  }
  // The relays the passes are for reach the inviter too, should the
  // ticket have been written before its home relay was known.
  varrow::EndpointAddr dial_addr = ticket.addr;
  for (const auto& p : ticket.passes) dial_addr.addrs.insert(p.url);
  auto connected = co_await support::async::timeout(
      kConnect, node.endpoint.connect(std::move(dial_addr), std::string(alpn::kJoin)));
  if (!connected) {
    if (connected.error().is(support::CommonError::TimedOut)) {
      co_return std::unexpected(
          Failed::not_reachable("no answer from the ticket's device").error());
    }
    co_return std::unexpected(std::move(connected.error()));
  }
  varrow::endpoint::Connection connection = std::move(*connected);
  nlohmann::json first_path = co_await dialed_path(connection);
  const nlohmann::json connected_event = {{"ev", "connected"}, {"path", std::move(first_path)}};
  QIV_CO_TRY_VOID(co_await session.say(connected_event));

  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ConnSend send(connection, *stream);
  ConnRecv recv(connection, *stream);

  const std::string my_key = node.endpoint.id().to_string();
  auto key = co_await support::async::timeout(
      kCodeCheck, join::handshake(send, recv, code, my_key, peer, false));
  if (!key) {
    if (key.error().is(support::CommonError::TimedOut)) {
      co_return std::unexpected(
          Failed::not_reachable("the other device stopped answering").error());
    }
    co_return std::unexpected(std::move(key.error()));
  }

  const nlohmann::json pictures = pictures_event(peer, *key);
  QIV_CO_TRY_VOID(co_await session.say(pictures));

  auto line =
      co_await support::async::timeout(times::scaled(kPicturesAnswerWait), session.read_line());
  bool yes = false;
  if (line && *line) {
    QIV_CO_TRY(yes, read_answer(**line));
  }

  auto decided = co_await support::async::timeout(times::scaled(kDecide),
                                                  decide(node, peer, send, recv, yes));
  auto finished = co_await send.finish();
  (void)finished;
  auto closed = co_await support::async::timeout(kCloseWait, connection.closed());
  (void)closed;

  if (!decided) {
    if (decided.error().is(support::CommonError::TimedOut)) {
      co_return std::unexpected(
          Failed::not_reachable("the other device never said whether the pictures matched")
              .error());
    }
    co_return std::unexpected(std::move(decided.error()));
  }
  if (!*decided) {
    const nlohmann::json ended = {{"ev", "ended"},
                                  {"why", "one side said the pictures differ; nothing kept"}};
    co_return co_await session.say(ended);
  }

  Placed placed = co_await take_place(node, std::move(**decided));
  // Only now, with the code proven and both owners' yes, do the ticket's
  // relays become relays of this node.
  for (auto& config : relays_after_join(relay_map(node.endpoint), ticket.passes)) {
    varrow::RelayUrl url = config.url;
    auto previous = co_await node.endpoint.insert_relay(
        std::move(url), std::make_shared<const varrow::RelayConfig>(std::move(config)));
    // The ticket's passes were checked when it was read.
    if (!previous) QIV_WARN("qiv_p2p::serve::pairing", "kept no relay of the ticket: {}", previous.error());
  }
  if (!ticket.passes.empty()) co_await node.endpoint.network_change();
  node.raise_changed();
  reach(session.node_ptr(), placed.device);
  tell_others(session.node_ptr(), placed.device.id);
  const nlohmann::json done = done_event(placed);
  co_return co_await session.say(done);
}

}  // namespace qiv_p2p::serve
