// The endpoint's list of address lookup services: publishing fans out to
// every service (through the optional address filter), and resolving merges
// the answers of every resolver into one stream that ends with a final
// failure when nothing was found. It owns the services; the socket's shared
// state owns it.
//
// Thread-safety: every method may be called from any thread. The services,
// the last published data and the filter each have a read-write lock; the
// order is services before last data. An AddressLookupStream is used by one
// task at a time, on a strand: its service streams are driven on the
// executor of the coroutine that first awaits it.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "varrow/address_lookup/address_lookup.h"
#include "varrow/address_lookup/metrics.h"

namespace varrow::address_lookup {

// One element of a merged resolution: an item, a non-fatal service error,
// or the final failure (always the last element).
using LookupOutput = std::variant<Item, Error, AddressLookupFailed>;

class AddressLookupStream {
 public:
  AddressLookupStream(AddressLookupStream&&) noexcept;
  AddressLookupStream& operator=(AddressLookupStream&&) noexcept;
  ~AddressLookupStream();

  // The next output, whichever service produces first; none once ended.
  // Errors: CommonError::Cancelled when the wait was cancelled (Asio
  // per-operation cancellation); nothing is lost, a result that arrives
  // meanwhile is kept for the next call.
  // REQUIRES: the stream is destroyed while the executor it was first
  // awaited on can still run handlers (as for any Asio I/O object).
  boost::asio::awaitable<support::Result<std::optional<LookupOutput>>> next();

 private:
  friend class AddressLookupServices;
  struct Merge;
  // `streams` none: the list held no service at all.
  AddressLookupStream(std::shared_ptr<Metrics> metrics, std::optional<std::vector<std::unique_ptr<ResultStream>>> streams);
  void stop_pumps();

  std::shared_ptr<Metrics> metrics_;
  std::optional<std::vector<std::unique_ptr<ResultStream>>> pending_;  // until the first next()
  bool no_services_ = false;
  std::shared_ptr<Merge> merge_;
  std::vector<Error> errors_;
  bool yielded_item_ = false;
  bool ended_ = false;
};

class AddressLookupServices {
 public:
  explicit AddressLookupServices(std::shared_ptr<Metrics> metrics) : metrics_(std::move(metrics)) {}
  static AddressLookupServices with_metrics(std::shared_ptr<Metrics> metrics) {
    return AddressLookupServices(std::move(metrics));
  }
  AddressLookupServices(const AddressLookupServices&) = delete;
  AddressLookupServices& operator=(const AddressLookupServices&) = delete;
  AddressLookupServices(AddressLookupServices&&) = delete;

  // Replaces the filter; none removes it.
  void set_addr_filter(std::optional<AddrFilter> filter);
  // Appends a service; one added after a publication first gets that data.
  void add_boxed(std::unique_ptr<AddressLookup> service);
  // Releases every service. The last published data is kept.
  void clear();
  // Filters `data`, publishes it to every service and keeps it.
  void publish(const EndpointData& data);
  // Asks every service; never fails by itself.
  AddressLookupStream resolve(const EndpointId& id);

  std::optional<EndpointData> last_data() const;
  std::size_t size() const;
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }

 private:
  mutable std::shared_mutex services_mutex_;
  std::vector<std::unique_ptr<AddressLookup>> services_;
  mutable std::shared_mutex last_data_mutex_;
  std::optional<EndpointData> last_data_;
  mutable std::shared_mutex filter_mutex_;
  std::shared_ptr<const AddrFilter> addr_filter_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace varrow::address_lookup
