// The DNS address lookup: the service that reads an endpoint's information
// from the endpoint info TXT records under an origin domain, through the
// endpoint's DNS resolver, as a staggered lookup (provenance "dns"). It
// only resolves; it publishes nothing.
//
// Thread-safety: shared across threads; each resolve is independent.
#pragma once

#include <memory>
#include <string>

#include "varrow/address_lookup/address_lookup.h"
#include "varrow/dns/resolver.h"

namespace varrow::address_lookup {

inline constexpr std::string_view kDnsProvenance = "dns";

struct DnsAddressLookupBuilder final : AddressLookupBuilder {
  explicit DnsAddressLookupBuilder(std::string origin) : origin_domain(std::move(origin)) {}

  std::string origin_domain;  // fully qualified
  // None: the endpoint's.
  std::shared_ptr<dns::DnsResolver> dns_resolver;

  std::string debug() const override;
  // Errors: builder_endpoint_closed (no resolver of its own and the
  // endpoint closed).
  support::Result<std::unique_ptr<AddressLookup>>
      into_address_lookup(const endpoint::Endpoint& endpoint) && override;
};

class DnsAddressLookup final : public AddressLookup {
 public:
  DnsAddressLookup(std::string origin_domain, std::shared_ptr<dns::DnsResolver> resolver)
      : origin_domain_(std::move(origin_domain)), dns_resolver_(std::move(resolver)) {}

  std::string debug() const override;
  std::unique_ptr<ResultStream> resolve(const EndpointId& id) override;

 private:
  std::string origin_domain_;
  std::shared_ptr<dns::DnsResolver> dns_resolver_;
};

}  // namespace varrow::address_lookup
