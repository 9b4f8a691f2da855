#include "serve/answer/circle.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "base/circle_log.h"
#include "base/join.h"
#include "base/json_members.h"
#include "base/people.h"
#include "base/stamp.h"
#include "base/store.h"
#include "identity/json_strict.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/peers.h"
#include "serve/answer/stream_read.h"
#include "serve/tasks/presence.h"
#include "support/async/timeout.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p::serve {

namespace {

namespace circle = qiv_p2p_base::circle;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLinger = 5s;
constexpr auto kRequestWait = 30s;

struct Joiner {
  circle::Invite invite;
  circle::Accept accept;
};

using qiv_p2p_base::json_members::member_or_null;

// The checks that need no Circle: what the joiner sent must be an invite
// and an accept of its own.
support::Result<Joiner> read_joiner(const json& request, std::string_view peer) {
  auto invite = circle::Invite::from_json(member_or_null(request, "join"));
  if (!invite) return support::fail(std::move(invite.error()).context("no invite"));
  auto accept = circle::Accept::from_json(member_or_null(request, "accept"));
  if (!accept) return support::fail(std::move(accept.error()).context("no accept"));
  if (accept->device != peer) return support::fail("the accept is for another device");
  return Joiner{std::move(*invite), std::move(*accept)};
}

// Adds the joiner under the Circle lock and saves the log; the entries to
// answer with.
Task<support::Result<std::vector<circle::Entry>>> add_joiner(Service& node, const Joiner& joiner) {
  auto guard = co_await node.circle_lock.lock();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!node.circle) co_return support::fail("this device has no Circle");
  QIV_CO_TRY(auto key, qiv_p2p_base::store::key());
  // The save may fail after the add: the log in memory then keeps the new
  // entry while the file stays as it was, so work on a copy and keep it
  // only once it is on the disk.
  circle::Log log = *node.circle;
  QIV_CO_TRY_VOID(log.add(key, joiner.invite, joiner.accept, qiv_p2p_base::store::now_ms()));
  QIV_CO_TRY_VOID(log.save(circle_path()));
  *node.circle = std::move(log);
  co_return node.circle->entries();
}

using qiv_p2p_base::stamp::say;

}  // namespace

Task<support::Status> answer_circle(std::shared_ptr<Service> node,
                                    varrow::endpoint::Connection connection, std::string peer) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ConnSend send(connection, *stream);
  ConnRecv recv(connection, *stream);

  // A joiner that says nothing is not waited for without end.
  QIV_CO_TRY(auto frame, co_await support::async::timeout(
                             kRequestWait, qiv_p2p_base::join::read_frame(recv, kCircleRequestLimit)));
  json request;
  try {
    request = json::parse(frame.begin(), frame.end());
  } catch (const json::exception& e) {
    co_return support::fail(e.what());
  }
  QIV_CO_TRY_VOID(qiv_identity::within_depth(request));

  auto joiner = read_joiner(request, peer);
  support::Result<std::vector<circle::Entry>> entries = std::unexpected(support::Error(""));
  if (joiner) {
    entries = co_await add_joiner(*node, *joiner);
  } else {
    entries = std::unexpected(joiner.error());
  }

  json answer;
  if (entries) {
    json log = json::array();
    for (const auto& entry : *entries) log.push_back(entry.to_json());
    answer = {{"log", std::move(log)}};
  } else {
    answer = {{"refused", entries.error().to_string()}};
  }
  QIV_CO_TRY_VOID(co_await qiv_p2p_base::join::write_frame(
      send, answer.dump(-1, ' ', false, json::error_handler_t::replace)));
  auto finished = co_await send.finish();
  (void)finished;
  auto rest = co_await support::async::timeout(kLinger, read_to_end(connection, *stream, 16));
  (void)rest;
  connection.close(0, "done");

  const std::string who = peer.substr(0, 8);
  if (!entries) {
    say(fmt::format("refused {}: {}", who, entries.error().to_string()));
    co_return support::Status();
  }

  qiv_p2p_base::store::Device device;
  device.id = peer;
  device.name = joiner->accept.name;
  device.kind = joiner->accept.kind;
  if (auto addr = varrow::endpoint_addr_from_json(member_or_null(request, "addr"))) device.addr = std::move(*addr);
  device.added = qiv_p2p_base::store::now_ms();
  say(fmt::format("{} ({}) came into the Circle", device.name, who));
  QIV_CO_TRY_VOID(qiv_p2p_base::people::keep(device));
  node->raise_changed();
  reach(node, std::move(device));
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
