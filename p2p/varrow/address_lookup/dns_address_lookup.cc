/*
 * Resolves endpoint ids by reading TXT records through a DNS resolver. The builder settles which
 * resolver to use and moves its domain into the service. Each resolve then wraps one coroutine in
 * a OnceStream; it looks up the record name, parses the texts and gives either an Item or an
 * Error, both labelled with the DNS provenance.
 */
#include "varrow/address_lookup/dns_address_lookup.h"

#include <fmt/format.h>

#include "support/log.h"
#include "varrow/address_lookup/endpoint_info_records.h"
#include "varrow/address_lookup/endpoint_parts.h"
#include "varrow/address_lookup/once_stream.h"

namespace varrow::address_lookup {

namespace asio = boost::asio;
namespace {
constexpr std::string_view kTarget = "varrow::address_lookup::dns";
}

std::string DnsAddressLookupBuilder::debug() const {
  return fmt::format("DnsAddressLookupBuilder {{ origin_domain: {:?}, dns_resolver: {} }}",
                     origin_domain, dns_resolver ? "Some(..)" : "None");
}

support::Result<std::unique_ptr<AddressLookup>> DnsAddressLookupBuilder::into_address_lookup(
    const endpoint::Endpoint& endpoint) && {
  // A resolver set on the builder wins. The endpoint is asked only when there is none, and its
  // error is returned before a service is made.
  auto resolver = dns_resolver;
  if (!resolver) {
    QIV_TRY(auto taken, endpoint_dns_resolver(endpoint));
    resolver = std::move(taken);
  }
  return std::unique_ptr<AddressLookup>(
      std::make_unique<DnsAddressLookup>(std::move(origin_domain), std::move(resolver)));
}

std::string DnsAddressLookup::debug() const {
  return fmt::format("DnsAddressLookup {{ origin_domain: {:?}, dns_resolver: .. }}",
                     origin_domain_);
}

std::unique_ptr<ResultStream> DnsAddressLookup::resolve(const EndpointId& id) {
  // The coroutine captures copies because it may run after this call has returned: the shared
  // pointer keeps the resolver alive, and nothing refers back to this object.
  auto resolver = dns_resolver_;
  auto origin = origin_domain_;
  return std::make_unique<OnceStream>([resolver, origin, id]() -> asio::awaitable<ServiceResult> {
    // Span fields: lookup_id and origin_domain, on every line of this lookup.
    const auto lookup_id = id.fmt_short();
    QIV_TRACE(kTarget, "DnsAddressLookup lookup_id={} origin_domain={}: starting DNS lookup",
              lookup_id, origin);
    auto texts = co_await resolver->lookup_txt_staggered(dns_record_name(id, origin));
    // Lookup errors and parse errors end up in one Result, so the single branch below logs and
    // returns both.
    auto data = texts ? endpoint_data_from_texts(*texts)
                      : support::Result<EndpointData>(std::unexpected(texts.error()));
    if (!data) {
      QIV_DEBUG(kTarget, "DnsAddressLookup lookup_id={} origin_domain={}: DNS lookup failed: {}",
                lookup_id, origin, data.error().to_string());
      co_return std::unexpected(Error(kDnsProvenance, std::move(data).error()));
    }
    auto info = EndpointInfo{id, std::move(*data)};
    QIV_DEBUG(kTarget, "DnsAddressLookup lookup_id={} origin_domain={}: DNS lookup success info={}",
              lookup_id, origin, info.debug());
    co_return Item{std::move(info), kDnsProvenance, std::nullopt};
  });
}

}  // namespace varrow::address_lookup
