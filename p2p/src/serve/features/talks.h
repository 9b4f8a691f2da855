// Changing talks on this device: merging lines that came from elsewhere,
// starting a talk and saying a line (with or without a shared file). Every
// load-change-save of a talk file in the node runs under the one talk lock,
// so no two writers lose each other's lines; the lock is never held across
// a network wait.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/service.h"
#include "support/async/mutex.h"
#include "talk/line.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"

namespace qiv_p2p::serve {

// The node's one talk lock (it carries no data).
support::async::Mutex& talks_lock();

struct Merged {
  qiv_p2p_talk::Stored talk;  // as saved
  std::size_t added = 0;      // lines that were new here
};

// Loads the talk of `start` (or makes it from `start`), inserts `lines` in
// order and saves it, under the talk lock. A refused line is skipped with a
// log line. A talk file that no longer reads is moved aside first (with a
// log line), so the talk made in its place never overwrites it. Errors:
// `start` is not a start line, moving a damaged file aside, the save.
// The file's reads and writes run on `node`'s blocking pool.
Task<support::Result<Merged>> merge_talk(Service& node, const qiv_p2p_talk::Line& start,
                                         std::vector<qiv_p2p_talk::Line> lines);


// Starts a talk named `name` (trimmed) with the devices `with` names (own
// devices, then people's) and passes it on. {"ev":"done","members","name",
// "talk"}. Errors: "give the talk a name", "choose who it's with", "no
// device or person {}", the key's, the save's. The talk file is written on
// `node`'s blocking pool.
Task<support::Result<nlohmann::json>> new_talk(std::shared_ptr<Service> node, std::string name,
                                               std::vector<std::string> with);

// Says `text` (and the file, when given) in the talk `talk` names (an id
// prefix or a name) and passes it on. {"cmd","ev":"done","seq","talk"}.
// Errors: "nothing to say", "the file's hash isn't one", "no file store",
// "that file isn't on this computer", "no such talk", "this device isn't in
// this talk", the key's, the save's.
Task<support::Result<nlohmann::json>> say_file(std::shared_ptr<Service> node, std::string talk,
                                               std::string text, std::optional<std::string> cmd,
                                               std::optional<nlohmann::json> file);

// The own devices' names, then this device's own, by device id: what a
// talk's start line records.
std::map<std::string, std::string> device_names();
// Every name this node knows a device by, for showing a talk: the people's
// devices as `people` names them, own devices (and this one) over them.
std::map<std::string, std::string> known_names();

// The line body's file object made from a caller's reference: the hash as
// 64 lower-case hex, the name ("file"), size (0) and file count (1).
// Error: "the file's hash isn't one".
support::Result<nlohmann::json> file_object(const nlohmann::json& file);

}  // namespace qiv_p2p::serve
