// The Circle log: every signed entry of one Circle that this device knows,
// kept as one unbroken signed chain per author, stored one canonical entry a
// line in "circle.log", and replayed in time order into the Circle's members.
//
// Entries come in through `insert` (the file, another device's copy) with
// the start entry first and each author's entries in order; `append` and
// `add` write this device's own. Membership is recomputed from all entries
// on every `state`; a removal reaches back, so the replay runs until the
// removals it finds stop changing (at most 17 passes).
//
// A Log has no lock: its owner serialises every use, and two saves to one
// path must not run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/circle.h"
#include "identity/key.h"
#include "support/error.h"

namespace qiv_p2p_base::circle {

// Device -> the removed device's last `seq` that still counts.
using RemovalPoints = std::map<std::string, std::uint64_t>;

class Log {
 public:
  // An empty Log: no Circle yet, the start for taking in another's entries.
  Log() = default;

  // A new Circle whose only entry is this device's start (not saved).
  static Log start(const qiv_identity::Secret& secret, std::string_view name, std::string_view member,
                   std::string_view kind, std::uint64_t now);
  // Errors: "no log at {path}" over the system's (or the UTF-8) error; the
  // first line's reading or insert error unchanged; "{path} has no start".
  static support::Result<Log> load(const std::filesystem::path& path);
  // The same from the file's bytes. Errors: "stream did not contain valid
  // UTF-8", a line's reading or insert error, "it has no start".
  static support::Result<Log> parse(std::string_view text);
  // Writes as record_file::write does: durably, then its last-good copy.
  support::Status save(const std::filesystem::path& path) const;

  // The device's next entry, not stored.
  Entry make(const qiv_identity::Secret& secret, std::string_view kind, nlohmann::json body,
             std::uint64_t now) const;
  // Makes, stores and returns the next entry; when the replay would not
  // count it, takes it back and fails with the replay's reason.
  support::Result<Entry> append(const qiv_identity::Secret& secret, std::string_view kind, nlohmann::json body,
                                std::uint64_t now);
  // True when stored, false when exactly this entry was there already.
  // Errors: "unknown log version {}", the signature check's texts, "this
  // entry is for another Circle", "another Circle's start", "a fork: {} has
  // two entries at {}", "missing entries before {} {}", "{} {} doesn't
  // follow its previous entry", "{} {} goes back in time", and "not a device
  // key: {} is not lower-case hex" for an author written in another form.
  support::Result<bool> insert(Entry entry);

  // One replay pass under the given removal points: the State and the
  // removal points it found.
  std::pair<State, RemovalPoints> walk(const RemovalPoints& given) const;
  State state() const;
  bool is_member(std::string_view device) const;

  // A new signed invite of this Circle, made by a member. Error: "only a
  // member can invite".
  support::Result<Invite> invite(const qiv_identity::Secret& secret, std::string_view name, std::uint64_t until,
                                 std::string_view reach) const;
  // Appends the "add" entry for a device that accepted this device's invite.
  // Errors: the invite's check; "only the inviter can add for this invite";
  // "the device's accept doesn't match" (cause: the check's text); and the
  // replay's reasons ("already a member", "that device was removed; it needs
  // a new key", "that invite was already used"). The Log is unchanged on error.
  support::Result<Entry> add(const qiv_identity::Secret& secret, const Invite& invite, const Accept& accept,
                             std::uint64_t now);

  // Empty until the start entry is in.
  const std::string& circle_id() const { return circle_id_; }
  // Every entry in file order: the start entry, then by time and running number.
  std::vector<Entry> entries() const;

 private:
  // An entry with what the replay reads of it, worked out once when it is
  // stored: its id and, for "add" and "remove", the body's members and the
  // verdict of the accept's signature.
  struct Stored {
    Entry entry;
    std::string id;
    std::string device, name, kind, invite;  // "add" and "remove" bodies
    bool accept_ok = false;                   // "add": the accept's signature holds
    bool device_ok = false;                   // "add": the device is named in lower-case hex
    std::uint64_t upto = 0;                   // "remove"
    std::string why;                          // "remove"
  };
  static Stored prepare(Entry entry);
  // Every line of the text inserted, with or without a start.
  static support::Result<Log> lines_of(std::string_view text);
  std::vector<const Stored*> file_order() const;

  std::string circle_id_;
  std::map<std::string, std::uint64_t> forks_;  // author -> lowest forked seq
  std::map<std::string, std::vector<Stored>> entries_;
};

}  // namespace qiv_p2p_base::circle
