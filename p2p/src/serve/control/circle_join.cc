/*
 * Serves a client's requests to make a Circle invite and to join a Circle with one. An invite is
 * signed from the log in `node.circle`, started first when the slot is empty, and carries a ticket
 * with this node's address. The two join commands differ only in where they get the invite; both
 * end in `come_in`, which dials the inviter, trades one request frame for one answer frame and
 * checks the log that comes back before saving it. The Circle lives both in the file at
 * `circle_path()` and in the `node.circle` slot, and both paths write the file before the slot.
 * The first failing step ends a command with its error.
 */
#include "serve/control/circle_join.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/circle_log.h"
#include "base/failed.h"
#include "base/http_get.h"
#include "base/join.h"
#include "base/people.h"
#include "base/record_file.h"
#include "base/store.h"
#include "base/white_space.h"
#include "identity/json_strict.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/peers.h"
#include "serve/control/request.h"
#include "serve/control/tickets.h"
#include "serve/ticket_addr.h"
#include "serve/data_folder.h"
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

// 7 days of 24 hours of 60 minutes.
constexpr std::uint64_t kWeekMinutes = 10080;
constexpr auto kConnect = 15s;
constexpr auto kLinger = 5s;

// The inviter's answer, held to what the answering side holds a joiner's
// request to: nested no deeper than a record may be (the entries are read
// recursively before their signatures are checked).
support::Result<json> parse(std::span<const std::uint8_t> bytes) {
  // Malformed JSON, an empty body included, makes nlohmann throw; the catch turns that into an
  // ordinary error result, so callers handle a single kind of failure.
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return support::fail(e.what());
  }
  // Mere nesting is no parse error: brackets 500,000 deep get through the parser and are stopped
  // here, before `circle::Entry::from_json` sees them.
  QIV_TRY_VOID(qiv_identity::within_depth(value));
  return value;
}

// The answer frame: its length is read first, so an answer past the bound
// is refused as soon as it is named, never waited for.
Task<support::Result<std::vector<std::uint8_t>>> read_answer(ConnRecv& recv) {
  std::array<std::uint8_t, 4> head{};
  QIV_CO_TRY_VOID(co_await recv.read_exact(head));
  // Big-endian. Each byte is widened before its shift, so a high first byte can't overflow an int.
  // Bytes 00 20 00 00 give 2097152, which is past the limit of 1048576; a length of exactly
  // 1048576 still passes.
  const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                             (std::size_t{head[2]} << 8) | std::size_t{head[3]};
  if (length > kCircleAnswerLimit) {
    co_return std::unexpected(
        Failed::refused(fmt::format("the inviter sent more than a Circle log may hold ({} bytes; at most {})",
                                    length, kCircleAnswerLimit))
            .error());
  }
  // The buffer is allocated only once the length has passed the check, so the other side can't
  // make this node reserve up to 4 GiB with four bytes.
  std::vector<std::uint8_t> body(length);
  QIV_CO_TRY_VOID(co_await recv.read_exact(body));
  co_return body;
}

// The joiner's side of the exchange on one connection: the answer frame.
Task<support::Result<json>> exchange(varrow::endpoint::Connection& connection, const json& request) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ConnSend send(connection, *stream);
  ConnRecv recv(connection, *stream);
  // With the `replace` handler, invalid UTF-8 in a string goes out as U+FFFD; nlohmann's default
  // handler would throw instead.
  QIV_CO_TRY_VOID(co_await qiv_p2p_base::join::write_frame(
      send, request.dump(-1, ' ', false, json::error_handler_t::replace)));
  auto frame = co_await read_answer(recv);
  // A frame that couldn't be read and one that didn't parse take the same way out: the connection
  // is closed and the error returned.
  support::Result<json> answer = frame ? parse(*frame) : std::unexpected(std::move(frame.error()));
  if (!answer) {
    // Nothing more is read of an inviter whose answer is refused.
    connection.close(1, "answer refused");
    co_return answer;
  }
  // The answer is already in hand, so neither a failed finish nor an inviter that doesn't close
  // within `kLinger` fails the join; both results are dropped on purpose.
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
    // One entry that doesn't read or that the log rejects fails the whole join; no partial log is
    // returned.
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
  // 0 becomes 1 and 20000 becomes 10080. The upper bound also keeps the later conversion to
  // milliseconds small, at most 604,800,000.
  return std::clamp<std::uint64_t>(request::count(request, "minutes", 60), 1, kWeekMinutes);
}

std::string invite_for(const nlohmann::json& request) {
  auto given = request::optional_text(request, "for");
  if (given && !qiv_p2p_base::trim_white_space(*given).empty()) return *given;
  return "a friend";
}

namespace {

// Nothing a new Circle would leave behind: no log there, and none set aside
// at a start because it didn't read.
support::Status no_log_to_keep() {
  const std::filesystem::path path = circle_path();
  // An error from here means that a log is there but can't be changed, and it stops the start just
  // as a log that reads does.
  QIV_TRY(auto text, qiv_p2p_base::record_file::to_change(path, circle_log_reads));
  if (text) return support::fail(fmt::format("{} holds a Circle already: no new one is started", path.string()));
  const std::filesystem::path aside = path.native() + ".damaged";
  std::error_code ec;
  // `symlink_status` doesn't follow a link, so even a dangling link under the set-aside name
  // blocks a new Circle.
  if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec)))
    return support::fail(fmt::format(
        "{} didn't read and was set aside as {}: no new Circle is started over it; mend that file and move it "
        "back, or remove it to start a new Circle",
        path.string(), aside.filename().string()));
  return {};
}

}  // namespace

support::Status start_circle(Service& node, std::uint64_t now) {
  // A Circle is started only where none was: one over a log that doesn't
  // read would leave its signed memberships behind for good.
  QIV_TRY_VOID(no_log_to_keep());
  QIV_TRY(auto key, store::key());
  const std::string me = store::my_name();
  circle::Log log = circle::Log::start(key, fmt::format("{}'s circle", me), me, store::my_kind(), now);
  // When saving fails the slot stays empty, so the running node never shows a Circle that isn't on
  // disk.
  QIV_TRY_VOID(log.save(circle_path()));
  node.circle = std::move(log);
  return {};
}

Task<support::Status> person_invite_command(Session& session, const nlohmann::json& request) {
  Service& node = session.node();
  QIV_CO_TRY(auto key, store::key());
  const std::uint64_t now = store::now_ms();
  // Milliseconds, like `now`: the default 60 minutes add 3,600,000.
  const std::uint64_t until = now + invite_minutes(request) * 60000;
  const std::string whom = invite_for(request);
  // Awaited before the lock is taken, so other users of the Circle don't wait on the address.
  const auto addr = co_await ticket_addr(node.endpoint);

  // Held over the check, the start and the signing: without it two requests could both find the
  // slot empty and each start a Circle.
  auto guard = co_await node.circle_lock.lock();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (!node.circle) QIV_CO_TRY_VOID(start_circle(node, now));
  QIV_CO_TRY(auto invite, node.circle->invite(key, whom, until, ticket(addr)));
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
  // The trailing slashes are gone by now, so a link ending in "giver//" becomes
  // "giver/invite.json".
  url += "/invite.json";
  QIV_CO_TRY(auto body, co_await qiv_p2p_base::http::fetch_page(url));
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
  // The dial follows the ticket's id while the invite names its inviter in `by`. Unless the two
  // agree, this device's accept would go to some other device.
  if (addr.id.to_string() != invite.by) co_return support::fail("that invite's address isn't its inviter's");

  auto connected = co_await support::async::timeout(kConnect, node.endpoint.connect(addr, std::string(alpn::kCircle)));
  if (!connected) {
    // Only a timeout is reported as not reachable; other connect errors keep their own text.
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
  // The order of the checks matters: a refusal is looked for before the log, so the client sees
  // the giver's reason and not a complaint about a missing "log".
  if (!answer.is_object()) co_return support::fail("invalid type: the giver's answer is not an object");
  if (auto refused = answer.find("refused"); refused != answer.end() && refused->is_string())
    co_return support::fail(fmt::format("the giver refused: {}", refused->get<std::string>()));

  QIV_CO_TRY(circle::Log log, read_log(answer, invite, me));
  // The Circle taken in replaces the one there, but never a log that
  // doesn't read: that one is the user's to mend.
  QIV_CO_TRY_VOID(qiv_p2p_base::record_file::to_change(circle_path(), circle_log_reads));
  QIV_CO_TRY_VOID(log.save(circle_path()));
  // Taken before the log is moved into the slot; the inviter's details and the reply below are
  // read from this copy.
  const circle::State state = log.state();
  {
    auto guard = co_await node.circle_lock.lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    node.circle = std::move(log);
  }

  store::Device inviter;
  inviter.id = invite.by;
  std::string by_name;
  // Name and kind come from the checked log. If the inviter is no longer among its members, "by"
  // goes to the client as an empty string.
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

}  // namespace qiv_p2p::serve
