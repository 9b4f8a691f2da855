// The interface every address lookup service implements: it publishes this
// endpoint's data (a publisher) and/or resolves other endpoints' ids to
// their data (a resolver), and the builder through which a service is
// configured before the endpoint exists.
//
// Thread-safety: services are shared across threads; `publish` and
// `resolve` must return quickly and never call back into the endpoint's
// list of services. A result stream is used by one task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "varrow/address_lookup/endpoint_data.h"
#include "varrow/address_lookup/error.h"
#include "varrow/key.h"

namespace varrow::endpoint {
class Endpoint;
}

namespace varrow::address_lookup {

// One answer of a service.
struct Item {
  EndpointInfo endpoint_info;
  // Names the service that produced it ("pkarr", "dns"); a literal.
  std::string_view provenance;
  // When the information was made; the services of this system leave it empty.
  std::optional<std::uint64_t> last_updated;

  std::string debug() const;
};

using ServiceResult = std::expected<Item, Error>;

// The answers of one service to one resolve.
class ResultStream {
 public:
  virtual ~ResultStream() = default;
  // The next result; none once the service has nothing more to say. Must
  // honour Asio per-operation cancellation without losing a result.
  virtual boost::asio::awaitable<std::optional<ServiceResult>> next() = 0;
};

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual std::string debug() const = 0;
  // Publishes this endpoint's data; must not block (a publisher works on a
  // task of its own). A service that does not publish ignores it.
  virtual void publish(const EndpointData& data) { (void)data; }
  // Starts resolving `id`; null when this service does not resolve.
  virtual std::unique_ptr<ResultStream> resolve(const EndpointId& id) {
    (void)id;
    return nullptr;
  }
};

class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  virtual std::string debug() const = 0;
  // Consumes the builder and makes the service for the bound endpoint.
  // Errors: builder_user_error (the service refused its configuration) or
  // builder_endpoint_closed (the endpoint closed meanwhile).
  virtual support::Result<std::unique_ptr<AddressLookup>> into_address_lookup(const endpoint::Endpoint& endpoint) && = 0;
};

using DynAddressLookupBuilder = std::unique_ptr<AddressLookupBuilder>;

}  // namespace varrow::address_lookup
