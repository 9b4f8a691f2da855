/*
 * Builds and reads the names of mergeable containers and the binary markers that stand for them in
 * maps. ContainerID::new_mergeable joins a parent and an escaped key, and parse_mergeable takes
 * one level off again. Names are read through mergeable_payload, which yields a payload only if
 * validate_mergeable_payload accepts its base, escapes and ancestor total. For map values,
 * translate_mergeable_marker_value builds a child only after parse_mergeable_marker has matched
 * the marker to its parent and key. Writer and parsers must keep to one spelling per number and
 * escape, because peers meet in a container only when their names are equal.
 */
#include "vesk-common/mergeable.h"

#include <zlib.h>

#include <limits>

#include "support/record/leb128.h"
#include "vesk-common/panic.h"

namespace vesk_common {
namespace {

// The length is given explicitly because the leading NUL would otherwise make the view empty.
constexpr std::string_view kMarkerMagic = std::string_view("\x00VM\x01", 4);
// Starts the checksum input; with another text here, markers already stored would no longer match.
constexpr std::string_view kMarkerDomain = "vesk.mergeable.marker.v1";

// Upper-case letters give -1, so a number has no second spelling.
int base36_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

// Digits only, no leading zero unless the single digit 0, at most `limit`.
std::optional<std::uint64_t> parse_base36(std::string_view s, std::uint64_t limit) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = base36_digit(c);
    if (d < 0) return std::nullopt;
    // Tests v * 36 + d <= limit without a product that could wrap. With limit 2147483647, "zik0zk"
    // arrives here with v = 59652323 and d = 20; (limit - 20) / 36 is 59652322, so it fails. A
    // last digit "j" (19) gives 59652323 and passes.
    if (v > (limit - static_cast<std::uint64_t>(d)) / 36) return std::nullopt;
    v = v * 36 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Whether every "\" of `s` is followed by one of `allowed`, and `s` holds no
// raw NUL or "/".
bool escapes_ok(std::string_view s, std::string_view allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= s.size() || allowed.find(s[i + 1]) == std::string_view::npos) return false;
      // Steps over the escaped character, so the second "\" of a pair does not start an escape of
      // its own.
      ++i;
    }
  }
  return true;
}

// The byte index of the first unescaped ">".
std::optional<std::size_t> find_first_separator(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // In "a\>b>c" this skips the ">" at index 2, and the result is 4. A "\" at the very end
      // moves i past the size and the loop ends with no result.
      ++i;
    } else if (s[i] == '>') {
      return i;
    }
  }
  return std::nullopt;
}

// Refusing the prefix keeps a name with a broken mergeable payload from passing as an ordinary
// root name.
bool is_plain_root_name(std::string_view name) {
  return !name.empty() && !name.starts_with(kMergeablePrefix) && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

// The valid payload of a mergeable identifier.
std::optional<std::string_view> mergeable_payload(const ContainerID& id) {
  if (!id.is_root()) return std::nullopt;
  std::string_view name = id.name().as_str();
  if (!name.starts_with(kMergeablePrefix)) return std::nullopt;
  std::string_view payload = name.substr(kMergeablePrefix.size());
  // A bad payload gives none, just like a name without the prefix. The result is a view, not a
  // copy, so the identifier must outlive it.
  if (!validate_mergeable_payload(payload)) return std::nullopt;
  return payload;
}


}  // namespace

// Appends to `out` without clearing it. The output has no raw NUL or "/", and a ">" in it always
// follows its "\", so a bare ">" in a name can only be a border between segments.
void push_mergeable_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\0': out.append("\\0"); break;
      case '/': out.append("\\s"); break;
      case '>': out.append("\\>"); break;
      case '\\': out.append("\\\\"); break;
      default: out.push_back(c);
    }
  }
}

std::optional<std::string> decode_mergeable_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0' || c == '/') return std::nullopt;
    // A bare ">" is taken as plain text, because callers have already cut the payload at its
    // separators.
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '0': out.push_back('\0'); break;
      case 's': out.push_back('/'); break;
      case '>': out.push_back('>'); break;
      case '\\': out.push_back('\\'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

void push_u64_base36(std::string& out, std::uint64_t v) {
  // The largest value, 2^64 - 1, needs 13 digits. Digits arrive lowest first and are written back
  // in reverse: 43 yields "7", then "1", and comes out as "17". The do loop runs once for 0 and so
  // writes "0".
  char buf[13];
  std::size_t n = 0;
  do {
    auto d = static_cast<int>(v % 36);
    buf[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= 36;
  } while (v);
  while (n > 0) out.push_back(buf[--n]);
}

std::optional<std::int32_t> parse_i32_base36(std::string_view text) {
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  std::uint64_t limit = negative ? 2'147'483'648ULL : 2'147'483'647ULL;
  auto v = parse_base36(text, limit);
  // "-0" is refused, which leaves "0" as the only spelling of zero.
  if (!v || (negative && *v == 0)) return std::nullopt;
  // The sign is applied in 64 bits because 2^31, the size of the lowest value, does not fit in 32
  // signed bits.
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v));
}

// The first unescaped ">" ends the base, which is no mergeable ancestor; each later one ends an
// ancestor's name, made of the prefix and everything before it. For "$doc>a>b>c" the separators
// are at 4, 6 and 8: the first is skipped, the others add 5 + 6 and 5 + 8, 24 in all.
std::uint64_t mergeable_ancestor_name_bytes(std::string_view payload) {
  std::uint64_t total = 0;
  bool first = true;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '\\') {
      ++i;
      continue;
    }
    if (payload[i] != '>') continue;
    if (first) {
      first = false;
      continue;
    }
    std::uint64_t name_len = kMergeablePrefix.size() + i;
    // The sum stops at the maximum instead of wrapping, so a huge total cannot look small to the
    // limit check.
    total = total > kMax - name_len ? kMax : total + name_len;
  }
  return total;
}

bool validate_mergeable_payload(std::string_view payload) {
  auto sep = find_first_separator(payload);
  // An empty base is refused here, which lets the code below read base[0].
  if (!sep || *sep == 0) return false;
  std::string_view base = payload.substr(0, *sep);
  std::string_view chain = payload.substr(*sep + 1);
  if (base[0] == '$') {
    std::string_view name = base.substr(1);
    // A plain root name holds no NUL or "/", so only the escapes of ">" and "\" may occur; the key
    // chain below allows all four.
    if (name.empty() || name.starts_with(kMergeablePrefix) || !escapes_ok(name, ">\\")) return false;
  } else if (base[0] == '@') {
    std::size_t colon = base.find(':');
    if (colon == std::string_view::npos) return false;
    if (!parse_base36(base.substr(1, colon - 1), std::numeric_limits<std::uint64_t>::max())) return false;
    if (!parse_i32_base36(base.substr(colon + 1))) return false;
  } else {
    return false;
  }
  if (!escapes_ok(chain, ">\\s0")) return false;
  return mergeable_ancestor_name_bytes(payload) <= kMaxMergeableAncestorBytes;
}

std::optional<std::size_t> find_last_mergeable_separator(std::string_view text) {
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      ++i;
    } else if (text[i] == '>') {
      last = i;
    }
  }
  return last;
}

bool can_be_mergeable_parent(const ContainerID& id) {
  if (id.container_type() != ContainerType::Map) return false;
  if (id.is_normal()) return true;
  std::string_view name = id.name().as_str();
  if (auto payload = mergeable_payload(id)) {
    std::uint64_t ancestors = mergeable_ancestor_name_bytes(*payload);
    // A child's payload would count this whole name as one more ancestor, so the name must fit in
    // what the ancestors leave. Testing `ancestors` first keeps the subtraction from wrapping.
    return ancestors <= kMaxMergeableAncestorBytes && name.size() <= kMaxMergeableAncestorBytes - ancestors;
  }
  return is_plain_root_name(name);
}

ContainerID ContainerID::new_mergeable(const ContainerID& parent, std::string_view key, ContainerType kind) {
  if (parent.container_type() != ContainerType::Map) panic("mergeable child parent must be a map");
  std::string name(kMergeablePrefix);
  if (auto payload = mergeable_payload(parent)) {
    // The payload is already escaped and goes in unchanged; escaping it again would double each
    // "\" and turn its separators into text.
    name.append(*payload);
  } else if (parent.is_normal()) {
    name.push_back('@');
    push_u64_base36(name, parent.peer());
    name.push_back(':');
    Counter c = parent.counter();
    if (c < 0) name.push_back('-');
    // Widening before the negation matters for the lowest counter, whose positive size does not
    // fit in 32 bits.
    push_u64_base36(name, c < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(c))
                                : static_cast<std::uint64_t>(c));
  } else {
    name.push_back('$');
    push_mergeable_escaped(name, parent.name().as_str());
  }
  name.push_back('>');
  push_mergeable_escaped(name, key);
  // The kind is not part of the name: children of different kinds under one key share the name and
  // differ in container type.
  return root(InternalString(name), kind);
}

std::optional<MergeableParts> ContainerID::parse_mergeable() const {
  auto payload = mergeable_payload(*this);
  if (!payload) return std::nullopt;
  std::string_view p = *payload;
  auto sep = find_last_mergeable_separator(p);
  if (!sep) return std::nullopt;
  auto key = decode_mergeable_segment(p.substr(*sep + 1));
  if (!key) return std::nullopt;
  std::string_view before = p.substr(0, *sep);
  // Another separator before the last one means that the parent is itself mergeable, so its name
  // is the prefix plus `before`. Otherwise `before` is the base and names a normal or plain root
  // map.
  if (find_first_separator(before)) {
    std::string parent_name(kMergeablePrefix);
    parent_name.append(before);
    return MergeableParts{root(InternalString(parent_name), ContainerType::Map), std::move(*key), container_type()};
  }
  auto base = decode_mergeable_segment(before);
  if (!base) return std::nullopt;
  std::string_view b = *base;
  if (b.starts_with('@')) {
    std::size_t colon = b.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto peer = parse_base36(b.substr(1, colon - 1), std::numeric_limits<std::uint64_t>::max());
    auto counter = parse_i32_base36(b.substr(colon + 1));
    if (!peer || !counter) return std::nullopt;
    return MergeableParts{new_normal({*peer, *counter}, ContainerType::Map), std::move(*key), container_type()};
  }
  if (b.starts_with('$') && b.size() > 1) {
    std::string_view name = b.substr(1);
    if (!is_plain_root_name(name)) return std::nullopt;
    return MergeableParts{root(InternalString(name), ContainerType::Map), std::move(*key), container_type()};
  }
  return std::nullopt;
}

std::uint32_t mergeable_marker_crc24(const ContainerID& parent, std::string_view key, std::uint8_t code) {
  std::vector<std::uint8_t> parent_bytes = parent.to_bytes();
  std::string input(kMarkerDomain);
  // The length prefixes fix the border between parent and key; without them, moving a byte from
  // one to the other could give the same input.
  support::leb128::append_unsigned(input, parent_bytes.size());
  input.append(parent_bytes.begin(), parent_bytes.end());
  support::leb128::append_unsigned(input, key.size());
  input.append(key);
  input.push_back(static_cast<char>(code));
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
  return static_cast<std::uint32_t>(crc) & 0xFFFFFF;
}

std::optional<ContainerType> parse_mergeable_marker(const ContainerID& parent, std::string_view key,
                                                    const VeskValue& value) {
  const VeskBinaryValue* bin = value.as_binary();
  if (bin == nullptr || bin->size() != 8) return std::nullopt;
  auto b = bin->bytes();
  for (std::size_t i = 0; i < kMarkerMagic.size(); ++i) {
    if (b[i] != static_cast<std::uint8_t>(kMarkerMagic[i])) return std::nullopt;
  }
  std::uint8_t code = b[4];
  // Keeps codes above 5 away from from_code, even when their checksum is right.
  if (code > 5) return std::nullopt;
  std::uint32_t crc = mergeable_marker_crc24(parent, key, code);
  if (b[5] != ((crc >> 16) & 0xFF) || b[6] != ((crc >> 8) & 0xFF) || b[7] != (crc & 0xFF)) return std::nullopt;
  // This also guards translate_mergeable_marker_value: new_mergeable panics on a parent that is
  // not a map, and such a parent is refused here first.
  if (!can_be_mergeable_parent(parent)) return std::nullopt;
  return ContainerType::from_code(code);
}

VeskValue translate_mergeable_marker_value(const ContainerID& parent, std::string_view key, VeskValue value) {
  if (auto kind = parse_mergeable_marker(parent, key, value)) {
    return VeskValue::Container(ContainerID::new_mergeable(parent, key, *kind));
  }
  return value;
}

}  // namespace vesk_common
