/*
 * Each preset takes a builder by value and hands it through setters that consume it, so every step
 * has to take back the builder it gave away. The larger preset runs the smaller one first, so a
 * change to the crypto provider made there reaches both.
 */
#include "varrow/endpoint/presets.h"

#include <memory>

#include "varrow/address_lookup/dns_address_lookup.h"
#include "varrow/address_lookup/pkarr_publisher.h"
#include "varrow/address_lookup/pkarr_resolver.h"
#include "varrow/endpoint/default_relays.h"

namespace varrow::endpoint {

Builder Minimal::apply(Builder builder) const {
  return std::move(builder).crypto_provider(tls::CryptoProvider::default_provider());
}

Builder Ostrel::apply(Builder builder) const {
  builder = Minimal().apply(std::move(builder));
  builder = std::move(builder).address_lookup(
      std::make_unique<address_lookup::PkarrPublisherBuilder>(address_lookup::PkarrPublisher::ostrel_dns()));
  builder = std::move(builder).address_lookup(
      std::make_unique<address_lookup::PkarrResolverBuilder>(address_lookup::PkarrResolver::ostrel_dns()));
  // The relay choice below asks the same switch, which keeps the DNS origin and the relays on the
  // same infrastructure.
  auto origin = force_staging_infra() ? defaults::staging::default_dns_origin_domain()
                                      : defaults::prod::default_dns_origin_domain();
  builder = std::move(builder).address_lookup(std::make_unique<address_lookup::DnsAddressLookupBuilder>(origin));
  return std::move(builder).relay_mode(force_staging_infra() ? RelayMode::staging()
                                                             : RelayMode::default_relays());
}

}  // namespace varrow::endpoint
