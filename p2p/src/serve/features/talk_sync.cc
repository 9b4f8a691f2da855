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
using qiv_p2p_talk::Stored;
using qiv_p2p_talk::StoredTalk;
using qiv_p2p_talk::short_form;
using namespace std::chrono_literals;

constexpr auto kDial = 10s;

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

// What one exchange did: the lines that were new here, and whether either
// side still holds lines the other lacks (a page did not carry them all).
struct Exchanged {
  std::size_t added = 0;
  std::size_t sent = 0;
  bool more = false;
  qiv_p2p_talk::Heads theirs;  // the other side's heads as it told them
};

// At 4 MiB a page, 16 GiB of talk: past this a sync that still "has more"
// is a peer telling heads it never fills.
constexpr std::size_t kMostPages = 4096;

support::Result<Stored> open_talk(const std::string& id) { return StoredTalk::open(id); }

support::Result<std::vector<Line>> page_for(const Stored& talk, const qiv_p2p_talk::Heads& heads,
                                            std::size_t budget) {
  return talk->since(heads, budget);
}

// Message 1 to the end of message 3; none when the other side holds the
// talk back.
Task<support::Result<std::optional<Exchanged>>> exchange(Service& node, varrow::endpoint::Connection connection,
                                                         std::string talk_id) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  StreamReader reader(connection, *stream);
  QIV_CO_TRY(Stored talk, co_await node.blocking(open_talk, talk_id));
  const Line start_line = talk->start_line();
  const json first = {{"start", start_line.to_value()}, {"heads", talk->heads()}};
  QIV_CO_TRY_VOID(co_await write_message(connection, *stream, first));

  QIV_CO_TRY(auto reply_text, co_await reader.line(kTalkLineLimit));
  if (!reply_text) co_return support::fail("no reply");
  json reply;
  try {
    reply = json::parse(*reply_text);
  } catch (const json::exception& e) {
    co_return support::fail(e.what());
  }
  reply_text.reset();
  QIV_CO_TRY_VOID(qiv_identity::within_depth(reply));
  if (auto held = reply.is_object() ? reply.find("held") : reply.end();
      reply.is_object() && held != reply.end() && *held == true) {
    auto finished = co_await connection.finish(*stream);
    (void)finished;
    co_return std::nullopt;
  }
  QIV_CO_TRY(auto their_heads, heads_of(reply));
  QIV_CO_TRY(auto lines, lines_of(reply));
  reply = json();
  QIV_CO_TRY(Merged merged, co_await merge_talk(node, start_line, std::move(lines)));
  const std::size_t budget = qiv_p2p_talk::page_bytes();
  QIV_CO_TRY(auto theirs, co_await node.blocking(page_for, merged.talk, their_heads, budget));
  Exchanged done{merged.added, theirs.size(), false, their_heads};
  // Their heads ahead of ours: their page did not hold all they have.
  // Ours ahead of theirs once this page is in: the next exchange goes on.
  for (const auto& [author, seq] : their_heads) {
    auto ours = merged.talk->heads();
    auto it = ours.find(author);
    if (seq > (it == ours.end() ? 0 : it->second)) done.more = true;
  }
  qiv_p2p_talk::Heads after = their_heads;
  for (const auto& line : theirs) after[line.author] = std::max(after[line.author], line.seq);
  if (merged.talk->ahead_of(after)) done.more = true;
  const json third = {{"lines", lines_value(theirs)}};
  theirs.clear();
  QIV_CO_TRY_VOID(co_await write_message(connection, *stream, third));
  QIV_CO_TRY_VOID(co_await connection.finish(*stream));
  // The other side ends its half once it has merged this page: from then
  // on the connection holds nothing either side waits for.
  QIV_CO_TRY(auto after_end, co_await reader.line(1));
  if (after_end) co_return support::fail("more after the last message");
  co_return std::optional<Exchanged>(done);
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
  // One page a time each way, one connection each (the other side answers
  // one exchange a connection): a talk longer than a page goes over in as
  // many exchanges as it takes, each page kept as it comes.
  std::size_t added = 0;
  std::optional<qiv_p2p_talk::Heads> last_heads;
  std::size_t pages = 0;
  const auto pass_on = [&] {
    if (added == 0) return;
    node->raise_changed();
    share_talk(node, talk);
  };
  for (;;) {
    auto connected = co_await support::async::timeout(kDial, dial(node->endpoint, *record, alpn::kTalk));
    if (!connected) {
      pass_on();
      if (connected.error().is(support::CommonError::TimedOut))
        co_return support::fail(std::move(connected.error()).context("no answer"));
      co_return std::unexpected(std::move(connected.error()));
    }
    varrow::endpoint::Connection connection = std::move(*connected);
    auto exchanged = co_await support::async::timeout(kTalkExchangeWait, exchange(*node, connection, talk));
    if (!exchanged) {
      pass_on();
      if (exchanged.error().is(support::CommonError::TimedOut))
        co_return support::fail(std::move(exchanged.error()).context("the exchange took too long"));
      co_return std::unexpected(std::move(exchanged.error()));
    }
    // Held back: nothing more to do here, and the connection goes at once.
    if (!*exchanged) {
      connection.close(0, "held");
      co_return support::Status();
    }
    added += (*exchanged)->added;
    // Lines one side will not take (refused, or held back) would bring the
    // same page again and again: go on only while lines came here, or went
    // there and moved the other side's heads.
    const bool moved = (*exchanged)->added > 0 || ((*exchanged)->sent > 0 && (*exchanged)->theirs != last_heads);
    last_heads = std::move((*exchanged)->theirs);
    if (!(*exchanged)->more || !moved || ++pages >= kMostPages) {
      pass_on();
      fetch_files_in(node, talk);
      // Closed here, not left to the other side's idle bound: a line said
      // to a talk's members would hold one connection a member for seconds.
      connection.close(0, "done");
      co_return support::Status();
    }
    connection.close(0, "next page");
  }
}

void share_talk(const std::shared_ptr<Service>& node, std::string_view talk_id) {
  auto talk = StoredTalk::open(talk_id);
  if (!talk) return;
  const std::string me = node->endpoint.id().to_string();
  for (const auto& member : (*talk)->members()) {
    if (member == me) continue;
    node->spawn("talk sync", [](std::shared_ptr<Service> node, std::string talk,
                                std::string member) -> Task<void> {
      auto synced = co_await sync_talk(node, talk, member);
      if (!synced) log_failure(talk, member, synced.error());
    }(node, (*talk)->id(), member));
  }
}

namespace {

std::vector<std::string> talks_with(const std::string& device) {
  std::vector<std::string> out;
  for (const auto& talk : StoredTalk::all())
    if (talk->has_member(device)) out.push_back(talk->id());
  return out;
}

}  // namespace

Task<void> talk_catch_up(std::shared_ptr<Service> node, std::string id, bool, CatchUpPass& pass) {
  const auto talks = co_await node->blocking(talks_with, id);
  for (const auto& talk : talks) {
    auto synced = co_await sync_talk(node, talk, id);
    if (!synced) {
      pass.all_ok = false;
      say(fmt::format("talk {}: {} not brought level ({})", short_form(talk), short_form(id),
                      synced.error().to_string()));
    }
  }
}

}  // namespace qiv_p2p::serve
