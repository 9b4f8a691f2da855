// A result stream that runs one piece of work when first asked and yields
// its one result, then ends: the shape of every resolver of this system.
//
// Thread-safety: one task at a time, as every ResultStream.
#pragma once

#include <functional>
#include <utility>

#include "varrow/address_lookup/address_lookup.h"

namespace varrow::address_lookup {

class OnceStream final : public ResultStream {
 public:
  explicit OnceStream(std::function<boost::asio::awaitable<ServiceResult>()> work)
      : work_(std::move(work)) {}

  boost::asio::awaitable<std::optional<ServiceResult>> next() override {
    if (!work_) co_return std::nullopt;
    auto work = std::move(work_);
    work_ = nullptr;
    ServiceResult result = co_await work();
    co_return std::optional<ServiceResult>(std::move(result));
  }

 private:
  std::function<boost::asio::awaitable<ServiceResult>()> work_;
};

}  // namespace varrow::address_lookup
