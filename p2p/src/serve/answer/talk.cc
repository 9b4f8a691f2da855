/*
 * Answers one talk exchange on a stream the dialer opens. The first message names the talk by its
 * start line and gives the dialer's heads; the reply carries this side's heads and lines, and a
 * second message brings lines to merge. An offer that needs the user's yes ends early with a
 * "held" reply instead. `exchange` does the talking and returns an `Outcome`, from which
 * `answer_talk` decides whether to announce and share the talk, whether to fetch its files, and
 * how long to wait for the dialer's close.
 */
#include "serve/answer/talk.h"

#include <fmt/format.h>

#include "base/devices.h"
#include "base/people.h"
#include "base/stamp.h"
#include "identity/json_strict.h"
#include "serve/answer/stream_reader.h"
#include "serve/features/fetch.h"
#include "serve/features/talk_sync.h"
#include "serve/features/talks.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/log.h"
#include "talk/talk.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using qiv_p2p_talk::Line;
using qiv_p2p_talk::Stored;
using qiv_p2p_talk::StoredTalk;
using qiv_p2p_talk::Talk;
using qiv_p2p_talk::short_form;
using namespace std::chrono_literals;

// The wait for the dialer's close after a held offer; after a merge, `kTalkExchangeWait` is used
// instead.
constexpr auto kLinger = 5s;

bool is_member(const Talk& talk, std::string_view id) {
  for (const auto& member : talk.members()) {
    if (member == id) return true;
  }
  return false;
}

support::Result<Stored> open_talk(const std::string& id) { return StoredTalk::open(id); }

// The reply to the dialer: this side's heads and a page of what it lacks.
support::Result<json> reply_of(const Stored& talk, const qiv_p2p_talk::Heads& theirs, std::size_t budget) {
  QIV_TRY(auto lines, talk->since(theirs, budget));
  json reply = {{"heads", talk->heads()}, {"lines", json::array()}};
  for (const auto& line : lines) reply["lines"].push_back(line.to_value());
  return reply;
}

support::Result<json> read_message(const std::optional<std::string>& text, std::string_view missing) {
  // No text means the stream ended before this message; `missing` tells which one, "nothing said"
  // for the first and "no lines" for the second.
  if (!text) return support::fail(std::string(missing));
  json message;
  try {
    message = json::parse(*text);
  } catch (const json::exception& e) {
    return support::fail(e.what());
  }
  // Nesting is checked before a caller looks at any field, so a message nested too deep goes no
  // further.
  QIV_TRY_VOID(qiv_identity::within_depth(message));
  return message;
}

Task<support::Status> write_message(const varrow::endpoint::Connection& connection, std::int64_t stream,
                                    const json& message) {
  const std::string text = message_line(message);
  co_return co_await connection.write_all(stream, support::as_bytes(text));
}

// What the exchange did, for the work that follows it.
enum class Outcome { Held, Merged, MergedNew };

Task<support::Result<Outcome>> exchange(std::shared_ptr<Service> node,
                                        varrow::endpoint::Connection connection, std::string peer,
                                        std::int64_t stream, std::string& talk_id) {
  StreamReader reader(connection, stream);
  auto first_text = co_await reader.line(kTalkStartLimit);
  if (!first_text) {
    // The offering device learns why from the close.
    connection.close(1, first_text.error().to_string());
    co_return std::unexpected(std::move(first_text.error()));
  }
  QIV_CO_TRY(json first, read_message(*first_text, "nothing said"));
  if (!first.is_object() || !first.contains("start")) co_return support::fail("missing field `start`");
  QIV_CO_TRY(Line start, Line::from_value(first["start"]));
  talk_id = start.id();

  auto loaded = co_await node->blocking(open_talk, talk_id);
  // A talk new here is only its start line until the merge below keeps it.
  std::optional<Talk> fresh;
  if (loaded) {
    // For a talk already held, the stored members decide, not those in the start line the peer
    // just sent.
    if (!(*loaded)->has_member(peer)) co_return support::fail(fmt::format("{} isn't in this talk", short_form(peer)));
  } else {
    QIV_CO_TRY(Talk talk, Talk::from_start(start));
    const std::string me = node->endpoint.id().to_string();
    // Checked before the ask below, so a peer can't put a talk before the user that lacks either
    // side.
    if (!is_member(talk, me) || !is_member(talk, peer)) co_return support::fail("a talk we're not in");
    // The user's own devices skip the permission check, and their new talks go straight to the
    // merge.
    if (!qiv_p2p_base::store::is_own_device(peer)) {
      const std::string app = qiv_p2p_base::people::app_of_talk(talk.name());
      if (!qiv_p2p_base::people::allowed(peer, app)) {
        // The asks file is written durably: on the blocking pool, never on
        // the thread that answers peers.
        auto kept = co_await node->blocking(
            [](std::string from, std::string of_app, std::string id, std::string what, nlohmann::json first) {
              return qiv_p2p_base::people::hold(from, of_app, "talk", id, what, std::move(first));
            },
            std::string(peer), app, std::string(talk_id), talk.name(), start.to_value());
        if (!kept) {
          // The offering device learns why from the close.
          connection.close(1, kept.error().to_string());
          co_return std::unexpected(std::move(kept.error()));
        }
        const bool is_new = *kept;
        // A repeated offer gets the same "held" reply, but no second log line and no change
        // signal.
        if (is_new) {
          support::log::print_err("{} {} offers {} ({}): asked\n", qiv_p2p_base::stamp::stamp(), short_form(peer),
                     json(talk.name()).dump(-1, ' ', false, json::error_handler_t::replace), app);
          node->raise_changed();
        }
        const json held = {{"held", true}};
        QIV_CO_TRY_VOID(co_await write_message(connection, stream, held));
        // Returns before the second message is read, so nothing of the talk is merged.
        co_return Outcome::Held;
      }
    }
    fresh = std::move(talk);
  }

  QIV_CO_TRY(auto their_heads, heads_of(first));
  // Locals of a coroutine live across its awaits; emptying this one, like `reply` and `second`
  // later, frees the parsed message while the peer is waited for.
  first = json();
  json reply;
  if (fresh) {
    reply = {{"heads", fresh->heads()}, {"lines", json::array()}};
    for (const auto& line : fresh->since(their_heads)) reply["lines"].push_back(line.to_value());
  } else {
    // A stored talk is read through `blocking`, with a page budget; the fresh one above is in
    // memory and holds just its start line.
    QIV_CO_TRY(reply, co_await node->blocking(reply_of, *loaded, their_heads, qiv_p2p_talk::page_bytes()));
  }
  QIV_CO_TRY_VOID(co_await write_message(connection, stream, reply));
  reply = json();

  QIV_CO_TRY(auto second_text, co_await reader.line(kTalkLineLimit));
  QIV_CO_TRY(json second, read_message(second_text, "no lines"));
  second_text.reset();
  QIV_CO_TRY(auto lines, lines_of(second));
  second = json();
  // The merge gets the start line this side already holds; the peer's copy serves only when the
  // talk is new here.
  const Line own_start = fresh ? start : (*loaded)->start_line();
  // The first step that keeps anything: if the dialer stops before its second message, a new talk
  // leaves no trace.
  QIV_CO_TRY(Merged merged, co_await merge_talk(*node, own_start, std::move(lines)));
  // Lines that were all known count as `Merged`, so an exchange that brought nothing isn't shared
  // onward.
  co_return merged.added > 0 ? Outcome::MergedNew : Outcome::Merged;
}

}  // namespace

Task<support::Status> answer_talk(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                  std::string peer) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // Filled in by `exchange` through a reference, so it has to outlive that call; it is set by the
  // time any outcome comes back.
  std::string talk_id;
  auto exchanged =
      co_await support::async::timeout(kTalkExchangeWait, exchange(node, connection, peer, *stream, talk_id));
  if (!exchanged) {
    if (exchanged.error().is(support::CommonError::TimedOut))
      co_return support::fail(std::move(exchanged.error()).context("the exchange took too long"));
    co_return std::unexpected(std::move(exchanged.error()));
  }
  if (*exchanged == Outcome::MergedNew) {
    node->raise_changed();
    share_talk(node, talk_id);
  }
  // Also runs when no line was added; only a held offer is left out, as its talk wasn't merged.
  if (*exchanged != Outcome::Held) fetch_files_in(node, talk_id);
  QIV_CO_TRY_VOID(co_await connection.finish(*stream));
  // The dialer closes once it has what it came for; a silent one is let go.
  const auto linger = *exchanged == Outcome::Held ? std::chrono::steady_clock::duration(kLinger)
                                                  : std::chrono::steady_clock::duration(kTalkExchangeWait);
  // Whether the dialer closed or the wait ran out makes no difference: the exchange is done, and
  // the answer is a success.
  auto closed = co_await support::async::timeout(linger, connection.closed());
  (void)closed;
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
