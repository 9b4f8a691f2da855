#include "serve/control/circle_join.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/circle_log.h"
#include "base/failed.h"
#include "base/join.h"
#include "base/people.h"
#include "base/store.h"
#include "base/white_space.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/peers.h"
#include "serve/control/request.h"
#include "serve/control/tickets.h"
#include "serve/protocols.h"
#include "serve/tasks/presence.h"
#include "support/async/timeout.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p::serve {

namespace {

namespace circle = qiv_p2p_base::circle;
namespace store = qiv_p2p_base::store;
using nlohmann::json;
using qiv_p2p_base::failed::Failed;
using namespace std::chrono_literals;

constexpr std::uint64_t kWeekMinutes = 10080;
constexpr auto kConnect = 15s;
constexpr auto kLinger = 5s;

support::Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return support::fail(e.what());
  }
}

// The joiner's side of the exchange on one connection: the answer frame.
Task<support::Result<json>> exchange(varrow::endpoint::Connection& connection, const json& request) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ConnSend send(connection, *stream);
  ConnRecv recv(connection, *stream);
  QIV_CO_TRY_VOID(co_await qiv_p2p_base::join::write_frame(
      send, request.dump(-1, ' ', false, json::error_handler_t::replace)));
  QIV_CO_TRY(auto frame, co_await qiv_p2p_base::join::read_frame(recv, kCircleAnswerLimit));
  QIV_CO_TRY(json answer, parse(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  auto finished = co_await send.finish();
  (void)finished;
  auto closed = co_await support::async::timeout(kLinger, connection.closed());
  (void)closed;
  co_return answer;
}

// The log the inviter sent, checked: one Circle, the invite's, with this
// device in it.
support::Result<circle::Log> read_log(const json& answer, const circle::Invite& invite,
                                      std::string_view me) {
  auto found = answer.find("log");
  if (found == answer.end() || !found->is_array())
    return support::fail("invalid type: the answer's \"log\" is not a sequence");
  circle::Log log;
  for (const auto& value : *found) {
    QIV_TRY(auto entry, circle::Entry::from_json(value));
    QIV_TRY(bool stored, log.insert(std::move(entry)));
    (void)stored;
  }
  if (log.circle_id() != invite.circle || !log.is_member(me))
    return support::fail("the log the giver sent doesn't have this device in it");
  return log;
}

}  // namespace

std::uint64_t invite_minutes(const nlohmann::json& request) {
  return std::clamp<std::uint64_t>(request::count(request, "minutes", 60), 1, kWeekMinutes);
}

std::string invite_for(const nlohmann::json& request) {
  auto given = request::optional_text(request, "for");
  if (given && !qiv_p2p_base::trim_white_space(*given).empty()) return *given;
  return "a friend";
}

support::Status start_circle(Service& node, std::uint64_t now) {
  QIV_TRY(auto key, store::key());
  const std::string me = store::my_name();
  circle::Log log = circle::Log::start(key, fmt::format("{}'s circle", me), me, store::my_kind(), now);
  QIV_TRY_VOID(log.save(circle_path()));
  node.circle = std::move(log);
  return {};
}

Task<support::Status> person_invite_command(Session& session, const nlohmann::json& request) {
  Service& node = session.node();
  QIV_CO_TRY(auto key, store::key());
  const std::uint64_t now = store::now_ms();
  const std::uint64_t until = now + invite_minutes(request) * 60000;
  const std::string whom = invite_for(request);

  auto guard = co_await node.circle_lock.lock();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!node.circle) QIV_CO_TRY_VOID(start_circle(node, now));
  QIV_CO_TRY(auto invite, node.circle->invite(key, whom, until, ticket(node.endpoint.addr())));
  const json done = {{"ev", "done"}, {"for", whom}, {"line", qiv_p2p_base::people::invite_line(invite)},
                     {"until", until}};
  co_return co_await session.say(done);
}

Task<support::Status> person_join_command(Session& session, const nlohmann::json& request) {
  QIV_CO_TRY(auto invite, qiv_p2p_base::people::parse_invite(request::text(request, "line")));
  co_return co_await come_in(session, invite);
}

Task<support::Status> take_command(Session& session, const nlohmann::json& request) {
  std::string url = request::text(request, "url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/invite.json";
  QIV_CO_TRY(auto body, co_await fetch_page(url));
  auto invite = circle::Invite::from_json_text(body);
  if (!invite) co_return support::fail(std::move(invite.error()).context("that page has no Brannoc invite"));
  co_return co_await come_in(session, *invite);
}

Task<support::Status> come_in(Session& session, const circle::Invite& invite) {
  Service& node = session.node();
  QIV_CO_TRY(auto key, store::key());
  const std::string me = key.public_key().to_string();
  const circle::Accept accept = circle::accept(key, invite, store::my_name(), store::my_kind());
  QIV_CO_TRY(auto addr, from_ticket(invite.reach));
  if (addr.id.to_string() != invite.by) co_return support::fail("that invite's address isn't its inviter's");

  auto connected = co_await support::async::timeout(kConnect, node.endpoint.connect(addr, std::string(alpn::kCircle)));
  if (!connected) {
    if (connected.error().is(support::CommonError::TimedOut))
      co_return std::unexpected(Failed::not_reachable("no answer from the giver").error());
    co_return std::unexpected(std::move(connected.error()));
  }
  varrow::endpoint::Connection connection = std::move(*connected);
  json first_path = co_await dialed_path(connection);
  const json connected_event = {{"ev", "connected"}, {"path", std::move(first_path)}};
  QIV_CO_TRY_VOID(co_await session.say(connected_event));

  const json join_request = {{"accept", accept.to_json()},
                             {"addr", json(varrow::to_json_value(node.endpoint.addr()))},
                             {"join", invite.to_json()}};
  QIV_CO_TRY(json answer, co_await exchange(connection, join_request));
  if (!answer.is_object()) co_return support::fail("invalid type: the giver's answer is not an object");
  if (auto refused = answer.find("refused"); refused != answer.end() && refused->is_string())
    co_return support::fail(fmt::format("the giver refused: {}", refused->get<std::string>()));

  QIV_CO_TRY(circle::Log log, read_log(answer, invite, me));
  QIV_CO_TRY_VOID(log.save(circle_path()));
  const circle::State state = log.state();
  {
    auto guard = co_await node.circle_lock.lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    node.circle = std::move(log);
  }

  store::Device inviter;
  inviter.id = invite.by;
  std::string by_name;
  if (auto found = state.members.find(invite.by); found != state.members.end()) {
    by_name = found->second.name;
    inviter.name = found->second.name;
    inviter.kind = found->second.kind;
  }
  inviter.addr = addr;
  inviter.added = store::now_ms();
  QIV_CO_TRY_VOID(qiv_p2p_base::people::keep(inviter));
  node.raise_changed();
  reach(session.node_ptr(), inviter);
  const json done = {{"ev", "done"}, {"by", by_name}, {"joined", state.name},
                     {"members", state.members.size()}};
  co_return co_await session.say(done);
}

Task<support::Result<std::string>> fetch_page(std::string url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) co_return support::fail("only http:// links from a giver's page");
  // The link comes from someone else's message: a space or a line break in it
  // would write lines of its own into the request.
  for (const unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) co_return support::fail("a giver's link has no spaces or control characters");
  }
  const std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);

  auto executor = co_await boost::asio::this_coro::executor;
  auto fetching = [](boost::asio::any_io_executor executor, std::string host,
                     std::string target) -> Task<support::Result<std::string>> {
    using boost::asio::ip::tcp;
    const auto colon = host.rfind(':');
    if (colon == std::string::npos || host.find(']', colon) != std::string::npos)
      co_return support::fail(support::Error(std::make_error_code(std::errc::invalid_argument))
                                  .context(fmt::format("can't reach {}", host)));
    std::string name = host.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    try {
      auto found = co_await resolver.async_resolve(name, host.substr(colon + 1), boost::asio::use_awaitable);
      co_await boost::asio::async_connect(socket, found, boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      co_return support::fail(support::Error(e.code()).context(fmt::format("can't reach {}", host)));
    }
    const std::string head =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host);
    std::string answer;
    try {
      co_await boost::asio::async_write(socket, boost::asio::buffer(head), boost::asio::use_awaitable);
      char piece[4096];
      while (true) {
        boost::system::error_code ec;
        std::size_t n = co_await socket.async_read_some(
            boost::asio::buffer(piece), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        answer.append(piece, n);
        if (answer.size() > kPageAnswerLimit)
          co_return support::fail(fmt::format("the giver page said more than {} bytes", kPageAnswerLimit));
        if (ec == boost::asio::error::eof) break;
        if (ec) co_return support::fail(support::Error(ec));
      }
    } catch (const boost::system::system_error& e) {
      co_return support::fail(support::Error(e.code()));
    }
    co_return answer;
  };
  auto fetched = co_await support::async::timeout(kPageFetchWait, fetching(executor, host, target));
  if (!fetched) {
    if (fetched.error().is(support::CommonError::TimedOut))
      co_return support::fail("the giver page didn't answer in time");
    co_return std::unexpected(std::move(fetched.error()));
  }
  const std::string& answer = *fetched;
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) co_return support::fail("no HTTP answer");
  const std::string status = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.1 200 OK": the code is the second word.
  const auto space = status.find(' ');
  if (space == std::string::npos || status.compare(space + 1, 3, "200") != 0 ||
      (status.size() > space + 4 && status[space + 4] != ' '))
    co_return support::fail(fmt::format("{}: {}", url, status));
  co_return answer.substr(end + 4);
}

}  // namespace qiv_p2p::serve
