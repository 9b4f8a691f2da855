// A scriptable address lookup service for tests: it records what it was
// asked to publish, and each resolve gets a result stream that the test
// feeds through a channel (closing the feed ends the stream).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "support/async/channel.h"
#include "varrow/address_lookup/address_lookup.h"

namespace varrow::address_lookup::testing {

class TestLookup final : public AddressLookup {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<EndpointData> published;
    std::vector<EndpointId> resolved;
    // One feed per resolve, in call order; reset one to end its stream.
    std::vector<std::optional<support::async::Sender<ServiceResult>>> feeds;
  };

  // `resolves` false: a publisher only, `resolve` answers none.
  TestLookup(std::string_view provenance, bool resolves, std::shared_ptr<Shared> shared)
      : provenance_(provenance), resolves_(resolves), shared_(std::move(shared)) {}

  std::string debug() const override;
  void publish(const EndpointData& data) override;
  std::unique_ptr<ResultStream> resolve(const EndpointId& id) override;

 private:
  std::string_view provenance_;
  bool resolves_;
  std::shared_ptr<Shared> shared_;
};

// An item of `provenance` about `id` with one address per entry of `addrs`.
Item make_item(std::string_view provenance, const EndpointId& id, std::set<TransportAddr> addrs);

}  // namespace varrow::address_lookup::testing
