/*
 * Keeps a list of lookup services, hands each publication to all of them, and turns a resolve into
 * one merged stream of their answers. Resolving gathers the services' streams without driving
 * them; the first next() opens a channel and spawns one pump per stream, and later calls read from
 * that channel. Errors are passed on as outputs and also collected, so that a lookup without an
 * item can end in a failure that carries them. Destroying a merged stream, or assigning over it,
 * cancels its pumps on the executor they run on.
 */
#include "varrow/address_lookup/services.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/async/channel.h"
#include "support/log.h"

namespace varrow::address_lookup {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "varrow::address_lookup";

// Forwards one service's results into the merged channel until the service
// ends, the consumer is gone, or the merge is cancelled.
asio::awaitable<void> pump(std::unique_ptr<ResultStream> stream, support::async::Sender<ServiceResult> out,
                           std::shared_ptr<asio::cancellation_signal> keep_alive) {
  (void)keep_alive;  // the signal must outlive this operation's slot
  for (;;) {
    auto result = co_await stream->next();
    if (!result) co_return;
    if (!co_await out.send(std::move(*result))) co_return;
  }
}

}  // namespace

std::string Item::debug() const {
  return fmt::format("Item {{ endpoint_info: {}, provenance: {:?}, last_updated: {} }}", endpoint_info.debug(),
                     provenance, last_updated ? fmt::format("Some({})", *last_updated) : std::string("None"));
}

// Exists from the first next() on. The pumps hold a Sender and their own signal but not this
// struct, so they do not keep the receiver alive. An empty `signals` means there is nothing left
// to cancel.
struct AddressLookupStream::Merge {
  explicit Merge(support::async::Receiver<ServiceResult> r) : rx(std::move(r)) {}
  support::async::Receiver<ServiceResult> rx;
  asio::any_io_executor executor;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
};

AddressLookupStream::AddressLookupStream(std::shared_ptr<Metrics> metrics,
                                         std::optional<std::vector<std::unique_ptr<ResultStream>>> streams)
    : metrics_(std::move(metrics)) {
  // None and an empty vector differ: an empty vector means services exist but gave no stream,
  // which ends in no_results instead of no_service_configured.
  no_services_ = !streams.has_value();
  pending_ = std::move(streams);
}

AddressLookupStream::AddressLookupStream(AddressLookupStream&&) noexcept = default;

AddressLookupStream& AddressLookupStream::operator=(AddressLookupStream&& other) noexcept {
  if (this != &other) {
    // Has to come before merge_ is replaced, since the old signals are reachable through it.
    stop_pumps();
    metrics_ = std::move(other.metrics_);
    pending_ = std::move(other.pending_);
    no_services_ = other.no_services_;
    merge_ = std::move(other.merge_);
    errors_ = std::move(other.errors_);
    yielded_item_ = other.yielded_item_;
    ended_ = other.ended_;
  }
  return *this;
}

AddressLookupStream::~AddressLookupStream() { stop_pumps(); }

void AddressLookupStream::stop_pumps() {
  if (!merge_ || merge_->signals.empty()) return;
  // The pumps run on the merge's executor; cancel them there.
  asio::post(merge_->executor, [signals = std::move(merge_->signals)] {
    for (const auto& s : signals) s->emit(asio::cancellation_type::terminal);
  });
  merge_->signals.clear();
}

asio::awaitable<support::Result<std::optional<LookupOutput>>> AddressLookupStream::next() {
  if (ended_) co_return std::nullopt;
  if (no_services_) {
    ended_ = true;
    metrics_->lookups_failed.inc();
    co_return AddressLookupFailed::no_service_configured();
  }
  if (pending_) {
    auto streams = std::move(*pending_);
    // Done once: with pending_ reset, a call after a cancelled wait goes straight to recv() and
    // finds the same pumps still running.
    pending_.reset();
    // Sized by the number of streams; the max covers an empty list, where no pump starts and the
    // channel closes as soon as this block ends.
    auto [tx, rx] = support::async::channel<ServiceResult>(std::max<std::size_t>(1, streams.size()));
    merge_ = std::make_shared<Merge>(std::move(rx));
    merge_->executor = co_await asio::this_coro::executor;
    for (auto& s : streams) {
      auto signal = std::make_shared<asio::cancellation_signal>();
      merge_->signals.push_back(signal);
      // Taken before the spawn because `signal` is moved into the pump in that same call. Each
      // pump has its own slot, so cancelling the caller's wait does not reach it.
      auto slot = signal->slot();
      asio::co_spawn(merge_->executor, pump(std::move(s), tx, std::move(signal)),
                     asio::bind_cancellation_slot(slot, asio::detached));
    }
    // `tx` goes here: the channel closes once every pump has ended.
  }
  auto got = co_await merge_->rx.recv();
  if (!got) {
    // Checked before ended_ is set, so a cancelled wait leaves the stream usable.
    if (got.error().is(support::CommonError::Cancelled)) co_return std::unexpected(std::move(got).error());
    // Every service stream has ended.
    ended_ = true;
    merge_->signals.clear();
    if (yielded_item_) co_return std::nullopt;
    metrics_->lookups_failed.inc();
    co_return AddressLookupFailed::no_results(std::move(errors_));
  }
  if (got->has_value()) {
    yielded_item_ = true;
    metrics_->service_results.get_or_create((*got)->provenance).inc();
    co_return LookupOutput(std::move(**got));
  }
  Error error = std::move(*got).error();
  QIV_DEBUG(kTarget, "address lookup error: {}", error.to_string());
  metrics_->service_errors.get_or_create(error.provenance()).inc();
  errors_.push_back(error);
  co_return LookupOutput(std::move(error));
}

void AddressLookupServices::set_addr_filter(std::optional<AddrFilter> filter) {
  std::shared_ptr<const AddrFilter> next;
  if (filter) next = std::make_shared<const AddrFilter>(std::move(*filter));
  std::unique_lock lock(filter_mutex_);
  addr_filter_.swap(next);
  // the previous filter is released after the lock, with `next`
}

void AddressLookupServices::add_boxed(std::unique_ptr<AddressLookup> service) {
  std::optional<EndpointData> data;
  {
    // Copied out so that the service's publish runs without this lock. The data was filtered when
    // it was published; a filter set since then is not applied to it.
    std::shared_lock lock(last_data_mutex_);
    data = last_data_;
  }
  // A service added late starts with the current data.
  if (data) service->publish(*data);
  std::unique_lock lock(services_mutex_);
  services_.push_back(std::move(service));
}

void AddressLookupServices::clear() {
  // Declared outside the locked block, so the services are destroyed after the lock is released.
  std::vector<std::unique_ptr<AddressLookup>> released;
  {
    std::unique_lock lock(services_mutex_);
    released.swap(services_);
  }
}

void AddressLookupServices::publish(const EndpointData& data) {
  EndpointData filtered = data;
  {
    std::shared_lock lock(filter_mutex_);
    // The filter replaces the addresses; the other fields go out as given. It runs under the
    // shared lock, so it must not call set_addr_filter.
    if (addr_filter_) filtered.addrs = (*addr_filter_)(data.addrs);
  }
  std::shared_lock services(services_mutex_);
  for (const auto& s : services_) s->publish(filtered);
  std::unique_lock last(last_data_mutex_);
  // Stored even with no service in the list, so one added later still receives it.
  last_data_ = std::move(filtered);
}

AddressLookupStream AddressLookupServices::resolve(const EndpointId& id) {
  metrics_->lookups.inc();
  std::shared_lock lock(services_mutex_);
  if (services_.empty()) return AddressLookupStream(metrics_, std::nullopt);
  std::vector<std::unique_ptr<ResultStream>> streams;
  // A service that returns a null stream is skipped and gets no pump.
  for (const auto& s : services_)
    if (auto stream = s->resolve(id)) streams.push_back(std::move(stream));
  return AddressLookupStream(metrics_, std::move(streams));
}

std::optional<EndpointData> AddressLookupServices::last_data() const {
  std::shared_lock lock(last_data_mutex_);
  return last_data_;
}

std::size_t AddressLookupServices::size() const {
  std::shared_lock lock(services_mutex_);
  return services_.size();
}

}  // namespace varrow::address_lookup
