// The name resolver the connection layer's HTTP clients use (the signed
// record relay client, the network report's HTTPS probes and captive-portal
// check): each host name lookup goes to the endpoint's DNS resolver as a
// staggered lookup of its IPv4 and IPv6 addresses.
//
// Thread-safety: a plain value holding a shared resolver; copy freely.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/dns/resolver.h"

namespace varrow::dns {

class DnsResolverAdapter {
 public:
  explicit DnsResolverAdapter(std::shared_ptr<DnsResolver> resolver)
      : resolver_(std::move(resolver)) {}

  // Each address with port 0 (the client puts in the port it dials), in
  // the resolver's order. Errors: the staggered lookup's failure.
  boost::asio::awaitable<support::Result<std::vector<SocketAddr>>> resolve(std::string host) const;

  const std::shared_ptr<DnsResolver>& resolver() const { return resolver_; }

 private:
  std::shared_ptr<DnsResolver> resolver_;
};

}  // namespace varrow::dns
