/*
 * Serves the note exchanges of one connection. `answer_notes` accepts streams and gives each a
 * task of its own, `answer_note_stream` puts a time limit on the exchange and ends the stream
 * after a failure, and `exchange` does the talking. An exchange reads the note's id and the peer's
 * version vector, decides whether the peer may have the note, sends the updates the peer lacks
 * with this side's version, and imports the peer's updates last. The `refused` flag links the
 * inner two: it tells the outer one that the peer already has its error line and the stream must
 * not be reset.
 */
#include "serve/answer/notes.h"

#include <fmt/format.h>
#include <functional>

#include <algorithm>
#include <boost/asio/strand.hpp>

#include "base/devices.h"
#include "base/people.h"
#include "base/stamp.h"
#include "notes/notes.h"
#include "serve/answer/stream_reader.h"
#include "serve/features/note_sync.h"
#include "serve/features/talk_sync.h"
#include "support/async/join_set.h"
#include "support/async/timeout.h"
#include "support/base64.h"
#include "support/log.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using varrow::endpoint::Connection;

// Each exchange may hold up to a stream's limit of bytes.
constexpr std::size_t kExchangesAtOnce = 4;

// Changes only the letters A to F, the ones a hex id can hold: "3AF" becomes "3af", while a "G"
// would stay as it is.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Sends one error line and ends this side's half of the stream. Success means that the refusal
// went out, so a caller returning this status ends its exchange without an error, and nothing is
// reset or logged. `why` is a view: callers await at once, which keeps a temporary string alive
// long enough.
Task<support::Status> refuse(const Connection& connection, std::int64_t stream, std::string_view why) {
  const json refusal = {{"error", why}};
  QIV_CO_TRY_VOID(co_await connection.write_all(stream, support::as_bytes(message_line(refusal))));
  co_return co_await connection.finish(stream);
}

// Whether the note's version reads here.
Task<bool> exists_here(Service& node, std::shared_ptr<qiv_p2p_notes::Notes> notes, std::string note) {
  // Any error from `version` counts as not being here; the error itself goes no further.
  auto version =
      co_await node.blocking([](const std::shared_ptr<qiv_p2p_notes::Notes>& notes,
                                const std::string& note) { return notes->version(note); },
                             notes, note);
  co_return version.has_value();
}

Task<support::Status> exchange(std::shared_ptr<Service> node, Connection connection, std::int64_t stream,
                               std::string peer, bool own, bool& refused) {
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return support::fail("notes aren't open");
  StreamReader reader(connection, stream);
  QIV_CO_TRY(auto first_line, co_await reader.line(kNoteStreamLimit));
  QIV_CO_TRY(json first, note_message(first_line, "nothing said"));
  // The type is checked first because `get<std::string>` throws on a JSON value that is not a
  // string.
  auto member = first.find("note");
  std::string note = member != first.end() && member->is_string() ? member->get<std::string>() : "";
  // A note is named by its id in either case; this side files it in lower case.
  if (!qiv_p2p_notes::is_note_id(note)) co_return support::fail("not a note id");
  note = lower(std::move(note));

  // Own devices skip this block. For a person there are four cases: the note is shared with them,
  // and the exchange goes on; it exists here unshared, and they are refused; it is new and they
  // are allowed "notes", so the share is recorded and the exchange goes on; it is new and they are
  // not allowed, so an ask is held and they are refused.
  if (!own) {
    auto with = qiv_p2p_base::people::note_with(note);
    if (std::find(with.begin(), with.end(), peer) == with.end()) {
      // Must come before the permission check: being allowed "notes" lets a person bring a new
      // note, not open one that already exists here by naming its id.
      const bool here = co_await exists_here(*node, notes, note);
      if (here) co_return co_await refuse(connection, stream, "that note isn't shared with you");
      if (qiv_p2p_base::people::allowed(peer, "notes")) {
        QIV_CO_TRY_VOID(co_await node->blocking(
            [](std::string id, std::string to) { return qiv_p2p_base::people::share_note(id, to); },
            std::string(note), std::string(peer)));
      } else {
        auto named = first.find("name");
        std::string name = named != first.end() && named->is_string() ? named->get<std::string>() : "";
        // What a peer names is kept in the asks file: no more than a title.
        name = qiv_p2p_notes::first_chars(name, qiv_p2p_notes::kNameChars);
        // A name that is absent, empty or not a string still gives the ask something to show.
        if (name.empty()) name = "a Shared note";
        // The asks file is written durably: on the blocking pool, never on
        // the thread that answers peers.
        auto held = co_await node->blocking(
            [](std::string from, std::string id, std::string what) {
              return qiv_p2p_base::people::hold(from, "notes", "note", id, what, std::nullopt);
            },
            std::string(peer), std::string(note), name);
        if (!held) co_return co_await refuse(connection, stream, held.error().to_string());
        // A change is raised only when `hold` returned true; the peer gets the same answer in both
        // cases.
        if (*held) node->raise_changed();
        co_return co_await refuse(connection, stream, "asked: waiting for a yes");
      }
    }
  }

  QIV_CO_TRY(auto their_vv, base64_member(first, "vv"));
  const bool here = co_await exists_here(*node, notes, note);
  // Reached for a note of an own device, one already shared, or one shared just above. The empty
  // note gives the calls below something to read from and import into.
  if (!here) {
    QIV_CO_TRY_VOID(co_await node->blocking(
        [](const auto& notes, const std::string& note) { return notes->create_empty(note); }, notes,
        note));
  }
  QIV_CO_TRY(auto updates,
             co_await node->blocking(
                 [](const auto& notes, const std::string& note, const support::Bytes& their_vv) {
                   return notes->since(note, their_vv);
                 },
                 notes, note, std::move(their_vv)));
  // Read before the import, so the version sent describes the note without the updates the peer is
  // about to send.
  QIV_CO_TRY(auto ours,
             co_await node->blocking(
                 [](const auto& notes, const std::string& note) { return notes->version(note); },
                 notes, note));
  const json answer = {{"updates", support::base64_encode(updates)}, {"vv", support::base64_encode(ours)}};
  QIV_CO_TRY_VOID(co_await connection.write_all(stream, support::as_bytes(message_line(answer))));

  // The whole stream is bounded, not each line.
  const std::size_t left = kNoteStreamLimit - std::min(kNoteStreamLimit, first_line->size() + 1);
  // The added 1 stands for the line's newline. `std::min` keeps the unsigned subtraction from
  // wrapping: a first line of exactly the limit gives limit + 1, is cut to the limit, and leaves
  // 0.
  QIV_CO_TRY(auto second_line, co_await reader.line(left));
  QIV_CO_TRY(json second, note_message(second_line, "no updates"));
  QIV_CO_TRY(auto theirs, base64_member(second, "updates"));
  auto imported = co_await node->blocking(
      [](const auto& notes, const std::string& note, const support::Bytes& theirs) {
        return notes->import_from_peer(note, theirs, true);
      },
      notes, note, std::move(theirs));
  if (!imported) {
    // The device hears that its updates were refused, and why.
    const std::string why = imported.error().to_string();
    // True only if the error line was written and the stream finished. Unlike the refusals above,
    // the exchange still returns the import's error, so the failure is also logged.
    refused = (co_await refuse(connection, stream, why)).has_value();
    co_return std::unexpected(std::move(imported.error()));
  }
  co_return co_await connection.finish(stream);
}

}  // namespace

Task<support::Status> answer_note_stream(std::shared_ptr<Service> node, Connection connection, std::int64_t stream,
                                         std::string peer, bool own) {
  // Lives in this frame because `exchange` writes it through a reference. If time runs out while a
  // refusal is being sent it is still false, and the stream is reset.
  bool refused = false;
  auto done =
      co_await support::async::timeout(kNoteExchangeWait, exchange(node, connection, stream, peer, own, refused));
  if (!done && !refused) {
    // A stream left half open would keep the connection busy past its
    // idle bound: both halves end here (a refusal already ended this
    // side's, and must reach the device).
    auto reset = co_await connection.reset(stream, 1);
    // The reset ended the sending half and this ends the receiving one. Both results are dropped:
    // the exchange's own error is the one to report.
    auto stopped = co_await connection.stop(stream, 1);
    (void)reset;
    (void)stopped;
  }
  if (!done && done.error().is(support::CommonError::TimedOut))
    co_return support::fail(std::move(done.error()).context("the exchange took too long"));
  co_return done;
}

Task<support::Status> answer_notes(std::shared_ptr<Service> node, Connection connection, std::string peer) {
  // Looked up once, so every stream of this connection is answered on the same footing.
  const bool own = qiv_p2p_base::store::is_own_device(peer);
  support::async::JoinSet<void> running;
  // A free place is awaited before the next accept: with four exchanges running, a fifth stream is
  // not taken up until one of them ends.
  for (;;) {
    while (running.size() >= kExchangesAtOnce) (void)co_await running.join_next();
    auto stream = co_await connection.accept_bi();
    // The device closed the connection (or it broke): no more exchanges.
    if (!stream) break;
    // Each exchange gets a strand of its own, so its steps do not overlap each other while
    // separate exchanges can still run side by side. The lambda has no captures because the
    // closure is gone after this statement; the parameters stay in the coroutine's frame.
    running.spawn(boost::asio::make_strand(node->executor),
                  [](std::shared_ptr<Service> node, Connection connection, std::int64_t stream,
                     std::string peer, bool own) -> Task<void> {
                    auto done = co_await answer_note_stream(node, connection, stream, peer, own);
                    if (!done)
                      support::log::print_err("{} note sync with {}: {}\n", qiv_p2p_base::stamp::stamp(), peer,
                                 done.error().to_string());
                  }(node, connection, *stream, peer, own));
  }
  // Exchanges still running are waited for, each bounded by its own time limit. Their failures
  // were logged in their tasks, so the result below is a success.
  for (;;) {
    auto ended = co_await running.join_next();
    if (!ended) break;
  }
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
