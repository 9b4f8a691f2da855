/*
 * Writes, reads, names and verifies signed log lines. One field writer makes both the signed array
 * and the stored object, so the two can't drift apart in field order or in how a value is written.
 * The signature covers a fixed prefix and the array form; the id hashes that form and the sig
 * text. Text comes in through the bounded parser and a ready value through a depth check, and both
 * end in one routine that takes an object or a nine-element array. Reading checks shape and ranges
 * only, so the signature check is a separate call.
 */
#include "talk/line.h"

#include <limits>

#include <fmt/format.h>

#include "support/blake3.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"
#include "talk/json_read.h"
#include "talk/json_write.h"

namespace qiv_p2p_talk {

using nlohmann::json;

namespace {

void append_number(std::string& out, std::uint64_t n) { out += std::to_string(n); }

// The eight signed fields, comma-separated, as both written forms share them.
void append_fields(std::string& out, const Line& line, bool named) {
  auto name = [&](std::string_view n) {
    if (named) {
      out += '"';
      out += n;
      out += "\":";
    }
  };
  name("v");
  append_number(out, line.v);
  out += ',';
  name("talk");
  json_write::append_string(out, line.talk);
  out += ',';
  name("author");
  json_write::append_string(out, line.author);
  out += ',';
  name("seq");
  append_number(out, line.seq);
  out += ',';
  name("prev");
  // A missing prev is written as null in both forms, so a line gives the same signed bytes whether
  // its text said null or left the member out.
  if (line.prev) {
    json_write::append_string(out, *line.prev);
  } else {
    out += "null";
  }
  out += ',';
  name("at");
  append_number(out, line.at);
  out += ',';
  name("kind");
  json_write::append_string(out, line.kind);
  out += ',';
  name("body");
  json_write::append_value(out, line.body);
}

// The parser gives non-negative integers as unsigned, negative ones as signed, and those above
// 2^64-1 as floating point. So for a u32, 4294967296 and -1 fail as an invalid value, while
// 18446744073709551616 fails as an invalid type.
template <class T>
support::Result<T> read_unsigned(const json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    return support::fail(fmt::format("invalid value: integer `{}`, expected {}", n, what));
  }
  if (v.is_number_integer())
    return support::fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), what));
  return support::fail(json_read::invalid_type(v, what));
}

support::Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return support::fail(json_read::invalid_type(v, "a string"));
  return v.get<std::string>();
}

support::Result<std::optional<std::string>> read_prev(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  QIV_TRY(auto s, read_string(v));
  return std::optional<std::string>(std::move(s));
}

// Reads the fields from the nine values in field order; `prev` may be null.
support::Result<Line> read_fields(const std::array<const json*, 9>& f) {
  Line line;
  QIV_TRY(line.v, read_unsigned<std::uint32_t>(*f[0], "u32"));
  QIV_TRY(line.talk, read_string(*f[1]));
  QIV_TRY(line.author, read_string(*f[2]));
  QIV_TRY(line.seq, read_unsigned<std::uint64_t>(*f[3], "u64"));
  // Only prev can lack a value here: `read_line` refuses an object without one of the others, and
  // the array form fills all nine slots.
  if (f[4] != nullptr) {
    QIV_TRY(line.prev, read_prev(*f[4]));
  }
  QIV_TRY(line.at, read_unsigned<std::uint64_t>(*f[5], "u64"));
  QIV_TRY(line.kind, read_string(*f[6]));
  line.body = *f[7];
  QIV_TRY(line.sig, read_string(*f[8]));
  return line;
}

// The order matches the written fields and the indexes used in `read_fields`. Index 4 is prev, the
// one name that may be absent.
constexpr std::array<const char*, 9> kNames = {"v", "talk", "author", "seq", "prev", "at", "kind", "body", "sig"};

support::Result<Line> read_line(const json& value) {
  std::array<const json*, 9> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      auto it = value.find(kNames[i]);
      if (it != value.end()) fields[i] = &*it;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (fields[i] == nullptr && i != 4) return support::fail(fmt::format("missing field `{}`", kNames[i]));
    }
    return read_fields(fields);
  }
  if (value.is_array()) {
    if (value.size() < 9)
      return support::fail(fmt::format("invalid length {}, expected struct Line with 9 elements", value.size()));
    if (value.size() > 9)
      return support::fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < 9; ++i) fields[i] = &value[i];
    return read_fields(fields);
  }
  return support::fail(json_read::invalid_type(value, "struct Line"));
}

}  // namespace

std::string Line::unsigned_form() const {
  std::string out = "[";
  append_fields(out, *this, false);
  out += ']';
  return out;
}

std::string Line::signed_message() const {
  std::string out(kSignedPrefix);
  out += unsigned_form();
  return out;
}

// The sig goes in as its hex text, not as decoded bytes, so another signature over the same fields
// gives another id.
std::string Line::id() const {
  support::Blake3 h;
  h.update(unsigned_form());
  h.update(sig);
  return support::hex_encode(h.finalize());
}

support::Result<qiv_identity::Key> device_key(std::string_view text) {
  std::expected<support::Bytes, support::DecodeError> decoded;
  // The length alone picks the decoder: 32 bytes take 64 hex digits but 52 characters of unpadded
  // base32, so no key text fits both.
  if (text.size() == 64) {
    decoded = support::hex_decode(text, /*lower_only=*/true);
  } else {
    decoded = support::base32_decode(support::ascii_upper(text), support::Base32::Rfc4648Upper);
  }
  // The size must be known to be 32 before the fixed-size span is made over the data.
  if (!decoded || decoded->size() != 32) return support::fail("not a device key");
  auto key = qiv_identity::Key::from_bytes(std::span<const std::uint8_t, 32>(decoded->data(), 32));
  if (!key) return support::fail("not a device key");
  return *key;
}

support::Status Line::check_sig() const {
  QIV_TRY(auto key, device_key(author));
  // If upper-case digits were let through, one signature could be spelled in several ways and give
  // one line several ids.
  auto decoded = support::hex_decode(sig, /*lower_only=*/true);
  if (!decoded) return support::fail(decoded.error().to_string());
  if (decoded->size() != 64) return support::fail("bad signature length");
  std::string message = signed_message();
  if (!support::ed25519_verify(key.bytes(), support::as_bytes(message), *decoded)) {
    return support::fail(support::Error("the signature doesn't match")
                             .caused_by(support::Error("Ed25519 verification failed")));
  }
  return {};
}

void Line::append_json(std::string& out) const {
  out += '{';
  append_fields(out, *this, true);
  out += ",\"sig\":";
  json_write::append_string(out, sig);
  out += '}';
}

std::string Line::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

json Line::to_value() const {
  json out = json::object();
  out["v"] = v;
  out["talk"] = talk;
  out["author"] = author;
  out["seq"] = seq;
  out["prev"] = prev ? json(*prev) : json(nullptr);
  out["at"] = at;
  out["kind"] = kind;
  out["body"] = body;
  out["sig"] = sig;
  return out;
}

// A ready value may not have come through `json_read::parse`, so its depth is checked here.
// Repeated names need no check, as a built JSON object holds each name once.
support::Result<Line> Line::from_value(const json& value) {
  if (json_read::nests_deeper(value, json_read::kMaxLineLevel))
    return support::fail(json_read::too_deep_error(json_read::kMaxLineLevel));
  return read_line(value);
}

support::Result<Line> Line::from_json(std::string_view text) {
  QIV_TRY(auto value, json_read::parse(text, json_read::Shape::Line));
  return read_line(value);
}

std::string lines_to_json(std::span<const Line> lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ',';
    lines[i].append_json(out);
  }
  out += ']';
  return out;
}

namespace {
support::Result<std::vector<Line>> read_lines(const json& value) {
  if (!value.is_array()) return support::fail(json_read::invalid_type(value, "a sequence"));
  std::vector<Line> out;
  for (const auto& item : value) {
    // One bad line fails the whole list; no partial result is returned.
    QIV_TRY(auto line, read_line(item));
    out.push_back(std::move(line));
  }
  return out;
}
}  // namespace

support::Result<std::vector<Line>> lines_from_json(std::string_view text) {
  QIV_TRY(auto value, json_read::parse(text, json_read::Shape::Lines));
  return read_lines(value);
}

support::Result<std::vector<Line>> lines_from_value(const json& value) {
  // The array is level 0 and each line level 1, so one level more is allowed than for a single
  // line.
  if (json_read::nests_deeper(value, json_read::kMaxLineLevel + 1))
    return support::fail(json_read::too_deep_error(json_read::kMaxLineLevel + 1));
  return read_lines(value);
}

std::string short_form(std::string_view text) {
  // For "abcdefg\xc3\xa9z" the cut starts at 8, finds the second byte of the é there and steps
  // back to 7, which leaves "abcdefg".
  std::size_t n = std::min<std::size_t>(text.size(), 8);
  // Never end inside a multi-byte character.
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

}  // namespace qiv_p2p_talk
