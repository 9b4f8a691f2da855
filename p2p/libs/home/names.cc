/*
 * Decides whether a Host value names this computer. A Host value and the door's own names go
 * through the same reduction to trimmed, dotless-ended lower case, so plain set look-ups can
 * compare them. A value that matches no name is tried as an address: loopback first, then the
 * known interface addresses, which are listed afresh on a miss. Only that last step takes the
 * lock.
 */
#include "home/names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/white_space.h"
#include "support/utf8.h"

namespace qiv_home::names {

namespace {

using qiv_p2p_base::trim_white_space;

}  // namespace

// Host names may be written in any script.
std::string lower(std::string_view text) {
  // Plain ASCII is lowered byte by byte; anything else goes through ICU, which needs valid UTF-8.
  // The root locale keeps the result independent of the computer's language setting.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::string valid = support::utf8_lossy(text);
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {

// Trimmed, without trailing dots, lower case: the form every own name is
// kept and compared in.
std::string reduce(std::string_view name) {
  name = trim_white_space(name);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

bool is_loopback(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kOne;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string and reads nothing past it; longer
  // texts are no address.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  IpAddress out;
  // IPv4 fills the first four bytes and leaves the rest zero, so equal addresses compare equal as
  // whole arrays.
  if (inet_pton(AF_INET, buffer, out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (inet_pton(AF_INET6, buffer, out.bytes.data()) == 1) return out;
  return std::nullopt;
}

std::string host_of(std::string_view host) {
  host = trim_white_space(host);
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    // Without a closing bracket find gives npos and the whole rest is kept: "[fe80::1" becomes
    // "fe80::1".
    host = host.substr(0, host.find(']'));
  } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                          host.find(':', colon + 1) == std::string_view::npos) {
    // Only a single colon can start a port here, since two or more mean a bare IPv6 address. No
    // digits also count as a port, so "studio:" becomes "studio", while "garden:abc" stays whole.
    bool digits = true;
    for (char c : host.substr(colon + 1)) digits = digits && c >= '0' && c <= '9';
    if (digits) host = host.substr(0, colon);
  }
  return reduce(host);
}

std::set<IpAddress> own_addresses() {
  std::set<IpAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // Frees the list on each way out, including an exception from the set.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address.
    if (!i->ifa_addr) continue;
    IpAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.insert(a);
  }
  return out;
}

std::optional<std::string> own_name() {
  // A cut-off host name need not end in a zero byte, so its length is bounded by the buffer.
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  std::string_view name(buffer, strnlen(buffer, sizeof buffer));
  if (name.empty()) return std::nullopt;
  return support::utf8_lossy(name);
}

// Configured names are reduced but keep any port they carry, and host_of takes ports off, so a
// name given with a port matches no Host value.
Names::Names(std::span<const std::string> given, Sources sources) : sources_(std::move(sources)) {
  // An empty name would make an empty Host value own.
  for (const std::string& name : given)
    if (auto reduced = reduce(name); !reduced.empty()) names_.insert(std::move(reduced));
  names_.insert("localhost");
  if (auto name = sources_.name ? sources_.name() : std::nullopt) {
    std::string reduced = reduce(*name);
    if (!reduced.empty()) {
      // A bare name such as "mac-mini" is also known as "mac-mini.local"; a dotted one gets no
      // suffix. The longer name is built before the move empties the short one.
      if (reduced.find('.') == std::string::npos) names_.insert(reduced + ".local");
      names_.insert(std::move(reduced));
    }
  }
  // No lock is needed while the object is being built.
  if (sources_.addresses) addresses_ = sources_.addresses();
}

// Names are tried first, so the usual request for a known name neither parses an address nor waits
// for the mutex.
bool Names::known(std::optional<std::string_view> host) const {
  if (!host) return false;
  std::string name = host_of(*host);
  if (names_.contains(name)) return true;
  auto address = IpAddress::parse(name);
  if (!address) return false;
  if (is_loopback(*address)) return true;
  std::lock_guard lock(mutex_);
  if (addresses_.contains(*address)) return true;
  // One new listing per miss finds an interface that came up later and drops those that have gone.
  // The mutex stays held meanwhile, so other address look-ups wait for it.
  addresses_ = sources_.addresses ? sources_.addresses() : std::set<IpAddress>{};
  return addresses_.contains(*address);
}

}  // namespace qiv_home::names
