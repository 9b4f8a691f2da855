// What the home door counts as its own: the host names it is given,
// "localhost", the computer's own name, the loopback addresses and the
// addresses of the computer's network interfaces; and host_of, the one rule
// by which a Host value is reduced to a bare host name for every comparison.
//
// A Names is shared by all requests of the door: the name set is fixed when
// it is built and read without a lock; the address set sits behind a mutex
// and is replaced whole when a look-up misses, so known() may be called from
// any number of threads at once.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qiv_home::names {

// An IPv4 or IPv6 address, as raw bytes (IPv4 in the first four).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const IpAddress&) const = default;

  // The whole text as a dotted-decimal IPv4 or a standard IPv6 address.
  static std::optional<IpAddress> parse(std::string_view text);
};

// The host name in a Host value: brackets and a port taken off, trimmed,
// trailing dots removed, lower case.
std::string host_of(std::string_view host);

// Full Unicode lower-casing (invalid UTF-8 read as replacement characters).
std::string lower(std::string_view text);

// Every address of every network interface, loopback and link-local
// included; empty when the interfaces cannot be listed.
std::set<IpAddress> own_addresses();

// The computer's host name as the system reports it; none when that fails
// or the name is empty.
std::optional<std::string> own_name();

class Names {
 public:
  // Where the computer's name and addresses come from; tests give their own.
  struct Sources {
    std::function<std::optional<std::string>()> name = own_name;
    std::function<std::set<IpAddress>()> addresses = own_addresses;
  };

  explicit Names(std::span<const std::string> given) : Names(given, Sources{}) {}
  Names(std::span<const std::string> given, Sources sources);

  // Whether the Host value names this door; false without one.
  bool known(std::optional<std::string_view> host) const;

 private:
  std::set<std::string, std::less<>> names_;
  Sources sources_;
  mutable std::mutex mutex_;
  mutable std::set<IpAddress> addresses_;
};

}  // namespace qiv_home::names
