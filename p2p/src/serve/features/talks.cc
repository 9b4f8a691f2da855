/*
 * Merges incoming lines into a talk, starts talks and says lines, and builds the name tables and
 * file references these need. Merging and saying take the one talk lock, then do their file work
 * as a single job on the node's blocking pool, so the talk a writer reads is the one it changes.
 * Starting and saying end alike: once the file is written, share_talk starts the exchanges with
 * the other members and raise_changed is called.
 */
#include "serve/features/talks.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <random>

#include "base/devices.h"
#include "base/json_members.h"
#include "base/people.h"
#include "base/stamp.h"
#include "base/store.h"
#include "base/unique.h"
#include "base/white_space.h"
#include "files/global.h"
#include "serve/features/talk_sync.h"
#include "varrow-blobs/hash.h"

namespace qiv_p2p::serve {

namespace {

namespace fs = std::filesystem;
namespace store = qiv_p2p_base::store;
using nlohmann::json;
using qiv_p2p_talk::Line;
using qiv_p2p_talk::Stored;
using qiv_p2p_talk::StoredTalk;
using qiv_p2p_talk::Talk;

using qiv_p2p_base::stamp::say;

// A talk file that is there but does not read is kept under another name
// before a talk made from its start line takes its place.
support::Status set_aside(std::string_view id, const support::Error& why) {
  // The line form and a file of the earlier form that was not yet turned.
  const fs::path line_form = Talk::path(id);
  // Also reached when the talk has no file here yet: neither path exists then, nothing is moved
  // and the result is still success. symlink_status looks at the link itself, so a dangling link
  // is moved aside too.
  for (const fs::path& file : {line_form, fs::path(line_form).replace_extension(".json")}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    QIV_TRY(fs::path moved, qiv_p2p_base::unique::move_to_free_name(
                                file, file.parent_path(), std::string(id) + ".damaged"));
    say(fmt::format("talk {}: its file didn't read ({}); set aside as {}", qiv_p2p_talk::short_form(id),
                    why.to_string(), moved.filename().string()));
  }
  return {};
}

// Makes the tag of a line said without a cmd from two 32-bit draws, one for each half. A high draw
// of 1 and a low draw of 2 give 0x100000002, which say_file writes as "100000002", without leading
// zeros.
std::uint64_t random_tag() {
  std::random_device device;
  std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  return value;
}

using qiv_p2p_base::json_members::member;

struct Said {
  Line line;
  std::string talk;
};

// Call with the talk lock held, as say_file does: the talk is found and the line added in one job,
// so no other holder's change falls between. `file` is moved from and is spent afterwards.
support::Result<Said> say_in(const std::string& talk_text, const qiv_identity::Secret& key, const std::string& text,
                             const std::string& tag, std::optional<json>& file) {
  Stored found = StoredTalk::find(talk_text);
  if (!found) return support::fail("no such talk");
  QIV_TRY(Line line, found->say_with(key, text, tag, store::now_ms(), std::move(file)));
  return Said{std::move(line), found->id()};
}

support::Status create_talk(const Talk& talk) {
  QIV_TRY_VOID(StoredTalk::create(talk));
  return {};
}

}  // namespace

// The static is built on the first call, and the language makes concurrent first callers wait for
// it, so callers share one mutex.
support::async::Mutex& talks_lock() {
  static support::async::Mutex TALKS;
  return TALKS;
}

// `guard` lives in the coroutine's frame, so the lock stays held until the blocking job has ended.
// The `added` count steers sync_talk: at 0 it does not pass the talk on, which keeps members from
// handing round lines they already hold.
Task<support::Result<Merged>> merge_talk(Service& node, const Line& start, std::vector<Line> lines) {
  auto guard = co_await talks_lock().lock();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  // The talk file is read and written, with its flushes, on the blocking
  // pool: a flush on a busy disk can take seconds, and a runtime worker
  // waiting in it answers nothing meanwhile.
  co_return co_await node.blocking(
      [](const Line& start, std::vector<Line>& lines) -> support::Result<Merged> {
        const std::string id = start.id();
        auto opened = StoredTalk::open(id);
        Stored talk;
        if (opened) {
          talk = std::move(*opened);
        } else {
          // Checked before the old file is touched: when `start` is not a start line, the merge
          // fails here and the file stays where it was. Only then is it set aside, and the new
          // talk created last in the freed place.
          QIV_TRY(Talk fresh, Talk::from_start(start));
          QIV_TRY_VOID(set_aside(id, opened.error()));
          QIV_TRY(talk, StoredTalk::create(fresh));
        }
        QIV_TRY(auto merge, talk->insert(std::move(lines)));
        // A refused line does not fail the merge; the others are kept and only this log tells of
        // it.
        for (const auto& skipped : merge.skipped)
          say(fmt::format("talk {}: a line skipped ({})", qiv_p2p_talk::short_form(id), skipped.to_string()));
        return Merged{std::move(talk), merge.added};
      },
      start, std::move(lines));
}

std::map<std::string, std::string> device_names() {
  std::map<std::string, std::string> names;
  for (const auto& device : store::devices()) names[device.id] = device.name;
  // Written last, so this device's current name replaces an entry listed under the same id.
  // Without a key the device is left out and the rest still returned.
  if (auto key = store::key()) names[key->public_key().to_string()] = store::my_name();
  return names;
}

std::map<std::string, std::string> known_names() {
  std::map<std::string, std::string> names;
  for (const auto& device : qiv_p2p_base::people::all()) names[device.id] = device.name;
  // Own names go in second and overwrite: a device listed both among people and among own devices
  // shows its own-device name.
  for (auto& [id, name] : device_names()) names[id] = std::move(name);
  return names;
}

Task<support::Result<json>> new_talk(std::shared_ptr<Service> node, std::string name, std::vector<std::string> with) {
  const std::string_view trimmed = qiv_p2p_base::trim_white_space(name);
  if (trimmed.empty()) co_return support::fail("give the talk a name");
  if (with.empty()) co_return support::fail("choose who it's with");
  std::vector<std::string> members;
  // Every entry is resolved before anything is written, so one unknown name among several leaves
  // no talk behind.
  for (const auto& entry : with) {
    QIV_CO_TRY(auto found, qiv_p2p_base::people::find_anyone(entry));
    if (!found) co_return support::fail("no device or person " + entry);
    members.push_back(found->id);
  }
  auto names = device_names();
  QIV_CO_TRY(auto key, store::key());
  Talk talk = Talk::start(key, trimmed, members, names, store::now_ms());
  // Must come before share_talk, which opens the talk by its id from the store and returns
  // silently when that fails.
  QIV_CO_TRY_VOID(co_await node->blocking(create_talk, talk));
  share_talk(node, talk.id);
  node->raise_changed();
  co_return json{{"ev", "done"}, {"talk", talk.id}, {"name", talk.name()}, {"members", talk.members()}};
}

// Builds a new object rather than passing the caller's on, so other fields are dropped and the
// hash is written in the one form to_hex gives, however it was spelled.
support::Result<json> file_object(const json& file) {
  const json* hash = member(file, "hash");
  const std::string text = hash && hash->is_string() ? hash->get<std::string>() : "";
  auto parsed = varrow_blobs::Hash::from_str(text);
  if (!file.is_object() || !parsed) return support::fail("the file's hash isn't one");
  const json* name = member(file, "name");
  const json* size = member(file, "size");
  const json* files = member(file, "files");
  // Only an unsigned JSON integer is taken; -1, 2.5 or "7" gives the fallback, so a bad size
  // becomes 0 and a bad file count 1 instead of an error.
  auto count = [](const json* value, std::uint64_t fallback) {
    return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : fallback;
  };
  return json{{"hash", parsed->to_hex()},
              {"name", name && name->is_string() ? name->get<std::string>() : "file"},
              {"size", count(size, 0)},
              {"files", count(files, 1)}};
}

Task<support::Result<json>> say_file(std::shared_ptr<Service> node, std::string talk_text,
                                     std::string text, std::optional<std::string> cmd,
                                     std::optional<json> file) {
  // Blank text is refused only when no file comes with it; a file may be shared without words.
  if (!file && qiv_p2p_base::trim_white_space(text).empty()) co_return support::fail("nothing to say");
  std::optional<json> body_file;
  // Done before the lock is taken, so other writers do not wait while the file store is asked. A
  // file that is only partly here is refused.
  if (file) {
    QIV_CO_TRY(json object, file_object(*file));
    auto files = qiv_p2p_files::FILES.get();
    if (!files) co_return support::fail("no file store");
    auto hash = varrow_blobs::Hash::from_str(object["hash"].get<std::string>());
    bool complete = co_await files->has(*hash);
    if (!complete) co_return support::fail("that file isn't on this computer");
    body_file = std::move(object);
  }

  Line line;
  std::string id;
  {
    auto guard = co_await talks_lock().lock();
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    const std::string tag = cmd ? *cmd : fmt::format("{:x}", random_tag());
    QIV_CO_TRY(auto key, store::key());
    // Finding the talk may read its file, and the line is flushed before
    // it counts as said: both on the blocking pool.
    QIV_CO_TRY(auto said, co_await node->blocking(say_in, talk_text, key, text, tag, std::move(body_file)));
    line = std::move(said.line);
    id = std::move(said.talk);
  }
  // The lock was released at the end of the block above; the exchanges started here merge under
  // that same lock.
  share_talk(node, id);
  node->raise_changed();
  // Taken from the line as it was said, not from the argument; null when its body has no cmd.
  const json* said_cmd = member(line.body, "cmd");
  co_return json{{"ev", "done"}, {"talk", id}, {"seq", line.seq},
                 {"cmd", said_cmd ? *said_cmd : json(nullptr)}};
}

}  // namespace qiv_p2p::serve
