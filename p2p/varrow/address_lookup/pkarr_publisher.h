// The signed-record publisher: the address lookup service that makes this
// endpoint findable on a pkarr relay. It keeps the endpoint's latest
// information in a watchable value and one task of its own uploads it as a
// signed record: at once when it changes, again every `republish_interval`
// while it does not, and after a failed upload once more after as many
// seconds as uploads have failed in a row. It never resolves.
//
// By default only the relay URL (and the user data) is published; the
// direct addresses stay out (`filter`).
//
// Thread-safety: `publish` may be called from any thread and never waits.
// Dropping the publisher aborts its task, also in the middle of an upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/async/task_handle.h"
#include "support/async/watchable.h"
#include "varrow/address_lookup/address_lookup.h"
#include "varrow/address_lookup/pkarr_relay_client.h"

namespace varrow::address_lookup {

inline constexpr std::uint32_t kDefaultPkarrTtl = 30;
inline constexpr std::chrono::seconds kDefaultRepublishInterval{300};

// Keeps the relay URLs only.
std::set<TransportAddr> relay_urls_only(const std::set<TransportAddr>& addrs);

class PkarrPublisher;

struct PkarrPublisherBuilder final : AddressLookupBuilder {
  explicit PkarrPublisherBuilder(RelayUrl relay) : pkarr_relay(std::move(relay)) {}

  RelayUrl pkarr_relay;
  std::uint32_t ttl = kDefaultPkarrTtl;
  std::chrono::milliseconds republish_interval = kDefaultRepublishInterval;
  AddrFilter filter = relay_urls_only;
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

  // Makes the relay client and starts the task on `executor`.
  // REQUIRES: `dns_resolver` is set. Errors: the HTTP client.
  support::Result<std::unique_ptr<PkarrPublisher>> build(
      boost::asio::any_io_executor executor, SecretKey secret_key,
      std::shared_ptr<const socket::transports::relay::RelayTlsConfig> tls) &&;
};

class PkarrPublisher final : public AddressLookup {
 public:
  // The builder for the default infrastructure's relay (or the staging one).
  static PkarrPublisherBuilder ostrel_dns();

  PkarrPublisher(EndpointId id, support::async::Watchable<std::optional<EndpointInfo>> watchable,
                 AddrFilter filter, support::async::TaskHandle<void> task)
      : endpoint_id_(id),
        watchable_(std::move(watchable)),
        addr_filter_(std::move(filter)),
        drop_guard_(std::move(task)) {}

  std::string debug() const override;
  void publish(const EndpointData& data) override { update_endpoint_data(data); }
  // Filters `data` and hands it to the task; returns at once.
  void update_endpoint_data(const EndpointData& data);

 private:
  EndpointId endpoint_id_;
  support::async::Watchable<std::optional<EndpointInfo>> watchable_;
  AddrFilter addr_filter_;
  support::async::TaskHandle<void> drop_guard_;
};

}  // namespace varrow::address_lookup
