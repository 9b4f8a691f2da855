// The endpoint's DNS resolver: c-ares driven from Asio. It answers the TXT
// records of a name (endpoint information) and the IPv4 and IPv6 addresses
// of a host (the connection layer's HTTP clients and relay dials), each
// once or as a staggered lookup (staggered.h).
//
// Names under the reserved "invalid." domain are answered "not found"
// without asking any server. The name servers are the system's (/etc/resolv.conf) unless the
// configuration names its own, which is how tests point an endpoint at a
// DNS server of their own. c-ares keeps no cache; `reset` drops the
// channel and its open queries and starts afresh from the configuration
// (after a major network change the system's servers may have changed).
//
// Thread-safety: shared by reference count; every operation may be called
// and awaited from any thread. The c-ares channel sits behind one mutex,
// held only inside c-ares calls, never across a wait.
// REQUIRES: the executor given to `create` outlives the resolver.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/addr/socket_addr.h"

namespace varrow::dns {

struct ResolverConfig {
  // Empty: the system's name servers.
  std::vector<SocketAddr> name_servers;
  // Per query and server; c-ares tries every server `tries` times.
  std::chrono::milliseconds query_timeout{1000};
  int tries = 2;

  bool operator==(const ResolverConfig&) const = default;
};

class DnsResolver : public std::enable_shared_from_this<DnsResolver> {
 public:
  // Errors: c-ares could not start (its message).
  static support::Result<std::shared_ptr<DnsResolver>> create(boost::asio::any_io_executor executor,
                                                              ResolverConfig config = {});

  virtual ~DnsResolver() = default;

  // The texts of the TXT records of `name`, one per record (a record's
  // character strings joined). Errors: "DNS lookup of {name} failed: ..."
  // with c-ares's reason (no such name, no data, time-out, refused, ...).
  virtual boost::asio::awaitable<support::Result<std::vector<std::string>>> lookup_txt(
      std::string name) = 0;
  // The IPv4 and IPv6 addresses of `host`, in the order the resolver gave
  // them; an IP address in text form is its own answer.
  virtual boost::asio::awaitable<support::Result<std::vector<IpAddr>>> lookup_ipv4_ipv6(
      std::string host) = 0;

  boost::asio::awaitable<support::Result<std::vector<std::string>>> lookup_txt_staggered(
      std::string name);
  boost::asio::awaitable<support::Result<std::vector<IpAddr>>> lookup_ipv4_ipv6_staggered(
      std::string host);

  // Drops the channel (open queries fail) and makes a new one.
  virtual void reset() = 0;
  virtual const ResolverConfig& config() const = 0;
  // The executor its lookups wait on (the one given to `create`).
  virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace varrow::dns
