/*
 * Turns a Caller into its one-line JSON text, and builds a Caller from a pass. Both paths go
 * through check(), so a value that breaks the role rules is neither written nor returned. Member
 * names are literal text here; free text goes through append_json_string.
 */
#include "identity/caller.h"

#include <fmt/format.h>

#include "identity/json_text.h"
#include "identity/pass.h"

namespace qiv_identity::caller {

namespace {

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

support::Status Caller::check() const {
  if (v != 1) return std::unexpected(bad_line(fmt::format("version {} (this reader knows 1)", v)));
  if (role == access::Role::Guest) {
    // Presence counts, not content: a guest whose circle is an empty string is refused too.
    if (circle || !pass_by) return std::unexpected(bad_line("a guest has pass_by and no circle"));
  } else if (!circle || circle->empty() || pass_by) {
    return std::unexpected(bad_line("a device or member has a circle and no pass_by"));
  }
  return {};
}

support::Result<std::string> Caller::to_line() const {
  QIV_TRY_VOID(check());
  std::string out = fmt::format("{{\"v\":{},\"from\":\"{}\",\"role\":\"{}\",\"name\":", v, from.to_string(),
                                access::role_text(role));
  append_optional(out, name);
  out += ",\"circle\":";
  append_optional(out, circle);
  out += ",\"pass_by\":";
  // Key text is hex, so it needs no escaping.
  out += pass_by ? fmt::format("\"{}\"", pass_by->to_string()) : std::string("null");
  out += "}\n";
  // The line feed is already counted, so 4096 bytes pass and 4097 fail.
  if (out.size() > kMaxLine) return std::unexpected(bad_line(fmt::format("{} bytes, over {}", out.size(), kMaxLine)));
  return out;
}

support::Result<Caller> Caller::from_token(std::string_view pass_text, std::string_view aud, std::uint64_t now,
                                           const Key& door_key) {
  QIV_TRY(auto p, pass::check(pass_text, aud, now));
  QIV_TRY(auto signer, Key::from_str(p.by));
  // pass::check proves only that the key named in the pass signed it, and anyone can sign with a
  // key of their own; this comparison ties it to the door.
  if (signer != door_key) return std::unexpected(not_known());
  Caller c{1, door_key, access::Role::Member, std::string("a paired browser"), std::string("home"), std::nullopt};
  QIV_TRY_VOID(c.check());
  return c;
}

}  // namespace qiv_identity::caller
