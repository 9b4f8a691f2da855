/*
 * Makes and checks signed passes. make() writes the JSON body, signs those bytes and encodes both
 * parts; check() undoes the steps in reverse and verifies the signature over the decoded bytes,
 * not over a rewritten body. The signer's key is read from the body itself, so a good result shows
 * that this key signed, not that it is a welcome one.
 */
#include "identity/pass.h"

#include <limits>

#include <fmt/format.h>

#include "identity/json_strict.h"
#include "identity/json_text.h"
#include "support/encoding.h"

namespace qiv_identity::pass {

namespace {

std::string body_text(std::string_view by, std::string_view aud, std::uint64_t exp) {
  std::string out = "{\"by\":";
  append_json_string(out, by);
  out += ",\"aud\":";
  append_json_string(out, aud);
  out += fmt::format(",\"exp\":{}}}", exp);
  return out;
}

support::Result<Pass> read_body(std::string_view bytes) {
  auto damaged = [] { return std::unexpected(malformed("damaged pass body")); };
  // Only these three names are guarded against repeats; other members are ignored.
  auto j = parse_json_strict(bytes, {"by", "aud", "exp"});
  if (!j || !j->is_object()) return damaged();
  auto by = j->find("by");
  auto aud = j->find("aud");
  auto exp = j->find("exp");
  if (by == j->end() || aud == j->end() || exp == j->end()) return damaged();
  // Refuses a negative or fractional exp, such as -1 or 1.5, before it is read as unsigned.
  if (!by->is_string() || !aud->is_string() || !exp->is_number_unsigned()) return damaged();
  return Pass{by->get<std::string>(), aud->get<std::string>(), exp->get<std::uint64_t>()};
}

}  // namespace

std::string b32(std::span<const std::uint8_t> bytes) {
  return support::base32_encode(bytes, support::Base32::Rfc4648Lower);
}

support::Result<std::vector<std::uint8_t>> unb32(std::string_view text) {
  auto decoded = support::base32_decode(support::ascii_upper(text), support::Base32::Rfc4648Upper);
  if (!decoded) return std::unexpected(malformed("the pass isn't base32 (damaged or cut short?)"));
  return std::move(*decoded);
}

std::string make(const Secret& secret, std::string_view aud, std::uint64_t now, std::uint64_t lifetime) {
  // Compares without adding, so the test itself can't wrap: 100 and 60 give 160, while a lifetime
  // too large for the room left gives the maximum.
  std::uint64_t exp = lifetime > std::numeric_limits<std::uint64_t>::max() - now
                          ? std::numeric_limits<std::uint64_t>::max()
                          : now + lifetime;
  std::string body = body_text(secret.public_key().to_string(), aud, exp);
  Signature sig = secret.sign(support::as_bytes(body));
  return fmt::format("{}{}.{}", kPrefix, b32(support::as_bytes(body)), b32(sig));
}

support::Result<Pass> check(std::string_view text, std::string_view expected_aud, std::uint64_t now) {
  if (!text.starts_with(kPrefix)) return std::unexpected(malformed("not a relay pass"));
  text.remove_prefix(kPrefix.size());
  // Base32 has no full stop, so the first one is the separator and a second would fail the
  // signature's decoding.
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::unexpected(malformed("damaged pass"));
  QIV_TRY(auto body, unb32(text.substr(0, dot)));
  QIV_TRY(auto sig, unb32(text.substr(dot + 1)));
  if (sig.size() != 64) return std::unexpected(malformed("damaged signature"));
  QIV_TRY(auto pass, read_body(support::as_text(body)));
  // Until verify() succeeds, the body's fields are only claims, so time and audience are judged
  // afterwards.
  QIV_TRY(auto key, Key::from_str(pass.by));
  QIV_TRY_VOID(key.verify(body, sig));
  // With exp 160 the pass is good at 160 and expired at 161.
  if (pass.exp < now) return std::unexpected(expired());
  if (pass.aud != expected_aud) return std::unexpected(wrong_audience(pass.aud));
  return pass;
}

}  // namespace qiv_identity::pass
