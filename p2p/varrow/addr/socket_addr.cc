/*
 * Parses, formats and hashes IP and socket addresses without a networking library.
 * SocketAddr::parse splits off the port and any scope id, then hands the host to the strict
 * parsers in detail, which IpAddr::parse and the relay URL code use as well. Formatting goes the
 * other way, with ipv6_text choosing the shortest IPv6 form. The parsers report bad input as an
 * empty optional and give no reason. Unused address bytes and IPv6-only fields are kept at zero
 * for IPv4, which the defaulted comparisons in the header rely on.
 */
#include "varrow/addr/socket_addr.h"

#include <cstring>
#include <vector>

namespace varrow {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, so callers must test the sign before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number without sign, at most `max`; leading zeros are refused
// unless `leading_zeros`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max, bool leading_zeros) {
  // The length cap matters mostly when leading zeros are allowed, as it bounds how many may be
  // written.
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (!leading_zeros && text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Leaving as soon as `max` is passed keeps v from overflowing with the limits used here, the
    // largest being 0xffffffff.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Hex groups separated by single colons, as many as fit in `limit`; an IPv4
// tail counts as two groups and must come last. Gives the number of groups
// read and how much text they took.
struct Groups {
  std::vector<std::uint16_t> values;
  std::size_t used = 0;
};

// `allow_empty` serves the two sides of a "::", either of which may have no groups, as in "::1" or
// "fe80::". A stray colon at the start or end gives an empty piece and is refused.
std::optional<Groups> read_groups(std::string_view text, std::size_t limit, bool allow_empty) {
  Groups g;
  if (text.empty()) {
    if (allow_empty) return g;
    return std::nullopt;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find(':', pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (piece.find('.') != std::string_view::npos) {
      // A dotted IPv4 tail ends the address.
      if (end != std::string_view::npos) return std::nullopt;
      if (g.values.size() + 2 > limit) return std::nullopt;
      auto v4 = detail::parse_ipv4(piece);
      if (!v4) return std::nullopt;
      g.values.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      g.values.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return g;
    }
    // At most four hex digits also means that the shifts below cannot push bits out of the 16-bit
    // value.
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    std::uint16_t v = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return std::nullopt;
      v = static_cast<std::uint16_t>(v << 4 | h);
    }
    if (g.values.size() + 1 > limit) return std::nullopt;
    g.values.push_back(v);
    if (end == std::string_view::npos) return g;
    pos = end + 1;
  }
}

}  // namespace

namespace detail {

// Takes exactly four pieces. The fourth runs to the end of the text, so in "1.2.3.4.5" it is "4.5"
// and fails on the dot.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
  Ipv4Bytes out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t end = i < 3 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    auto piece = text.substr(pos, end - pos);
    if (piece.size() > 3) return std::nullopt;
    // Refusing leading zeros avoids the question of whether "010" means 10 or octal 8.
    auto v = parse_decimal(piece, 255, false);
    if (!v) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    pos = end + 1;
  }
  return out;
}

// Without "::" there must be exactly eight groups; with it, head and tail are read separately and
// zeros fill the gap.
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
  std::vector<std::uint16_t> groups;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto all = read_groups(text, 8, false);
    if (!all || all->values.size() != 8) return std::nullopt;
    groups = all->values;
  } else {
    // Searching from gap + 1 rather than gap + 2 also catches ":::", where the second match
    // overlaps the first.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    // A limit of 7 leaves room for the group that "::" must replace, and guarantees that the tail
    // limit below cannot go under zero.
    auto head = read_groups(text.substr(0, gap), 7, true);
    if (!head) return std::nullopt;
    // The "::" stands for at least one group.
    auto tail = read_groups(text.substr(gap + 2), 7 - head->values.size(), true);
    if (!tail) return std::nullopt;
    // A head that ends with a dotted tail cannot be followed by "::".
    if (!head->values.empty() && text.substr(0, gap).find('.') != std::string_view::npos) return std::nullopt;
    groups = head->values;
    // Pads the head so that the tail ends at group eight. For "1:2::3" the head grows from 2 to 7
    // groups and the tail adds the last one.
    groups.resize(8 - tail->values.size(), 0);
    groups.insert(groups.end(), tail->values.begin(), tail->values.end());
  }
  Ipv6Bytes out{};
  for (int i = 0; i < 8; ++i) {
    // Groups are stored high byte first, in network order, so comparing bytes orders addresses
    // numerically.
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

// Works on eight 16-bit groups in two passes: the first finds the zero run to shorten, the second
// writes the text.
std::string ipv6_text(const Ipv6Bytes& b, bool dotted_mapped) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  if (dotted_mapped && g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 is written
    // "2001:db8::1:0:0:1". A single zero group stays "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for the last group.
      i += best_len - 1;
      continue;
    }
    // After "::" no further separator is added, or the text would hold three colons.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace detail

// The twelve bytes after the address stay zero. Equality and ordering compare the whole array, so
// stray values there would make equal IPv4 addresses differ.
IpAddr IpAddr::v4(const Ipv4Bytes& octets) {
  IpAddr a;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddr IpAddr::v6(const Ipv6Bytes& octets) {
  IpAddr a;
  a.v6_ = true;
  a.bytes_ = octets;
  return a;
}

// The order of the attempts does not affect the result, since IPv6 text needs a colon and the IPv4
// parser refuses one.
std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (auto v4 = detail::parse_ipv4(text)) return IpAddr::v4(*v4);
  if (auto v6 = detail::parse_ipv6(text)) return IpAddr::v6(*v6);
  return std::nullopt;
}

Ipv4Bytes IpAddr::v4_octets() const {
  Ipv4Bytes o;
  std::memcpy(o.data(), bytes_.data(), 4);
  return o;
}

const Ipv6Bytes& IpAddr::v6_octets() const { return bytes_; }

bool IpAddr::is_unspecified() const {
  for (std::size_t i = 0; i < (v6_ ? 16u : 4u); ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::string IpAddr::to_string() const {
  if (!v6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  return detail::ipv6_text(bytes_, true);
}

// Clears the IPv6-only fields for IPv4, so two IPv4 addresses with the same port compare equal
// whatever was passed in.
SocketAddr::SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo, std::uint32_t scope_id)
    : ip_(ip), port_(port), flowinfo_(ip.is_v6() ? flowinfo : 0), scope_id_(ip.is_v6() ? scope_id : 0) {}

SocketAddr SocketAddr::v4(const Ipv4Bytes& octets, std::uint16_t port) { return {IpAddr::v4(octets), port}; }

SocketAddr SocketAddr::v6(const Ipv6Bytes& octets, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) {
  return {IpAddr::v6(octets), port, flowinfo, scope_id};
}

// The last colon starts the port. Bare IPv6 text is refused: "2001:db8::1" splits into port 1 and
// host "2001:db8:", which is not IPv4.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Leading zeros are accepted in the port and in the scope id below, but not in IPv4 octets.
  auto port = parse_decimal(text.substr(colon + 1), 65535, true);
  if (!port) return std::nullopt;
  auto host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // The size check refuses a lone "[" before the brackets are stripped.
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    // The scope must be a decimal number, so "[fe80::1%3]:80" parses while an interface name does
    // not. "%0" is accepted and dropped when the address is written again.
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto s = parse_decimal(host.substr(pct + 1), 0xffffffffu, true);
      if (!s) return std::nullopt;
      scope = static_cast<std::uint32_t>(*s);
      host = host.substr(0, pct);
    }
    auto v6 = detail::parse_ipv6(host);
    if (!v6) return std::nullopt;
    return SocketAddr::v6(*v6, static_cast<std::uint16_t>(*port), 0, scope);
  }
  auto v4 = detail::parse_ipv4(host);
  if (!v4) return std::nullopt;
  return SocketAddr::v4(*v4, static_cast<std::uint16_t>(*port));
}

// Flow information is not part of the text, so parsing the result gives it back as 0.
std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return fmt::format("{}:{}", ip_.to_string(), port_);
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip_.to_string(), scope_id_, port_);
  return fmt::format("[{}]:{}", ip_.to_string(), port_);
}

}  // namespace varrow

// Flow information is left out of the hash. Addresses that differ only in it share a hash value
// and are told apart by equality, which containers allow.
std::size_t std::hash<varrow::SocketAddr>::operator()(const varrow::SocketAddr& a) const noexcept {
  std::size_t h = a.port() ^ (std::size_t(a.scope_id()) << 16) ^ (a.is_v6() ? 0x9e3779b9u : 0u);
  if (a.is_v4()) {
    for (auto b : a.ip().v4_octets()) h = h * 131 + b;
  } else {
    for (auto b : a.ip().v6_octets()) h = h * 131 + b;
  }
  return h;
}
