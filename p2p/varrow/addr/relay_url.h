// The URL of a relay server, parsed and normalised the way the URL standard
// (WHATWG) serialises URLs, so that two spellings of one relay compare equal
// and print the same: the scheme and host in lower case, a default port left
// out, an empty path written as "/", dot segments resolved, and characters
// outside the allowed sets percent-encoded.
//
// Only the hierarchical web schemes a relay client can speak are accepted:
// "http", "https", "ws" and "wss". Host names must be ASCII (international
// names are refused rather than guessed at); a host that ends in a number is
// read as an IPv4 address by the standard's rules ("0x7f.1" is 127.0.0.1).
//
// Ordering and equality follow the serialised text. Plain values; safe to
// share between threads for reading.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/error.h"
#include "varrow/addr/socket_addr.h"

namespace varrow {

enum class RelayUrlError {
  RelativeUrlWithoutBase = 1,  // "relative URL without a base"
  UnsupportedScheme,           // "unsupported relay URL scheme"
  EmptyHost,                   // "empty host"
  InvalidPort,                 // "invalid port number"
  InvalidIpv4Address,          // "invalid IPv4 address"
  InvalidIpv6Address,          // "invalid IPv6 address"
  InvalidDomainCharacter,      // "invalid domain character"
  InternationalDomainName,     // "international domain names are not supported"
};
const std::error_category& relay_url_category();
inline std::error_code make_error_code(RelayUrlError e) { return {static_cast<int>(e), relay_url_category()}; }

class RelayUrl {
 public:
  enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

  // Errors: one RelayUrlError.
  static support::Result<RelayUrl> parse(std::string_view text);

  // The serialised URL, e.g. "https://relay.example./".
  const std::string& as_str() const { return text_; }
  std::string_view scheme() const;
  // The host as serialised: a lower-case domain, dotted IPv4, or a bracketed IPv6.
  std::string_view host() const;
  HostKind host_kind() const { return host_kind_; }
  // The IP of an IPv4 or IPv6 host; none for a domain.
  std::optional<IpAddr> host_ip() const;
  // The port written in the URL; none when it was absent or the default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default (80 for http and ws, 443 for https and wss).
  std::uint16_t port_or_default() const;
  // From the first "/" up to the query or fragment; at least "/".
  std::string_view path() const;
  std::optional<std::string_view> query() const;     // without the "?"
  std::optional<std::string_view> fragment() const;  // without the "#"

  bool operator==(const RelayUrl& o) const { return text_ == o.text_; }
  std::strong_ordering operator<=>(const RelayUrl& o) const { return text_ <=> o.text_; }

 private:
  RelayUrl() = default;
  std::string text_;
  std::size_t scheme_end_ = 0;  // text_[0, scheme_end_) is the scheme
  std::size_t host_begin_ = 0, host_end_ = 0;
  std::size_t path_begin_ = 0, path_end_ = 0;
  std::optional<std::size_t> query_begin_, fragment_begin_;  // just after "?" / "#"
  HostKind host_kind_ = HostKind::Domain;
  std::optional<std::uint16_t> port_;
};

}  // namespace varrow

template <>
struct std::is_error_code_enum<varrow::RelayUrlError> : std::true_type {};

template <>
struct std::hash<varrow::RelayUrl> {
  std::size_t operator()(const varrow::RelayUrl& u) const noexcept { return std::hash<std::string>()(u.as_str()); }
};

template <>
struct fmt::formatter<varrow::RelayUrl> : fmt::formatter<std::string_view> {
  auto format(const varrow::RelayUrl& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(u.as_str(), ctx);
  }
};
