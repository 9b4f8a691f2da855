/*
 * Turns loosely typed JSON members into plain values and formats them for display. The typed
 * readers go through member, so an absent member and one of the wrong type end in the same
 * default, and the formatters work on the results without any shared state.
 */
#include "main/fields.h"

#include <charconv>
#include <cstdio>

#include "base/json_members.h"
#include "support/utf8.h"

namespace qiv_p2p {

const nlohmann::json& member(const nlohmann::json& value, std::string_view name) {
  return qiv_p2p_base::json_members::member_or_null(value, name);
}

// Tells an absent member from one that is present but null, which member reports alike.
bool has(const nlohmann::json& value, std::string_view name) {
  return value.is_object() && value.find(name) != value.end();
}

std::string clean(std::string_view raw) {
  return support::without_controls(raw);
}

std::string text(const nlohmann::json& value, std::string_view name) {
  const auto& m = member(value, name);
  return m.is_string() ? clean(m.get_ref<const std::string&>()) : std::string();
}

double number(const nlohmann::json& value, std::string_view name) {
  const auto& m = member(value, name);
  return m.is_number() ? m.get<double>() : 0.0;
}

// Goes by the stored kind of number: from parsed text, 5 is accepted, while -5 and 5.0 give
// nullopt.
std::optional<std::uint64_t> unsigned_number(const nlohmann::json& value, std::string_view name) {
  const auto& m = member(value, name);
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  return std::nullopt;
}

std::string fixed(double value, int digits) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  if (n < 0) return {};
  // n leaves out the NUL, so a result of exactly 512 characters was cut short and takes the second
  // pass, with n + 1 bytes.
  if (static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", digits, value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string shortest(double value) {
  // A double in fixed notation needs at most 309 integer digits and, at the
  // shortest round-trip precision, about 770 fraction digits.
  char buf[1100];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // to_chars writes no NUL, so r.ptr marks the end.
  return std::string(buf, r.ptr);
}

// Counts code points, not bytes: a two-byte "é" at width 3 gets two blanks. Longer text is kept
// whole.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = support::code_points(text); n < width; ++n) out += ' ';
  return out;
}

// If byte 8 continues a character, the cut moves back to where that character starts: "abcdefgé"
// is 9 bytes and gives "abcdefg".
std::string first_eight(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  std::size_t cut = 8;
  // Never split a character; identifiers are hex, so this is for odd input.
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return std::string(id.substr(0, cut));
}

}  // namespace qiv_p2p
