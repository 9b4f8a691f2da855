/*
 * Turns URL text into one normalised string plus byte offsets, and answers the component getters
 * by slicing that string. RelayUrl::parse trims the input, peels scheme, authority, path, query
 * and fragment off a shrinking view, checks or rewrites the pieces, and then assembles text_,
 * noting the boundaries as it appends. The getters depend on those offsets, so text_ must not
 * change after parse returns. The helpers before it hold the character classes, the percent-encode
 * sets and the IPv4 host rules, which accept more spellings than detail::parse_ipv4. A failed
 * check ends parse at once with a RelayUrlError, whose text comes from the category here.
 */
#include "varrow/addr/relay_url.h"

#include <vector>

#include "support/encoding.h"

namespace varrow {

namespace {

// Maps the integer inside a std::error_code back to a RelayUrlError to find its message. The
// switch has no default case, so compilers that warn about unhandled enumerators can point out a
// newly added one.
class RelayUrlCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "relay-url"; }
  std::string message(int code) const override {
    switch (static_cast<RelayUrlError>(code)) {
      case RelayUrlError::RelativeUrlWithoutBase: return "relative URL without a base";
      case RelayUrlError::UnsupportedScheme: return "unsupported relay URL scheme";
      case RelayUrlError::EmptyHost: return "empty host";
      case RelayUrlError::InvalidPort: return "invalid port number";
      case RelayUrlError::InvalidIpv4Address: return "invalid IPv4 address";
      case RelayUrlError::InvalidIpv6Address: return "invalid IPv6 address";
      case RelayUrlError::InvalidDomainCharacter: return "invalid domain character";
      case RelayUrlError::InternationalDomainName: return "international domain names are not supported";
    }
    // Reached when the integer matches no enumerator, since an error_code can pair any int with
    // this category.
    return "invalid relay URL";
  }
};

// These tests use plain ASCII ranges rather than <cctype>, so the locale has no influence and
// negative char values are harmless.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets of the URL standard, as used by special schemes.
enum class Set { Fragment, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets. Escapes already present therefore pass through unchanged, and
// encoding the serialised text again would not turn "%20" into "%2520".
bool in_set(unsigned char c, Set set) {
  // Also catches 0x7f and each byte of a multi-byte UTF-8 character, so an e-acute (bytes C3 A9)
  // becomes "%C3%A9".
  if (c < 0x20 || c > 0x7e) return true;  // the C0 control set
  switch (set) {
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case Set::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Appends to `out` rather than replacing it, which lets parse encode the query and fragment
// straight onto the end of the URL. With Set::Path, "a b" is appended as "a%20b".
void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Decodes in a single pass and never looks again at what it produced: "%2541" gives "%41", not
// "A". A '%' without two hex digits after it is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      auto h = [](char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; };
      out += static_cast<char>(h(text[i + 1]) << 4 | h(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Doubles as the list of accepted schemes, because parse refuses a scheme that has no entry here.
// The comparison is case-sensitive, so callers pass lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Applied after percent-decoding, so an escaped delimiter such as "%2F" in a host is refused just
// like a plain one. Refusing '%' also stops a leftover or doubly encoded escape.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Gives at least one part, even for empty text, so callers may use back() without a check.
// Neighbouring separators yield empty parts: "1..2" gives "1", "" and "2". The parts are views
// into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    auto end = text.find(sep, pos);
    parts.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return parts;
    pos = end + 1;
  }
}

// The last label, ignoring one empty label left by a trailing dot.
std::string_view last_label(std::string_view domain) {
  auto labels = split(domain, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels.back();
}

// Decides whether a host is read as IPv4 or as a domain. Only the last label counts: "relay.7" is
// treated as a number and then fails as an address, while "1.2.3.x" stays a domain. A bare "0x"
// counts as a number too.
bool ends_in_number(std::string_view domain) {
  auto last = last_label(domain);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

// One part of an IPv4 host, in decimal, octal (leading 0) or hex (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is an error, which makes "1..2" an invalid address.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves nothing to read, and the loop below then yields 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : part) {
    unsigned d;
    if (is_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (is_hex(c)) {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Rejects digits outside the radix: "08" is octal because of its leading 0, so the 8 makes the
    // part invalid instead of falling back to decimal.
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xffffffffull) return std::nullopt;  // too large for any part
  }
  return v;
}

// Accepts one to four parts, and the last one fills all the bytes the others leave. "127.1" and
// "0x7f.0.0.1" both give 127.0.0.1.
std::optional<Ipv4Bytes> parse_url_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Parts before the last stand for a single byte each.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last covers 5 - n bytes: 2^32 for one part, 2^24 for two, 256 for four. The
  // shift needs a 64-bit operand, since 1 << 32 does not fit in 32 bits.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ip = numbers.back();
  // Part i lands in byte i counted from the top. For "127.1" the sum is 1 + (127 << 24), or
  // 0x7f000001.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return Ipv4Bytes{static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                   static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
}

// The escaped spellings have to be matched here because path segments are never decoded; otherwise
// "%2e%2e" would survive as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || support::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = support::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Error categories compare by address, so there must be one shared instance. Initialisation of a
// local static is thread-safe.
const std::error_category& relay_url_category() {
  static const RelayUrlCategory c;
  return c;
}

// The steps run in a fixed order: the scheme supplies the default port that the port step compares
// with, and the fragment is cut off before the query. Output is written only after all checks have
// passed.
support::Result<RelayUrl> RelayUrl::parse(std::string_view input) {
  // Leading and trailing C0 controls and blanks go; tabs and newlines go anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // The views taken below point into this copy, so it has to live until the end of the function.
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view rest = text;

  // Scheme.
  if (rest.empty() || !is_alpha(rest[0])) return support::fail(RelayUrlError::RelativeUrlWithoutBase);
  // Scans the characters a scheme may hold. "relay.example" has no colon and fails as a relative
  // URL, whereas "relay.example:443" yields the scheme "relay.example" and fails as unsupported.
  std::size_t colon = 0;
  while (colon < rest.size() &&
         (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' || rest[colon] == '-' ||
          rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') return support::fail(RelayUrlError::RelativeUrlWithoutBase);
  std::string scheme = support::ascii_lower(rest.substr(0, colon));
  auto def_port = default_port(scheme);
  if (!def_port) return support::fail(RelayUrlError::UnsupportedScheme);
  rest.remove_prefix(colon + 1);
  // Special schemes skip any run of slashes before the authority.
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);

  // Authority.
  std::size_t auth_end = rest.find_first_of("/\\?#");
  // If no delimiter was found, auth_end is npos and substr takes the whole remainder.
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  std::string userinfo;
  // The last '@' separates the user information from the host; earlier ones belong to the user
  // information and are encoded as "%40".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon ends the user name. Later ones are part of the password and become "%3A", so
    // "u:p:q@" is written "u:p%3Aq@".
    auto c = info.find(':');
    encode_into(userinfo, info.substr(0, c), Set::Userinfo);
    // An empty password loses its colon, so "u:@host" and "u@host" serialise alike.
    if (c != std::string_view::npos && c + 1 < info.size()) {
      userinfo += ':';
      encode_into(userinfo, info.substr(c + 1), Set::Userinfo);
    }
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  {
    // The port follows the last colon outside brackets.
    bool in_brackets = false;
    // Colons inside brackets belong to the IPv6 address. The scan stops at the first colon outside
    // them, so "host:1:2" has the port text "1:2", which the digit check below refuses.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        break;
      }
    }
  }
  if (host_text.empty()) return support::fail(RelayUrlError::EmptyHost);

  RelayUrl url;
  std::string host;
  if (host_text.front() == '[') {
    if (host_text.back() != ']') return support::fail(RelayUrlError::InvalidIpv6Address);
    auto v6 = detail::parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return support::fail(RelayUrlError::InvalidIpv6Address);
    host = "[" + detail::ipv6_text(*v6, false) + "]";
    url.host_kind_ = HostKind::Ipv6;
  } else {
    // Decoding comes before the checks and lower-casing, so "%41.example" and "a.example" end up
    // as the same host.
    std::string domain = percent_decode(host_text);
    for (char& c : domain) {
      auto u = static_cast<unsigned char>(c);
      if (u > 0x7f) return support::fail(RelayUrlError::InternationalDomainName);
      if (forbidden_domain_char(u)) return support::fail(RelayUrlError::InvalidDomainCharacter);
      c = lower(c);
    }
    if (domain.empty()) return support::fail(RelayUrlError::EmptyHost);
    if (ends_in_number(domain)) {
      auto v4 = parse_url_ipv4(domain);
      if (!v4) return support::fail(RelayUrlError::InvalidIpv4Address);
      host = IpAddr::v4(*v4).to_string();
      url.host_kind_ = HostKind::Ipv4;
    } else {
      host = std::move(domain);
    }
  }

  // A colon with nothing after it counts as no port.
  if (port_text && !port_text->empty()) {
    std::uint32_t p = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return support::fail(RelayUrlError::InvalidPort);
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps p small enough that the multiplication cannot overflow,
      // however long the text is. Leading zeros are accepted.
      if (p > 65535) return support::fail(RelayUrlError::InvalidPort);
    }
    if (p != *def_port) url.port_ = static_cast<std::uint16_t>(p);
  }

  // Path, query and fragment.
  std::string_view fragment_text, query_text;
  bool has_fragment = false, has_query = false;
  // The fragment goes first because a '?' after the '#' belongs to the fragment and must not start
  // a query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment_text = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query_text = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  std::vector<std::string> segments;
  if (!rest.empty()) {
    rest.remove_prefix(1);  // the first slash
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
      auto end = rest.find_first_of("/\\", pos);
      pieces.push_back(rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    // Resolves dot segments while encoding. "/a/b/../c" leaves "a" and "c"; a ".." at the root has
    // nothing to remove and is dropped.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      bool last = i + 1 == pieces.size();
      if (is_double_dot(pieces[i])) {
        if (!segments.empty()) segments.pop_back();
        // A final dot segment names a directory, so an empty segment keeps the trailing slash:
        // "/a/b/.." becomes "/a/".
        if (last) segments.emplace_back();
      } else if (is_single_dot(pieces[i])) {
        if (last) segments.emplace_back();
      } else {
        std::string s;
        encode_into(s, pieces[i], Set::Path);
        segments.push_back(std::move(s));
      }
    }
  }
  // Guarantees that the path is at least "/", as path() promises.
  if (segments.empty()) segments.emplace_back();

  std::string& out = url.text_;
  out = scheme;
  url.scheme_end_ = out.size();
  out += "://";
  if (!userinfo.empty()) out += userinfo + "@";
  url.host_begin_ = out.size();
  out += host;
  url.host_end_ = out.size();
  if (url.port_) out += fmt::format(":{}", *url.port_);
  url.path_begin_ = out.size();
  for (const auto& s : segments) out += "/" + s;
  url.path_end_ = out.size();
  if (has_query) {
    out += '?';
    url.query_begin_ = out.size();
    encode_into(out, query_text, Set::SpecialQuery);
  }
  if (has_fragment) {
    out += '#';
    url.fragment_begin_ = out.size();
    encode_into(out, fragment_text, Set::Fragment);
  }
  return url;
}

std::string_view RelayUrl::scheme() const { return std::string_view(text_).substr(0, scheme_end_); }

std::string_view RelayUrl::host() const {
  return std::string_view(text_).substr(host_begin_, host_end_ - host_begin_);
}

// The stored host is already in canonical form, so the strict IpAddr parser can read it even if
// the input was written like "0x7f.1". IPv6 hosts lose their brackets first.
std::optional<IpAddr> RelayUrl::host_ip() const {
  auto h = host();
  switch (host_kind_) {
    case HostKind::Domain: return std::nullopt;
    case HostKind::Ipv4: return IpAddr::parse(h);
    case HostKind::Ipv6: return IpAddr::parse(h.substr(1, h.size() - 2));
  }
  return std::nullopt;
}

// Dereferencing the default is valid for a parsed URL, because parse accepts only schemes that
// have one.
std::uint16_t RelayUrl::port_or_default() const { return port_ ? *port_ : *default_port(scheme()); }

std::string_view RelayUrl::path() const {
  return std::string_view(text_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> RelayUrl::query() const {
  if (!query_begin_) return std::nullopt;
  // The fragment offset lies just after the '#', so one less is where the query stops.
  std::size_t end = fragment_begin_ ? *fragment_begin_ - 1 : text_.size();
  return std::string_view(text_).substr(*query_begin_, end - *query_begin_);
}

std::optional<std::string_view> RelayUrl::fragment() const {
  if (!fragment_begin_) return std::nullopt;
  return std::string_view(text_).substr(*fragment_begin_);
}

}  // namespace varrow
