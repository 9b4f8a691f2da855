// Note sync: bringing one note into step with one device over
// "brannoc/note/1" (the answering side is answer/notes.h), and the node's
// wiring of the notes: opening them, the note-list watcher that rings the
// change signal for every new note, the task that passes every note changed
// here to the devices reached now, and the catch-up's note step.
//
// Wire: JSON objects, one a line (keys in ascending order), on one
// bidirectional stream per note; version vectors and updates in Base64:
//   1 -> {"name":..., "note":id, "vv":...}   ("name" empty for own devices)
//   2 <- {"error":text}  or  {"updates":..., "vv":...}
//   3 -> {"updates":...}                     (after the second form only)
//   4 <- {"error":text}                      (only when 3 was refused)
// A dialer that refuses 2 closes the connection with kNoteUpdatesRefused.
// Each side reads at most kNoteStreamLimit bytes of one stream, and each
// exchange ends within kNoteExchangeWait.
//
// Runs for one (note, device) coalesce: one at a time, every request made
// during a run covered by exactly one more. All note syncs with one device
// share its kept connection.
//
// Thread-safety: sync_note_soon may be called from any thread; the notes'
// own operations run on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "notes/notes.h"
#include "serve/service.h"
#include "serve/tasks/catch_up.h"
#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {

inline constexpr std::size_t kNoteStreamLimit = 64u << 20;
inline constexpr std::chrono::seconds kNoteExchangeWait{120};
// The close code of a connection whose note updates (message 2) the
// dialer refused.
inline constexpr std::uint64_t kNoteUpdatesRefused = 2;

// Starts or joins a run for (note, device) and returns at once; the
// receiver yields whether the run that covers this request succeeded.
// Failures are logged: "notes aren't open", "not shared with them", "not a
// device this one knows", "no answer", "no reply", the answerer's refusal
// text, "{name} didn't answer", "the exchange took too long", a message or
// import that does not read.
support::async::OneshotReceiver<bool> sync_note_soon(std::shared_ptr<Service> node, std::string note,
                                                     std::string device);

// The catch-up's step: a sync of every note this device may have (all of
// them for an own device, else those shared with it).
Task<void> note_catch_up(std::shared_ptr<Service> node, std::string id, bool own, CatchUpPass& pass);

// Opens the notes and starts the note-list watcher; the queue of notes
// changed here, for start_note_sync. None when the notes did not open.
std::optional<support::async::Receiver<std::string>> open_notes(const std::shared_ptr<Service>& node);
// Starts the task that passes every note changed here to the devices
// reached now that may have it.
void start_note_sync(const std::shared_ptr<Service>& node, support::async::Receiver<std::string> changed);

// A Base64 member of a message; a missing or non-text member is no bytes.
// Errors: the strict decoder's.
support::Result<support::Bytes> base64_member(const nlohmann::json& message, std::string_view key);
// The message when the line reads as a JSON object. Errors: `missing` for
// no line, the reader's.
support::Result<nlohmann::json> note_message(const std::optional<std::string>& line, std::string_view missing);

}  // namespace qiv_p2p::serve
