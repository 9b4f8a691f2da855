/*
 * Wraps the shared resolver's staggered address lookup for clients that expect socket addresses.
 */
#include "varrow/dns/resolver_adapter.h"

namespace varrow::dns {

boost::asio::awaitable<support::Result<std::vector<SocketAddr>>> DnsResolverAdapter::resolve(
    std::string host) const {
  // The coroutine's own reference keeps the resolver alive if the adapter goes during the wait.
  auto resolver = resolver_;
  auto ips = co_await resolver->lookup_ipv4_ipv6_staggered(std::move(host));
  if (!ips) co_return std::unexpected(std::move(ips).error());
  std::vector<SocketAddr> out;
  out.reserve(ips->size());
  for (const auto& ip : *ips) out.emplace_back(ip, 0);
  co_return out;
}

}  // namespace varrow::dns
