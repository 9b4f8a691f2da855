/*
 * Brings notes into step with other devices by a three-message exchange on a connection shared per
 * device. Changed note ids come in through note_pushes, and note_catch_up walks the notes for one
 * device; both go through sync_note_soon, which starts a task for a note and device when the
 * shared run table asks for one. That task calls run_once, which checks access, finds or dials the
 * connection and runs exchange. open_notes has to come first, as it yields the receiver that
 * start_note_sync consumes.
 */
#include "serve/features/note_sync.h"

#include <fmt/format.h>
#include <functional>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <vector>

#include "base/devices.h"
#include "base/people.h"
#include "base/stamp.h"
#include "identity/json_strict.h"
#include "serve/answer/stream_reader.h"
#include "serve/features/folder_sync.h"
#include "serve/features/kept_connections.h"
#include "serve/features/talk_sync.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/timeout.h"
#include "support/base64.h"
#include "support/log.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using qiv_p2p_notes::Notes;
using varrow::endpoint::Connection;
using namespace std::chrono_literals;

constexpr auto kDial = 10s;
// The second try is for a connection that turns out broken when used, as a kept one may.
constexpr int kTries = 2;
// Bursts of changes this close together go out as one pass.
constexpr auto kGather = 15ms;

// A function static lives until the process ends, which the watch tasks need: they hold a bare
// pointer to this object.
KeptConnections& conns() {
  static KeptConnections CONNS;
  return CONNS;
}

// Short form of an id for the log; a text under 8 characters comes back whole.
std::string head(std::string_view text) {
  return std::string(text.substr(0, 8));
}

bool shared_with(std::string_view note, std::string_view device) {
  auto with = qiv_p2p_base::people::note_with(note);
  return std::find(with.begin(), with.end(), device) != with.end();
}

// Message 1 to message 3 on a new stream of the connection.
Task<support::Status> exchange(std::shared_ptr<Service> node, std::shared_ptr<Notes> notes, Connection connection,
                               std::string note, std::string name, std::string device) {
  // The parameters are taken by value, so they stay alive in the coroutine across its waits. Work
  // on the notes themselves goes through node->blocking.
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  QIV_CO_TRY(auto vv,
             co_await node->blocking([](const std::shared_ptr<Notes>& notes,
                                        const std::string& note) { return notes->version(note); },
                                     notes, note));
  const json first = {{"name", name}, {"note", note}, {"vv", support::base64_encode(vv)}};
  QIV_CO_TRY_VOID(co_await connection.write_all(*stream, support::as_bytes(message_line(first))));

  StreamReader reader(connection, *stream);
  QIV_CO_TRY(auto reply_line, co_await reader.line(kNoteStreamLimit));
  QIV_CO_TRY(json reply, note_message(reply_line, "no reply"));
  // A refusal is recognised before the other members are read; its text becomes this side's error.
  if (auto error = reply.find("error"); error != reply.end() && error->is_string())
    co_return support::fail(error->get<std::string>());
  // A reply without "vv" or "updates" counts as having sent empty bytes, and the exchange goes on.
  QIV_CO_TRY(auto their_vv, base64_member(reply, "vv"));
  QIV_CO_TRY(auto updates, base64_member(reply, "updates"));
  // Their updates go in before message 3 is made, so a refused import ends the exchange without
  // sending them ours.
  auto imported = co_await node->blocking(
      [](const std::shared_ptr<Notes>& notes, const std::string& note, const support::Bytes& updates) {
        return notes->import_from_peer(note, updates, false);
      },
      notes, note, std::move(updates));
  if (!imported) {
    // Message 3 has no place for a reason: the connection's close code
    // tells the device its updates were refused.
    support::log::print_err("{} note sync: the updates of {} for note {} were refused: {}\n",
               qiv_p2p_base::stamp::stamp(), device, note, imported.error().to_string());
    // This closes the whole connection, not just this stream: exchanges of other notes on it end
    // too, and the watch in KeptConnections takes it out.
    connection.close(kNoteUpdatesRefused, "note updates refused");
    co_return std::unexpected(std::move(imported.error()));
  }
  // Measured against the "vv" they sent, so message 3 carries what they lack, not the whole note.
  QIV_CO_TRY(auto theirs_lack,
             co_await node->blocking(
                 [](const std::shared_ptr<Notes>& notes, const std::string& note,
                    const support::Bytes& their_vv) { return notes->since(note, their_vv); },
                 notes, note, std::move(their_vv)));
  const json third = {{"updates", support::base64_encode(theirs_lack)}};
  QIV_CO_TRY_VOID(co_await connection.write_all(*stream, support::as_bytes(message_line(third))));
  co_return co_await connection.finish(*stream);
}

// `note` and `device` are references, so the caller must keep them alive until this finishes; runs
// does so by holding both in its own coroutine.
Task<support::Status> run_once(std::shared_ptr<Service> node, const std::string& note, const std::string& device) {
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return support::fail("notes aren't open");
  const bool own = qiv_p2p_base::store::is_own_device(device);
  // Checked on each run, not when the sync was asked for, so a note no longer shared by then isn't
  // sent.
  if (!own && !shared_with(note, device)) co_return support::fail("not shared with them");
  auto record = qiv_p2p_base::people::by_id(device);
  if (!record) co_return support::fail("not a device this one knows");
  // Stays empty for an own device; another person's device is told the note's name in message 1.
  std::string name;
  if (!own) {
    const json list = co_await node->blocking(
        [](const std::shared_ptr<Notes>& notes) { return notes->list(); }, notes);
    for (const auto& entry : list) {
      if (entry.value("note", "") == note && entry["name"].is_string()) name = entry["name"];
    }
  }
  // With a kept connection that has broken, attempt 1 fails, drops it and loops; attempt 2 finds
  // none and dials anew. If that one breaks as well, the device "didn't answer". A failed dial
  // returns at once, without a second try.
  for (int attempt = 1;; ++attempt) {
    std::optional<Connection> connection = conns().get(device);
    if (!connection) {
      auto dialed = co_await support::async::timeout(kDial, dial(node->endpoint, *record, alpn::kNote));
      if (!dialed) {
        if (dialed.error().is(support::CommonError::TimedOut)) co_return support::fail("no answer");
        co_return std::unexpected(std::move(dialed.error()));
      }
      // Kept before the exchange starts, so runs for other notes can share it meanwhile. It must
      // also come before the move below, which empties `dialed`.
      conns().keep(node, device, *dialed);
      connection = std::move(*dialed);
    }
    auto exchanged = co_await support::async::timeout(kNoteExchangeWait, exchange(node, notes, *connection, note, name, device));
    if (exchanged) co_return exchanged;
    if (exchanged.error().is(support::CommonError::TimedOut))
      co_return support::fail(std::move(exchanged.error()).context("the exchange took too long"));
    // Errors that don't mean a broken connection, such as a refusal in the reply, return here: a
    // new connection wouldn't change them, and the kept one stays in use.
    if (!broken_connection(exchanged.error())) co_return exchanged;
    conns().drop(device);
    if (attempt == kTries) co_return support::fail(record->name + " didn't answer");
  }
}

Task<void> runs(std::shared_ptr<Service> node, std::string note, std::string device) {
  const SoonKey key{note, device};
  for (;;) {
    auto outcome = co_await run_once(node, note, device);
    if (!outcome)
      support::log::print_err("{} note {}: {} not reached ({})\n", qiv_p2p_base::stamp::stamp(), head(note), head(device),
                 outcome.error().to_string());
    // The result goes back to the run table, which decides whether this same task makes another
    // pass; false ends it.
    if (!soon_ran(note_runs(), key, outcome.has_value())) co_return;
  }
}

// Raises the change signal for every note that is new here.
Task<void> note_list(std::shared_ptr<Service> node, support::async::BroadcastReceiver<std::string> changes,
                     std::set<std::string> seen) {
  for (;;) {
    auto next = co_await changes.recv();
    if (!next) co_return;
    if (const auto* id = std::get_if<std::string>(&*next)) {
      // insert reports true just the first time an id is seen, so edits to a known note raise
      // nothing.
      if (seen.insert(*id).second) node->raise_changed();
    } else {
      node->raise_changed();  // fell behind: something may be new
    }
  }
}

Task<void> note_pushes(std::shared_ptr<Service> node, support::async::Receiver<std::string> changed) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto first = co_await changed.recv();
    if (!first) co_return;
    std::vector<std::string> pending{std::move(*first)};
    boost::asio::steady_timer gather(executor, kGather);
    co_await gather.async_wait(boost::asio::use_awaitable);
    // The wait comes first, then whatever has queued up is drained without waiting. Changes to A,
    // B and A again within the 15 ms become the list A, B, and A is synced once.
    while (auto more = changed.try_recv()) {
      if (std::find(pending.begin(), pending.end(), *more) == pending.end()) pending.push_back(std::move(*more));
    }
    // The ids are copied so that the paths lock is released before the syncs are started. Devices
    // without an entry in `paths` aren't pushed to here.
    std::vector<std::string> reached;
    {
      auto guard = co_await node->paths_lock.lock();
      if (guard) {
        for (const auto& [id, _] : node->paths) reached.push_back(id);
      }
    }
    for (const auto& note : pending) {
      auto with = qiv_p2p_base::people::note_with(note);
      for (const auto& device : reached) {
        const bool listed = std::find(with.begin(), with.end(), device) != with.end();
        // The outcome is dropped: this loop goes back to the next changes without waiting for the
        // syncs, and failures are logged by runs.
        if (listed || qiv_p2p_base::store::is_own_device(device)) (void)sync_note_soon(node, note, device);
      }
    }
  }
}

}  // namespace

// A member that is absent or not a string gives empty bytes; only a string that doesn't decode is
// an error, and it names the key.
support::Result<support::Bytes> base64_member(const json& message, std::string_view key) {
  auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return support::Bytes();
  auto decoded = support::base64_decode(found->get_ref<const std::string&>());
  if (!decoded) return support::fail(fmt::format("{} is not Base64 ({})", key, decoded.error().to_string()));
  return std::move(*decoded);
}

// `missing` is the error text for a stream that ended without a line. Parsing with exceptions off
// turns bad JSON into a discarded value; arrays and plain values are refused too, so callers can
// look up members. Nesting is checked before the message is handed on.
support::Result<json> note_message(const std::optional<std::string>& line, std::string_view missing) {
  if (!line) return support::fail(std::string(missing));
  json message = json::parse(*line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return support::fail("a message that isn't a JSON object");
  QIV_TRY_VOID(qiv_identity::within_depth(message));
  return message;
}

support::async::OneshotReceiver<bool> sync_note_soon(std::shared_ptr<Service> node, std::string note,
                                                     std::string device) {
  // The key is built from both strings before the next line moves them away. When `start` is false
  // no task is spawned, and the caller still gets a receiver for the outcome.
  auto asked = soon(note_runs(), SoonKey{note, device});
  if (asked.start) node->spawn("a note sync", runs(node, std::move(note), std::move(device)));
  return std::move(asked.outcome);
}

Task<void> note_catch_up(std::shared_ptr<Service> node, std::string id, bool own, CatchUpPass& pass) {
  auto notes = qiv_p2p_notes::notes();
  if (!notes) co_return;
  for (const auto& note : notes->ids()) {
    // The receivers are collected in `pass`, so its holder can wait for the syncs; this function
    // doesn't. For an own device the sharing list isn't consulted.
    if (own || shared_with(note, id)) pass.waiters.push_back(sync_note_soon(node, note, id));
  }
}

std::optional<support::async::Receiver<std::string>> open_notes(const std::shared_ptr<Service>& node) {
  // Opening comes before asking for the notes, since without open notes there is nothing to sync
  // and the caller gets nullopt.
  auto changed = qiv_p2p_notes::open();
  auto notes = qiv_p2p_notes::notes();
  if (!notes) return std::nullopt;
  // The ids already here seed the list's `seen` set, so the first change to an old note isn't
  // taken for a new note.
  auto ids = notes->ids();
  node->spawn("the note list", note_list(node, notes->changes().subscribe(), std::set<std::string>(ids.begin(), ids.end())));
  return changed;
}

// Takes the receiver over, so the pushing task is its one reader; call it with what open_notes
// returned.
void start_note_sync(const std::shared_ptr<Service>& node, support::async::Receiver<std::string> changed) {
  node->spawn("the note sync", note_pushes(node, std::move(changed)));
}

}  // namespace qiv_p2p::serve
