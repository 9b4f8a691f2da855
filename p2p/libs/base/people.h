// What this device knows and allows of other people, in four files of the
// data folder: their devices ("people.json", Device records), the apps each
// may use with this device ("allowed.json"), asks held until the user allows
// or denies an app ("asks.json"), and whom each note is shared with
// ("note-with.json"). Also the person invite line, "qivcircle1" and the
// base32 of a signed Circle invite, and the app word of a talk.
//
// A person is named by their device's id, compared byte for byte. Files are
// indented JSON kept as record_file.h keeps them (durable, with a last-good
// copy; one that doesn't read is never written over: a change to it fails
// naming it). One process-wide lock serialises this module's
// read-modify-write cycles; readers take no lock. No cache: every call reads
// the files afresh. Safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/circle.h"
#include "base/devices.h"
#include "support/error.h"

namespace qiv_p2p_base::people {

using Device = store::Device;
using Grants = std::map<std::string, std::vector<std::string>>;

// Whole-file access: exactly one JSON value of the type (from the good copy
// when the file doesn't read), or its empty value.
std::vector<nlohmann::json> read_list(std::string_view name);
Grants read_grants(std::string_view name);
// Indented JSON, with its good copy; no lock (callers hold it).
support::Status write(std::string_view name, const nlohmann::json& value);

// At the node's start, before any of them is read: record_file::mend for
// each of the four files; the lines that tell what was done.
std::vector<std::string> mend_at_start();

std::vector<Device> all();
// The person's device `text` names (store::pick), for a non-empty text;
// none when it names none, or names an own device or this one. A name
// that a person's device shares with another person's, an own device or
// this device names none of them: the pick's error.
support::Result<std::optional<Device>> find(std::string_view text);
// The same among own devices and people's devices alike.
support::Result<std::optional<Device>> find_anyone(std::string_view text);
// An own device (store::devices) first, else a person's device.
std::optional<Device> by_id(std::string_view id);
bool is_person(std::string_view id);
// Adds or replaces a person's device at the end; an own device's id is
// never kept here (success, nothing written).
support::Status keep(const Device& device);

support::Status allow(std::string_view person, std::string_view app);
bool allowed(std::string_view person, std::string_view app);

// The most asks held at once from one person, and from everyone: each ask
// is a record someone else made us keep, so their number has a bound.
inline constexpr std::size_t kAsksPerPerson = 64;
inline constexpr std::size_t kAsksInAll = 1024;
// The most bytes one ask takes (its start, what it names and the rest as
// JSON), and all held asks together.
inline constexpr std::size_t kAskBytes = 64 * 1024;
inline constexpr std::size_t kAsksBytes = 16 * 1024 * 1024;

// True when a new ask was stored; false when one with the same from, kind
// and id is held already (nothing written). Errors: "{short id} has {n}
// asks waiting already: allow or deny them first", "{n} asks are waiting
// already: allow or deny some first", "an ask of {n} bytes is more than
// the {limit} one may take", "the asks waiting hold {n} bytes already:
// allow or deny some first", the file's.
support::Result<bool> hold(std::string_view from, std::string_view app, std::string_view kind, std::string_view id,
                           std::string_view what, std::optional<nlohmann::json> start);
// Removes and gives every held ask of that person in that app.
support::Result<std::vector<nlohmann::json>> take_asks(std::string_view person, std::string_view app);
// Every held ask of that person in that app, left in the file.
std::vector<nlohmann::json> asks_of(std::string_view person, std::string_view app);
// Removes the held asks equal to `served` (once they were dealt with).
support::Status drop_asks(const std::vector<nlohmann::json>& served);

support::Status share_note(std::string_view note, std::string_view person);
std::vector<std::string> note_with(std::string_view note);

// The word before the first ": " when it is non-empty and has no white
// space; else "chat".
std::string app_of_talk(std::string_view name);

std::string invite_line(const circle::Invite& invite);
// Errors: "not a Brannoc person invite (it starts qivcircle1)"; the base32
// decoder's "<kind> at <position>"; the JSON reader's text.
support::Result<circle::Invite> parse_invite(std::string_view text);

}  // namespace qiv_p2p_base::people
