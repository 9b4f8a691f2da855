/*
 * Finds an endpoint by downloading its signed record and decoding it into endpoint info. The
 * builder makes the relay client, taking from the endpoint what it needs; each resolve then
 * returns a stream that runs one download and yields one item or one error.
 */
#include "varrow/address_lookup/pkarr_resolver.h"

#include <fmt/format.h>

#include "support/log.h"
#include "varrow/address_lookup/endpoint_info_records.h"
#include "varrow/address_lookup/endpoint_parts.h"
#include "varrow/address_lookup/once_stream.h"
#include "varrow/address_lookup/pkarr_defaults.h"

namespace varrow::address_lookup {

namespace asio = boost::asio;

std::string PkarrResolverBuilder::debug() const {
  return fmt::format("PkarrResolverBuilder {{ pkarr_relay: {}, dns_resolver: {}, proxy_url: {} }}",
                     pkarr_relay, dns_resolver ? "Some(..)" : "None",
                     proxy_url ? fmt::format("Some({})", *proxy_url) : "None");
}

support::Result<std::unique_ptr<AddressLookup>> PkarrResolverBuilder::into_address_lookup(
    const endpoint::Endpoint& endpoint) && {
  // A copy, so the builder keeps its own resolver, while the relay URL is moved out below.
  auto resolver = dns_resolver;
  if (!resolver) {
    QIV_TRY(auto taken, endpoint_dns_resolver(endpoint));
    resolver = std::move(taken);
  }
  auto client = PkarrRelayClient::with_proxy(std::move(pkarr_relay), endpoint_relay_tls(endpoint),
                                             std::move(resolver), endpoint_proxy_url(endpoint),
                                             request_timeout);
  if (!client)
    return support::fail(builder_user_error(kPkarrProvenance, std::move(client).error()));
  return std::unique_ptr<AddressLookup>(std::make_unique<PkarrResolver>(std::move(*client)));
}

PkarrResolverBuilder PkarrResolver::ostrel_dns() {
  return PkarrResolverBuilder(defaults::pkarr_relay_in_force());
}

std::string PkarrResolver::debug() const {
  return fmt::format("PkarrResolver {{ pkarr_client: PkarrRelayClient {{ pkarr_relay_url: {} }} }}",
                     pkarr_client_.pkarr_relay_url());
}

std::unique_ptr<ResultStream> PkarrResolver::resolve(const EndpointId& id) {
  // The lambda holds copies of the client and the id, so the stream depends on neither this
  // resolver nor the caller's reference. The coroutine reads them through the closure, which
  // therefore has to live until the download ends.
  auto client = pkarr_client_;
  return std::make_unique<OnceStream>([client, id]() -> asio::awaitable<ServiceResult> {
    auto packet = co_await client.resolve(id);
    // The relay error stays inside as the source, so a caller can still read its kind and HTTP
    // status.
    if (!packet) co_return std::unexpected(Error(kPkarrProvenance, std::move(packet).error()));
    auto info = endpoint_info_from_signed_packet(*packet);
    if (!info) co_return std::unexpected(Error(kPkarrProvenance, std::move(info).error()));
    co_return Item{std::move(*info), kPkarrProvenance, std::nullopt};
  });
}

}  // namespace varrow::address_lookup
