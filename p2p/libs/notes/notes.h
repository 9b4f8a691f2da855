// Notes: plain texts a person keeps on all of their devices, each one
// collaborative document of the engine with a fixed layout: the root map
// "meta" (key "name": the title), the root text "text" (the body) and the
// root list "versions" (one map per saved version, oldest first).
//
// Every note lives as one snapshot file "{id}.vesk" in its folder (the
// folder "notes" of the data folder for the node's one `Notes`), written
// whole and durably after every change that is saved: a crash leaves the
// old note or the new one, never a torn file. Between operations a note is
// held as its file's bytes and their version vector; an operation makes the
// document from them (the file is read the first time) and lets it go when
// it ends, so a note costs its file's size while no operation runs.
//
// Besides the texts: the byte forms devices exchange (the version vector,
// the updates since one, a whole snapshot), imports of such bytes, the
// saved versions of a note, and the bookkeeping that makes an automatic
// version once local typing paused for 20 s.
//
// Two channels tell the rest of the node: `changes` (a broadcast, one id per
// saved change) and the sync queue handed out by `open` (ids of notes other
// devices should hear about). A send with nobody listening is dropped.
//
// Thread-safety: every operation is a plain blocking call, safe from any
// thread. The note operations that change or read documents are
// serialised by one write lock; `ids`, `due` and `next_due` take none.
// Lock order: write lock, docs lock, the engine's own locks; write lock,
// due lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/broadcast.h"
#include "support/async/channel.h"
#include "support/error.h"
#include "support/heap.h"
#include "versions/versions.h"
#include "vesk-internal/doc/doc.h"

namespace qiv_p2p_notes {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using vesk_internal::VeskDoc;

// Local typing must pause this long before a note's automatic version.
inline constexpr std::chrono::seconds kQuietBeforeVersion{20};
// Titles and version names keep at most this many characters.
inline constexpr std::size_t kNameChars = 120;
inline constexpr std::size_t kPreviewChars = 80;

// 32 hexadecimal digits, either case.
bool is_note_id(std::string_view id);

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

class Notes {
 public:
  using Now = std::function<Clock::time_point()>;

  // Notes kept in `folder`, telling `sync` of the notes other devices should
  // hear about. `now` is the monotonic clock of the automatic versions.
  Notes(std::filesystem::path folder, support::async::Sender<std::string> sync,
        Now now = [] { return Clock::now(); });
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // One id per saved change; subscribe to listen.
  const support::async::Broadcast<std::string>& changes() const { return changes_; }

  // The ids of the note files in the folder, sorted; an unreadable folder
  // gives none.
  std::vector<std::string> ids() const;

  // The note's document, made from its file's bytes once per operation.
  // Its callers hold the write lock. Errors: "not a note id", "no such
  // note" (missing without `create`), "can't read the note {id}" (a file
  // there that does not read), "note {id}: {engine error}".
  support::Result<VeskDoc> doc(std::string_view id, bool create);
  // Writes the whole document to its file, durably, once its snapshot was
  // loaded again; the document loaded again is then the one `doc` gives
  // until the operation ends. The document given is let go before that
  // load (a copy the caller holds stays usable, but later changes through
  // it are not the note's). Its callers hold the write lock.
  // Errors: the export's,
  // "the note doesn't load again" (caused by the load's error), "the note
  // doesn't load again as it was", the file system's.
  support::Status save(std::string_view id, VeskDoc doc);

  // A new note with the title (trimmed, at most 120 characters); its id.
  support::Result<std::string> create(std::string_view title);
  // The note made (empty) for an id from outside, or its file written again.
  support::Status create_empty(std::string_view id);
  // [{"chars","name","note","preview"}] of every note that loads.
  nlohmann::json list();

  support::Result<Bytes> snapshot(std::string_view id);
  // The op log's version vector in its byte form.
  support::Result<Bytes> version(std::string_view id);
  // The updates since a version vector (empty bytes: since nothing).
  // Errors also: "Decode error: Version vector error. Please provide correct
  // version."
  support::Result<Bytes> since(std::string_view id, std::span<const std::uint8_t> vv);
  // Takes updates or a snapshot in; whether the note changed. `tell`: a
  // local change (the note goes to other devices and falls due for an
  // automatic version). An import whose result is not saved is refused as
  // a whole: the note stays as its file holds it, and so is one that
  // leaves changes waiting for others never sent. Errors: "not a note's
  // update: {engine error}", "not a note's update: it waits for changes
  // that were never sent", "saving the note" (caused by the save's error),
  // the load's.
  support::Result<bool> import(std::string_view id, std::span<const std::uint8_t> bytes, bool tell,
                               bool create);
  // What another device sends in a note exchange: updates only (as `since`
  // writes them), taken as `import` takes them. A snapshot in any mode is
  // refused ("not a note's update: a peer sends updates, not a snapshot"):
  // a note that begins as a shallow or state-only snapshot has no version
  // that can be read.
  support::Result<bool> import_from_peer(std::string_view id, std::span<const std::uint8_t> bytes,
                                         bool create);
  // Saves a change made here through the document and tells both channels.
  // Its callers hold the write lock.
  support::Status changed_here(std::string_view id, VeskDoc& doc);

  // --- saved versions ---

  // The version records, oldest first.
  support::Result<nlohmann::json> versions(std::string_view id);
  // The new version's record; none when the text equals the last version's.
  support::Result<std::optional<nlohmann::json>> save_version(std::string_view id,
                                                              std::string_view who,
                                                              std::string_view what);
  // Errors also: "no such version".
  support::Status name_version(std::string_view id, std::string_view version,
                               std::string_view name);
  // Errors also: "no such version", "a version without its place", the
  // engine's "Decode Frontiers error".
  support::Result<std::string> text_at(std::string_view id, std::string_view version);
  // The line differences from `from` (else the version before `to`, else the
  // empty text) to `to`.
  support::Result<std::vector<qiv_versions::Line>> lines(std::string_view id,
                                                         std::optional<std::string_view> from,
                                                         std::string_view to);
  // The text of that version made the note's text again, with a version
  // saved before and after; {"same": true} when nothing changed.
  support::Result<nlohmann::json> go_back(std::string_view id, std::string_view version,
                                          std::string_view who,
                                          std::optional<std::string_view> label);

  // The notes whose last local change lies at least 20 s back, taken out
  // of the waiting list.
  std::vector<std::string> due();
  // When the next note falls due; none while none waits.
  std::optional<Clock::time_point> next_due();

  // The waiter woken on each local change (the keeping loop). A wake-up
  // given while none is registered is kept and given at registration.
  void on_typed(std::function<void()> wake);

 private:
  support::Result<std::optional<nlohmann::json>> save_version_in(std::string_view id,
                                                                 std::string_view who,
                                                                 std::string_view what);
  // An operation's hold on the write lock, its work done in the notes'
  // heap of their own (see support/heap.h): a note's save and load
  // allocate and free in proportion to its history. When it ends the
  // documents the operation made are let go, before the lock is: a
  // document kept from one operation to the next held its parsed history,
  // about sixteen times its file's size, and was made anew at every save.
  class Operation {
   public:
    explicit Operation(Notes& notes);
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() { notes_.let_go(); }

   private:
    Notes& notes_;
    std::lock_guard<std::mutex> held_;
    support::InHeap in_heap_;
  };
  void let_go();
  // The file's bytes, while the note is as they hold it; none otherwise.
  std::optional<Bytes> saved_bytes(const std::string& key);
  void typed();
  // Drops what is kept of the note: the next use reads its file.
  void forget(std::string_view id);

  const std::filesystem::path folder_;
  support::async::Sender<std::string> sync_;
  const Now now_;
  support::async::Broadcast<std::string> changes_{256};

  std::mutex write_lock_;
  // A note's file's bytes and their version, and its document while an
  // operation runs. A page opens a note by its whole snapshot, which the
  // file's bytes are while the document is at their version: exporting it
  // again for every opening costs several times the note's size in blocks
  // that are freed at once.
  struct Kept {
    std::optional<VeskDoc> doc;  // only while an operation runs
    Bytes saved;                 // none for a note not yet saved
    vesk_internal::VersionVector saved_at;
  };
  std::mutex docs_lock_;
  std::map<std::string, Kept> docs_;  // guarded by docs_lock_; keyed by the id in lower case
  std::mutex due_lock_;
  std::map<std::string, Clock::time_point> due_;  // guarded by due_lock_
  std::mutex typed_lock_;
  std::function<void()> wake_;  // guarded by typed_lock_
  bool woken_ = false;          // a wake-up kept for the next waiter; guarded
};

// NOTES: the process's notes, set once by `open`; null until then (and for
// good in a process that never opens them).
std::shared_ptr<Notes> notes();

// Opens the notes of the data folder (its folder "notes" made when missing)
// as NOTES and gives the receiving end of their sync queue. A second call
// leaves NOTES as it is and gives a queue that has ended.
support::async::Receiver<std::string> open();

}  // namespace qiv_p2p_notes
