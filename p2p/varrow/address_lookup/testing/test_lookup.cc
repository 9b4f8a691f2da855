#include "varrow/address_lookup/testing/test_lookup.h"

#include <fmt/format.h>

namespace varrow::address_lookup::testing {
namespace {

class FeedStream final : public ResultStream {
 public:
  explicit FeedStream(support::async::Receiver<ServiceResult> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<std::optional<ServiceResult>> next() override {
    auto r = co_await rx_.recv();
    if (!r) co_return std::nullopt;  // closed, or cancelled while stopping
    co_return std::move(*r);
  }

 private:
  support::async::Receiver<ServiceResult> rx_;
};

}  // namespace

std::string TestLookup::debug() const { return fmt::format("TestLookup({})", provenance_); }

void TestLookup::publish(const EndpointData& data) {
  std::lock_guard lock(shared_->mutex);
  shared_->published.push_back(data);
}

std::unique_ptr<ResultStream> TestLookup::resolve(const EndpointId& id) {
  std::lock_guard lock(shared_->mutex);
  shared_->resolved.push_back(id);
  if (!resolves_) return nullptr;
  auto [tx, rx] = support::async::channel<ServiceResult>(16);
  shared_->feeds.emplace_back(std::move(tx));
  return std::make_unique<FeedStream>(std::move(rx));
}

Item make_item(std::string_view provenance, const EndpointId& id, std::set<TransportAddr> addrs) {
  return Item{EndpointInfo{id, EndpointData{std::move(addrs), std::nullopt}}, provenance, std::nullopt};
}

}  // namespace varrow::address_lookup::testing
