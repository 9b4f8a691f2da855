/*
 * Turns the records of a Circle (entries, invites, accepts, members and state) into JSON and back,
 * and signs, checks and names them. Signatures and ids are taken over exact text, so fields, canon
 * and append_double must give the same bytes on every device; a changed space, order or number
 * format breaks existing signatures and ids. Reading goes the other way: text is parsed strictly,
 * Record finds the members, and each from_json copies them out. Readers check just the shape of a
 * record; Invite::check and verify judge signatures and expiry.
 */
#include "base/circle.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "identity/json_strict.h"
#include "identity/json_text.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "varrow/key.h"

namespace qiv_p2p_base::circle {

namespace {

using nlohmann::json;
using qiv_identity::append_json_string;

// Doubles in the shortest text that reads back to the same value, laid out
// the way the usual JSON writers of our peers lay it out: "1.0", "0.001",
// "1e20", "1.5e-7".
void append_double(std::string& out, double d) {
  // Shortest scientific form needs at most 24 characters, as in "-2.2250738585072014e-308", so the
  // buffer can't run out.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so the plus of "1e+20" is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int n = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and exp10 is 3, so k = 3 - 4 = -1 and kk = 5 - 1 = 4: the
  // point goes after the fourth digit.
  int k = exp10 - (n - 1);  // the power of ten of the last digit
  int kk = n + k;           // where the decimal point goes
  // Whole numbers up to 16 digits are written out with ".0", which keeps them apart from integers:
  // 1e15 has kk 16 and is spelled in full, 1e16 has kk 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    // One digit, the point, then the rest: 1.5e-7 has digits "15" and kk -6, and the exponent is
    // kk - 1 = -7.
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
}

// How a JSON value is named in a reader's type error.
std::string describe(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case json::value_t::number_float: {
      std::string s;
      append_double(s, j.get<double>());
      return fmt::format("floating point `{}`", s);
    }
    case json::value_t::string: return fmt::format("string {}", qiv_identity::json_string(j.get_ref<const std::string&>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

support::Error invalid_type(const json& j, std::string_view expected) {
  return support::Error(fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

// A JSON integer that is not negative, whichever way it is held (parsed
// numbers are unsigned, numbers built in code may be signed).
std::optional<std::uint64_t> non_negative(const json& v) {
  // Unsigned is tried first because is_number_integer is true for unsigned values too, and one
  // above INT64_MAX would look negative if read as signed.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The members of a record, found by name in an object or by position in an
// array of its values in canonical order.
class Record {
 public:
  // Holds pointers into j and copies no values, so j must outlive the Record. The order of names
  // is the order of the array form; members of an object that aren't in names are ignored.
  static support::Result<Record> open(const json& j, std::string_view type,
                                      std::initializer_list<std::string_view> names) {
    Record r;
    r.names_.assign(names.begin(), names.end());
    if (j.is_object()) {
      for (auto n : names) {
        auto it = j.find(std::string(n));
        // An absent member is kept as a null pointer, so that values_ stays in step with names_
        // and the reader of that member decides whether it matters.
        r.values_.push_back(it == j.end() ? nullptr : &*it);
      }
    } else if (j.is_array()) {
      // The array form has no names to go by, so its length must match exactly, and an optional
      // member must be written as null.
      if (j.size() != names.size()) {
        return support::fail(
            fmt::format("invalid length {}, expected struct {} with {} elements", j.size(), type, names.size()));
      }
      for (const auto& v : j) r.values_.push_back(&v);
    } else {
      return support::fail(invalid_type(j, fmt::format("struct {}", type)));
    }
    return r;
  }

  const json* find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return values_[i];
    }
    return nullptr;
  }
  // Tells absent from null: a member holding JSON null is found here and is refused later by the
  // type test of its reader.
  support::Result<const json*> need(std::string_view name) const {
    const json* v = find(name);
    if (v == nullptr) return support::fail(fmt::format("missing field `{}`", name));
    return v;
  }
  support::Result<std::string> text(std::string_view name) const {
    QIV_TRY(const json* v, need(name));
    if (!v->is_string()) return support::fail(invalid_type(*v, "a string"));
    return v->get<std::string>();
  }
  support::Result<std::uint64_t> u64(std::string_view name) const {
    QIV_TRY(const json* v, need(name));
    if (auto n = non_negative(*v)) return *n;
    // Only negative integers get this far, so the signed read shows the value as it was written; a
    // float or string gets the type error below.
    if (v->is_number_integer()) {
      return support::fail(fmt::format("invalid value: integer `{}`, expected u64", v->get<std::int64_t>()));
    }
    return support::fail(invalid_type(*v, "u64"));
  }
  support::Result<std::uint32_t> u32(std::string_view name) const {
    QIV_TRY(const json* v, need(name));
    if (auto n = non_negative(*v)) {
      // Checked before the cast, which would otherwise drop the high bits: 4294967296 would become
      // 0.
      if (*n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*n);
      return support::fail(fmt::format("invalid value: integer `{}`, expected u32", *n));
    }
    if (v->is_number_integer()) {
      return support::fail(fmt::format("invalid value: integer `{}`, expected u32", v->get<std::int64_t>()));
    }
    return support::fail(invalid_type(*v, "u32"));
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<const json*> values_;
};

// Reads a whole text as one record of type T: one JSON value with only white
// space after it, no known member twice.
template <class T>
support::Result<T> from_text(std::string_view text, std::initializer_list<std::string_view> names) {
  // The same names go to the strict parser, so the list passed here has to match the one in
  // T::from_json for repeated members to be caught. The parsed value lives until from_json has
  // copied what it needs.
  QIV_TRY(auto j, qiv_identity::parse_json_strict(text, names));
  return T::from_json(j);
}

}  // namespace

// Canonical text.

void canon(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann's object map keeps std::string order, which is byte order.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        // Goes one call deeper per nesting level, which is why Entry::from_json turns deep values
        // away first.
        canon(it.value(), out);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        canon(v, out);
      }
      out += ']';
      break;
    }
    case json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); break;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Unsigned and signed are printed through their own types; a value above INT64_MAX read as
    // signed would come out negative.
    case json::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); break;
    case json::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); break;
    case json::value_t::number_float: append_double(out, value.get<double>()); break;
    default: out += "null"; break;
  }
}

// Writes the members in a fixed order by hand, not sorted as canon does for the body, and with no
// spaces. Without the signature this is text a signature can cover, since sig can't be part of
// what it signs; with it, it is the text that id hashes. The doubled braces are fmt's escape for a
// single one.
std::string fields(const Entry& e, bool with_signature) {
  std::string out = fmt::format("{{\"v\":{},\"circle\":", e.v);
  append_json_string(out, e.circle);
  out += ",\"author\":";
  append_json_string(out, e.author);
  out += fmt::format(",\"seq\":{},\"prev\":", e.seq);
  // No previous entry is still written, as null, so the member's place in the text never changes.
  if (e.prev) {
    append_json_string(out, *e.prev);
  } else {
    out += "null";
  }
  out += fmt::format(",\"at\":{},\"kind\":", e.at);
  append_json_string(out, e.kind);
  out += ",\"body\":";
  canon(e.body, out);
  if (with_signature) {
    out += ",\"sig\":";
    append_json_string(out, e.sig);
  }
  out += '}';
  return out;
}

// The text without sig is what Invite::check verifies against the key in by, so a new or moved
// member here makes existing invites fail.
std::string fields(const Invite& i, bool with_signature) {
  std::string out = fmt::format("{{\"v\":{},\"circle\":", i.v);
  append_json_string(out, i.circle);
  out += ",\"by\":";
  append_json_string(out, i.by);
  out += ",\"nonce\":";
  append_json_string(out, i.nonce);
  out += ",\"name\":";
  append_json_string(out, i.name);
  out += fmt::format(",\"until\":{},\"reach\":", i.until);
  append_json_string(out, i.reach);
  if (with_signature) {
    out += ",\"sig\":";
    append_json_string(out, i.sig);
  }
  out += '}';
  return out;
}

std::string id_of(std::string_view text) { return support::hex_encode(support::blake3(support::as_bytes(text))); }

// Returns a view into text, not a copy, so text must outlive it; a text shorter than 8 comes back
// whole.
std::string_view short_of(std::string_view text) { return text.substr(0, 8); }

// Includes the signature, so the same entry under a different signature has a different id.
std::string Entry::id() const { return id_of(fields(*this, true)); }
std::string Invite::id() const { return id_of(fields(*this, true)); }

// Starts with the invite's id, which ties an accept to that one invite. The sig of the accept is
// left out, as this is the text it signs.
std::string accept_text(std::string_view invite_id, const Accept& a) {
  return fmt::format("{} {} {} {}", invite_id, a.device, a.name, a.kind);
}

// The same text that Invite::id hashes.
std::string line(const Invite& invite) { return fields(invite, true); }

// Signatures.

std::string sign(const qiv_identity::Secret& secret, std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix).append(text);
  return support::hex_encode(secret.sign(support::as_bytes(message)));
}

// One device has one spelling here, 64 lower-case hex digits; "AB" and "ab" would otherwise name
// the same key as two members.
bool is_device_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

support::Status verify(std::string_view key_text, std::string_view prefix, std::string_view text,
                       std::string_view signature) {
  // Upper-case hex is refused: it would be a second spelling of one device.
  if (key_text.size() == 64 && !is_device_text(key_text)) {
    return support::fail(
        fmt::format("not a device key: {}", std::error_code(varrow::KeyParseError::Encoding).message()));
  }
  // Texts of other lengths aren't turned away above; the key parser decides on them.
  auto key = varrow::PublicKey::from_str(key_text);
  if (!key) return support::fail(fmt::format("not a device key: {}", key.error().to_string()));
  auto sig = support::hex_decode(signature, true);
  if (!sig) return support::fail("the signature isn't hex");
  // Must come before the span below: a span of fixed size 64 over fewer bytes is undefined
  // behaviour.
  if (sig->size() != 64) return support::fail("the signature is the wrong length");
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix).append(text);
  if (!key->verify(support::as_bytes(message), std::span<const std::uint8_t, 64>(sig->data(), 64))) {
    return support::fail("the signature doesn't match");
  }
  return {};
}

// Invites and accepts.

support::Status Invite::check(std::string_view circle_id, std::uint64_t now) const {
  // Compared first, so an invite for another Circle gets that message whatever its signature.
  if (circle != circle_id) return support::fail("this invite is for another Circle");
  // The signature is checked before the expiry because until is part of the signed text and means
  // nothing if that was altered.
  if (auto ok = verify(by, kInvitePrefix, fields(*this, false), sig); !ok) {
    return support::fail(support::Error("the invite isn't signed by its inviter").caused_by(std::move(ok.error())));
  }
  // The last moment still counts: with until 5000, now 5000 passes and 5001 is expired.
  if (now > until) return support::fail("this invite has expired");
  return {};
}

Accept accept(const qiv_identity::Secret& secret, const Invite& invite, std::string_view name,
              std::string_view kind) {
  // sig starts empty and is filled last, since accept_text reads the other three fields from a.
  Accept a{secret.public_key().to_string(), std::string(name), std::string(kind), {}};
  a.sig = sign(secret, kAcceptPrefix, accept_text(invite.id(), a));
  return a;
}

// JSON readers and writers.

support::Result<Entry> Entry::from_json(const json& j) {
  // A body is copied, rendered and hashed recursively; refuse what would
  // run the stack out before touching it.
  if (qiv_identity::too_deep(j)) {
    return support::fail(fmt::format("nested more than {} levels deep", qiv_identity::kMaxJsonDepth));
  }
  // These names, in this order, are also the array form of an entry; the list in from_json_text
  // must change with it.
  QIV_TRY(auto r, Record::open(j, "Entry", {"v", "circle", "author", "seq", "prev", "at", "kind", "body", "sig"}));
  Entry e;
  QIV_TRY(e.v, r.u32("v"));
  QIV_TRY(e.circle, r.text("circle"));
  QIV_TRY(e.author, r.text("author"));
  QIV_TRY(e.seq, r.u64("seq"));
  // A missing prev and a null one both mean there is no previous entry; anything else must be a
  // string.
  if (const json* prev = r.find("prev"); prev != nullptr && !prev->is_null()) {
    if (!prev->is_string()) return support::fail(invalid_type(*prev, "a string"));
    e.prev = prev->get<std::string>();
  }
  QIV_TRY(e.at, r.u64("at"));
  QIV_TRY(e.kind, r.text("kind"));
  // The body may be any JSON value, null included, but it has to be present; it is copied so that
  // the entry doesn't depend on j.
  QIV_TRY(const json* body, r.need("body"));
  e.body = *body;
  QIV_TRY(e.sig, r.text("sig"));
  return e;
}

support::Result<Entry> Entry::from_json_text(std::string_view text) {
  return from_text<Entry>(text, {"v", "circle", "author", "seq", "prev", "at", "kind", "body", "sig"});
}

json Entry::to_json() const {
  // The order listed here doesn't matter, since the JSON object sorts its keys; the text for
  // signing comes from fields instead.
  return json{{"v", v},   {"circle", circle}, {"author", author}, {"seq", seq},
              {"prev", prev ? json(*prev) : json(nullptr)},        {"at", at},
              {"kind", kind}, {"body", body}, {"sig", sig}};
}

// Success means well-formed, no more: the signature, the Circle and the expiry are left to
// Invite::check.
support::Result<Invite> Invite::from_json(const json& j) {
  QIV_TRY(auto r, Record::open(j, "Invite", {"v", "circle", "by", "nonce", "name", "until", "reach", "sig"}));
  Invite i;
  QIV_TRY(i.v, r.u32("v"));
  QIV_TRY(i.circle, r.text("circle"));
  QIV_TRY(i.by, r.text("by"));
  QIV_TRY(i.nonce, r.text("nonce"));
  QIV_TRY(i.name, r.text("name"));
  QIV_TRY(i.until, r.u64("until"));
  QIV_TRY(i.reach, r.text("reach"));
  QIV_TRY(i.sig, r.text("sig"));
  return i;
}

support::Result<Invite> Invite::from_json_text(std::string_view text) {
  return from_text<Invite>(text, {"v", "circle", "by", "nonce", "name", "until", "reach", "sig"});
}

json Invite::to_json() const {
  return json{{"v", v},       {"circle", circle}, {"by", by},       {"nonce", nonce},
              {"name", name}, {"until", until},   {"reach", reach}, {"sig", sig}};
}

// Takes sig as plain text; whether it matches the device and the invite is not looked at here.
support::Result<Accept> Accept::from_json(const json& j) {
  QIV_TRY(auto r, Record::open(j, "Accept", {"device", "name", "kind", "sig"}));
  Accept a;
  QIV_TRY(a.device, r.text("device"));
  QIV_TRY(a.name, r.text("name"));
  QIV_TRY(a.kind, r.text("kind"));
  QIV_TRY(a.sig, r.text("sig"));
  return a;
}

support::Result<Accept> Accept::from_json_text(std::string_view text) {
  return from_text<Accept>(text, {"device", "name", "kind", "sig"});
}

json Accept::to_json() const { return json{{"device", device}, {"name", name}, {"kind", kind}, {"sig", sig}}; }

support::Result<Member> Member::from_json(const json& j) {
  QIV_TRY(auto r, Record::open(j, "Member", {"device", "name", "kind", "by", "at"}));
  Member m;
  QIV_TRY(m.device, r.text("device"));
  QIV_TRY(m.name, r.text("name"));
  QIV_TRY(m.kind, r.text("kind"));
  QIV_TRY(m.by, r.text("by"));
  QIV_TRY(m.at, r.u64("at"));
  return m;
}

json Member::to_json() const { return json{{"device", device}, {"name", name}, {"kind", kind}, {"by", by}, {"at", at}}; }

// Members and removed are maps keyed by device, and skipped is a list of pairs of an id and a
// reason. All four members are required, so an empty map or list must still be written.
support::Result<State> State::from_json(const json& j) {
  QIV_TRY(auto r, Record::open(j, "State", {"name", "members", "removed", "skipped"}));
  State s;
  QIV_TRY(s.name, r.text("name"));
  QIV_TRY(const json* members, r.need("members"));
  if (!members->is_object()) return support::fail(invalid_type(*members, "a map"));
  for (auto it = members->begin(); it != members->end(); ++it) {
    QIV_TRY(auto m, Member::from_json(it.value()));
    s.members.emplace(it.key(), std::move(m));
  }
  QIV_TRY(const json* removed, r.need("removed"));
  if (!removed->is_object()) return support::fail(invalid_type(*removed, "a map"));
  for (auto it = removed->begin(); it != removed->end(); ++it) {
    if (!it.value().is_string()) return support::fail(invalid_type(it.value(), "a string"));
    s.removed.emplace(it.key(), it.value().get<std::string>());
  }
  QIV_TRY(const json* skipped, r.need("skipped"));
  if (!skipped->is_array()) return support::fail(invalid_type(*skipped, "a sequence"));
  for (const auto& pair : *skipped) {
    // The size is tested before the elements, because indexing a constant JSON array past its end
    // is undefined.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return support::fail(invalid_type(pair, "a tuple of size 2"));
    }
    s.skipped.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return s;
}

json State::to_json() const {
  // Starts as an explicit empty object: a default JSON value is null, which from_json would refuse
  // for a Circle with no members. The same holds for removed and skipped.
  json members_j = json::object();
  for (const auto& [device, m] : members) members_j[device] = m.to_json();
  json removed_j = json::object();
  for (const auto& [device, why] : removed) removed_j[device] = why;
  json skipped_j = json::array();
  // Each pair is built as an array of two strings, the form from_json looks for.
  for (const auto& [id, why] : skipped) skipped_j.push_back(json::array({id, why}));
  return json{{"name", name}, {"members", members_j}, {"removed", removed_j}, {"skipped", skipped_j}};
}

}  // namespace qiv_p2p_base::circle
