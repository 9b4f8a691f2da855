// Talk log lines: one signed entry of one author's feed in a talk, with the
// JSON form in which lines are stored and carried between devices, the
// unsigned form that every device must write byte for byte alike (the
// signature and the line id are computed over it), and the signature check.
//
// A Line is a plain value; every function here is pure and may run on any
// thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/key.h"
#include "support/error.h"

namespace qiv_p2p_talk {

// Prefixed to the unsigned form to make the signed message, so a line's
// signature can never stand for another record's.
inline constexpr std::string_view kSignedPrefix = "brannoc talk log 1\n";

struct Line {
  std::uint32_t v = 1;
  std::string talk;    // the talk's id; empty in a start line
  std::string author;  // the author's key text
  std::uint64_t seq = 0;
  std::optional<std::string> prev;  // id of the author's previous line
  std::uint64_t at = 0;             // milliseconds since 1970, the writer's clock
  std::string kind;                 // "start", "say" or "propose"
  nlohmann::json body;              // objects keep their members in name order
  std::string sig;                  // 128 lower-case hex digits

  // The compact eight-element array [v,talk,author,seq,prev,at,kind,body].
  std::string unsigned_form() const;
  // kSignedPrefix followed by the unsigned form.
  std::string signed_message() const;
  // BLAKE3 of the unsigned form followed by the sig text, 64 hex digits.
  std::string id() const;
  // Errors, first failing check wins: "not a device key"; the hex
  // decoder's fault and position for a sig that is not lower-case hex;
  // "bad signature length"; "the signature doesn't match" (with the
  // verifier's cause).
  support::Status check_sig() const;

  // One compact object, members v, talk, author, seq, prev, at, kind, body,
  // sig (prev null when absent).
  std::string to_json() const;
  void append_json(std::string& out) const;
  // An object value of the nine members.
  nlohmann::json to_value() const;

  // An object (members in any order, others ignored; prev absent or null
  // for none) or an array of the nine fields in order. Errors name the
  // fault the way the readers of the system do: "missing field `{}`",
  // "duplicate field `{}`", "invalid length {}, expected struct Line with 9
  // elements", "invalid type: ..., expected struct Line", a field's type or
  // range, "nested more than 128 levels deep", or the JSON reader's text with
  // its line and column.
  static support::Result<Line> from_json(std::string_view text);
  static support::Result<Line> from_value(const nlohmann::json& value);

  bool operator==(const Line&) const = default;
};

// A JSON array of lines, in order.
std::string lines_to_json(std::span<const Line> lines);
support::Result<std::vector<Line>> lines_from_json(std::string_view text);
support::Result<std::vector<Line>> lines_from_value(const nlohmann::json& value);

// A device key text as lines carry it: exactly 64 characters of lower-case
// hex, or else unpadded RFC 4648 base32 of either case; the bytes must be an
// Ed25519 point. Error: "not a device key".
support::Result<qiv_identity::Key> device_key(std::string_view text);

// The first 8 bytes of `text`, cut back to a character boundary; the whole
// text when shorter. Keys and ids in messages are shown this way.
std::string short_form(std::string_view text);

}  // namespace qiv_p2p_talk
