// The signed-record resolver: the address lookup service that answers
// `resolve` with the endpoint info of the endpoint's signed record on a
// pkarr relay (provenance "pkarr"). It never publishes.
//
// Thread-safety: shared across threads; each resolve is independent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "varrow/address_lookup/address_lookup.h"
#include "varrow/address_lookup/pkarr_relay_client.h"

namespace varrow::address_lookup {

struct PkarrResolverBuilder final : AddressLookupBuilder {
  explicit PkarrResolverBuilder(RelayUrl relay) : pkarr_relay(std::move(relay)) {}

  RelayUrl pkarr_relay;
  // None: the endpoint's.
  std::shared_ptr<dns::DnsResolver> dns_resolver;
  // Replaced by the endpoint's proxy URL at bind.
  std::optional<std::string> proxy_url;
  std::chrono::milliseconds request_timeout = kDefaultPkarrRequestTimeout;

  std::string debug() const override;
  // Errors: builder_endpoint_closed (no resolver of its own and the
  // endpoint closed), builder_user_error (the HTTP client).
  support::Result<std::unique_ptr<AddressLookup>>
      into_address_lookup(const endpoint::Endpoint& endpoint) && override;
};

class PkarrResolver final : public AddressLookup {
 public:
  // The builder for the default infrastructure's relay (or the staging one).
  static PkarrResolverBuilder ostrel_dns();

  explicit PkarrResolver(PkarrRelayClient client) : pkarr_client_(std::move(client)) {}

  std::string debug() const override;
  std::unique_ptr<ResultStream> resolve(const EndpointId& id) override;

 private:
  PkarrRelayClient pkarr_client_;
};

}  // namespace varrow::address_lookup
