#include "serve/features/talk_sync.h"

#include <fmt/format.h>

#include "base/people.h"
#include "base/stamp.h"
#include "identity/json_strict.h"
#include "serve/answer/stream_reader.h"
#include "serve/features/fetch.h"
#include "serve/features/talks.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using qiv_p2p_talk::Line;
using qiv_p2p_talk::Talk;
using qiv_p2p_talk::short_form;
using namespace std::chrono_literals;

constexpr auto kDial = 10s;
constexpr auto kLinger = 5s;

using qiv_p2p_base::stamp::say;

Task<support::Status> write_message(const varrow::endpoint::Connection& connection, std::int64_t stream,
                                    const json& message) {
  const std::string text = message_line(message);
  co_return co_await connection.write_all(stream, support::as_bytes(text));
}

json lines_value(const std::vector<Line>& lines) {
  json out = json::array();
  for (const auto& line : lines) out.push_back(line.to_value());
  return out;
}

// Message 1 to the end of message 3; the merge's count of new lines, or
// none when the other side holds the talk back.
Task<support::Result<std::optional<std::size_t>>> exchange(Service& node, varrow::endpoint::Connection connection,
                                                            std::string talk_id) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  StreamReader reader(connection, *stream);
  QIV_CO_TRY(Talk talk, Talk::load(talk_id));
  const Line* start = talk.start_line();
  if (start == nullptr) co_return support::fail(fmt::format("talk {} has no start line", short_form(talk_id)));
  const Line start_line = *start;
  const json first = {{"start", start_line.to_value()}, {"heads", talk.heads()}};
  QIV_CO_TRY_VOID(co_await write_message(connection, *stream, first));

  QIV_CO_TRY(auto reply_text, co_await reader.line(kTalkLineLimit));
  if (!reply_text) co_return support::fail("no reply");
  json reply;
  try {
    reply = json::parse(*reply_text);
  } catch (const json::exception& e) {
    co_return support::fail(e.what());
  }
  QIV_CO_TRY_VOID(qiv_identity::within_depth(reply));
  if (auto held = reply.is_object() ? reply.find("held") : reply.end();
      reply.is_object() && held != reply.end() && *held == true) {
    auto finished = co_await connection.finish(*stream);
    (void)finished;
    co_return std::nullopt;
  }
  QIV_CO_TRY(auto their_heads, heads_of(reply));
  QIV_CO_TRY(auto lines, lines_of(reply));
  QIV_CO_TRY(Merged merged, co_await merge_talk(node, start_line, std::move(lines)));
  const json third = {{"lines", lines_value(merged.talk.since(their_heads))}};
  QIV_CO_TRY_VOID(co_await write_message(connection, *stream, third));
  QIV_CO_TRY_VOID(co_await connection.finish(*stream));
  co_return std::optional<std::size_t>(merged.added);
}

void log_failure(std::string_view talk, std::string_view device, const support::Error& error) {
  say(fmt::format("talk {}: {} not reached ({})", short_form(talk), short_form(device), error.to_string()));
}

}  // namespace

std::string message_line(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

support::Result<qiv_p2p_talk::Heads> heads_of(const json& message) {
  try {
    return message.at("heads").get<qiv_p2p_talk::Heads>();
  } catch (const json::exception& e) {
    return support::fail(e.what());
  }
}

support::Result<std::vector<Line>> lines_of(const json& message) {
  if (!message.is_object() || !message.contains("lines"))
    return support::fail("missing field `lines`");
  return qiv_p2p_talk::lines_from_value(message["lines"]);
}

Task<support::Status> sync_talk(std::shared_ptr<Service> node, std::string talk, std::string device) {
  auto record = qiv_p2p_base::people::by_id(device);
  if (!record) co_return support::fail("not a device this one knows");
  auto connected = co_await support::async::timeout(kDial, dial(node->endpoint, *record, alpn::kTalk));
  if (!connected) {
    if (connected.error().is(support::CommonError::TimedOut))
      co_return support::fail(std::move(connected.error()).context("no answer"));
    co_return std::unexpected(std::move(connected.error()));
  }
  varrow::endpoint::Connection connection = std::move(*connected);
  auto exchanged = co_await support::async::timeout(kTalkExchangeWait, exchange(*node, connection, talk));
  if (!exchanged) {
    if (exchanged.error().is(support::CommonError::TimedOut))
      co_return support::fail(std::move(exchanged.error()).context("the exchange took too long"));
    co_return std::unexpected(std::move(exchanged.error()));
  }
  // Held back: nothing more to do here, and the connection goes at once.
  if (!*exchanged) co_return support::Status();
  if (**exchanged > 0) {
    node->raise_changed();
    share_talk(node, talk);
  }
  fetch_files_in(node, talk);
  auto closed = co_await support::async::timeout(kLinger, connection.closed());
  (void)closed;
  co_return support::Status();
}

void share_talk(const std::shared_ptr<Service>& node, std::string_view talk_id) {
  auto talk = Talk::load(talk_id);
  if (!talk) return;
  const std::string me = node->endpoint.id().to_string();
  for (const auto& member : talk->members()) {
    if (member == me) continue;
    node->spawn("talk sync", [](std::shared_ptr<Service> node, std::string talk,
                                std::string member) -> Task<void> {
      auto synced = co_await sync_talk(node, talk, member);
      if (!synced) log_failure(talk, member, synced.error());
    }(node, talk->id, member));
  }
}

Task<void> talk_catch_up(std::shared_ptr<Service> node, std::string id, bool, CatchUpPass& pass) {
  for (const auto& talk : Talk::all()) {
    const Line* start = talk.start_line();
    if (start == nullptr) continue;
    auto members = start->body.is_object() ? start->body.find("members") : start->body.end();
    if (!start->body.is_object() || members == start->body.end() || !members->is_array()) continue;
    bool named = false;
    for (const auto& m : *members) named = named || (m.is_string() && m.get<std::string>() == id);
    if (!named) continue;
    auto synced = co_await sync_talk(node, talk.id, id);
    if (!synced) {
      pass.all_ok = false;
      say(fmt::format("talk {}: {} not brought level ({})", short_form(talk.id), short_form(id),
                      synced.error().to_string()));
    }
  }
}

}  // namespace qiv_p2p::serve
