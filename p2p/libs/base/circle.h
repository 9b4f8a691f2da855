// The Circle's signed records: log entries, invites and accepts, the members
// and state a replay finds, and the canonical text over which every
// signature and identifier is computed.
//
// The canonical text is part of the file and wire format: every device that
// holds a copy of a Circle log must render the same record to the same
// bytes, so the rules in circle.cc never change. Records travel as JSON
// objects (member order free) or as arrays of their values in canonical
// order; `line` and the log file carry the canonical text itself.
//
// A device is named by its key's text form, 64 lower-case hex characters;
// times are milliseconds since the Unix epoch; ids are the BLAKE3 of a
// canonical text in lower-case hex.
//
// Pure values and functions; safe from any thread. The log itself is in
// circle_log.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/key.h"
#include "support/error.h"

namespace qiv_p2p_base::circle {

inline constexpr std::string_view kLogPrefix = "brannoc circle log 1\n";
inline constexpr std::string_view kInvitePrefix = "brannoc circle invite 1\n";
inline constexpr std::string_view kAcceptPrefix = "brannoc circle accept 1\n";

struct Entry {
  std::uint32_t v = 1;
  std::string circle;  // the Circle's id; empty in the start entry
  std::string author;
  std::uint64_t seq = 0;
  std::optional<std::string> prev;  // the author's previous entry's id
  std::uint64_t at = 0;
  std::string kind;  // "start", "add", "remove"; others never take effect
  nlohmann::json body;
  std::string sig;

  // The id of the canonical text with the signature.
  std::string id() const;

  // Reading: an object (unknown members ignored, `prev` may be absent) or an
  // array of the nine values in canonical order. Errors: "missing field
  // `{}`", "duplicate field `{}`" (text only), "invalid type: ..., expected
  // ...", "invalid length ...", or the JSON reader's text.
  static support::Result<Entry> from_json(const nlohmann::json& value);
  static support::Result<Entry> from_json_text(std::string_view text);
  nlohmann::json to_json() const;
};

struct Invite {
  std::uint32_t v = 1;
  std::string circle;
  std::string by;
  std::string nonce;  // 32 lower-case hex characters
  std::string name;   // whom it is for
  std::uint64_t until = 0;  // the last millisecond it may be used
  std::string reach;  // how the invitee reaches the inviter (a ticket)
  std::string sig;

  std::string id() const;
  // Good for `circle_id` at `now`. Errors, in this order: "this invite is for
  // another Circle"; "the invite isn't signed by its inviter" (cause: the
  // signature check's text); "this invite has expired".
  support::Status check(std::string_view circle_id, std::uint64_t now) const;

  static support::Result<Invite> from_json(const nlohmann::json& value);
  static support::Result<Invite> from_json_text(std::string_view text);
  nlohmann::json to_json() const;
  bool operator==(const Invite&) const = default;
};

struct Accept {
  std::string device;
  std::string name;
  std::string kind;
  std::string sig;

  static support::Result<Accept> from_json(const nlohmann::json& value);
  static support::Result<Accept> from_json_text(std::string_view text);
  nlohmann::json to_json() const;
  bool operator==(const Accept&) const = default;
};

struct Member {
  std::string device;
  std::string name;
  std::string kind;
  std::string by;  // who added it; empty for the founder
  std::uint64_t at = 0;

  static support::Result<Member> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;
  bool operator==(const Member&) const = default;
};

struct State {
  std::string name;
  std::map<std::string, Member> members;
  std::map<std::string, std::string> removed;                // device -> why
  std::vector<std::pair<std::string, std::string>> skipped;  // entry id, reason

  static support::Result<State> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;
  bool operator==(const State&) const = default;
};

// The canonical text of an entry or invite; the signed text leaves `sig` out.
std::string fields(const Entry& entry, bool with_signature);
std::string fields(const Invite& invite, bool with_signature);
// Appends the canonical text of one JSON value: object keys in ascending
// byte order, no white space, integers in plain decimal, floats in their
// shortest round-trip form, strings with only the quotation mark, backslash
// and control characters escaped.
void canon(const nlohmann::json& value, std::string& out);
// BLAKE3 of the text, 64 lower-case hex characters.
std::string id_of(std::string_view text);
// The first 8 bytes (all of a shorter text), to name an author in messages.
std::string_view short_of(std::string_view text);

// The accept's signed text: invite id, device, name and kind joined by blanks.
std::string accept_text(std::string_view invite_id, const Accept& accept);

// The signature text (128 lower-case hex characters) of prefix + text.
std::string sign(const qiv_identity::Secret& secret, std::string_view prefix, std::string_view text);
// Errors, from the first step that fails: "not a device key: {reason}",
// "the signature isn't hex", "the signature is the wrong length", "the
// signature doesn't match".
support::Status verify(std::string_view key_text, std::string_view prefix, std::string_view text,
                       std::string_view signature);

// Whether a key text is in the one form that names a device in records: 64
// lower-case hex characters. Other spellings of the same key (upper case,
// base32) would make one device look like two.
bool is_device_text(std::string_view text);

// The device's signed acceptance of `invite`. Checks nothing about it.
Accept accept(const qiv_identity::Secret& secret, const Invite& invite, std::string_view name,
              std::string_view kind);
// The invite's canonical text with its signature, on one line.
std::string line(const Invite& invite);

}  // namespace qiv_p2p_base::circle
