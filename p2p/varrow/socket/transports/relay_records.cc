#include "varrow/socket/transports/relay_records.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace varrow::socket::transports {

std::string RelayRecvDatagram::debug() const {
  return fmt::format("RelayRecvDatagram {{ url: {}, src: {}, datagrams: {} bytes }}", url.as_str(),
                     src.fmt_short(), datagrams.contents.size());
}

bool StatelessRoom::take_one(std::atomic<std::size_t>& n, std::size_t bound) {
  auto now = n.load(std::memory_order_relaxed);
  do {
    if (now >= bound) return false;
  } while (!n.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

std::optional<StatelessRoom::Place> StatelessRoom::take(const RelayUrl& url, bool newcomer) {
  const std::size_t slot = std::hash<std::string_view>{}(url.as_str()) % kRelaySlots;
  if (!take_one(per_relay_[slot], newcomer ? kPerRelay : kPerRelay * 3 / 4)) return std::nullopt;
  if (!take_one(in_all_, newcomer ? kInAll : kInAll * 3 / 4)) {
    per_relay_[slot].fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Place(shared_from_this(), slot);
}

void StatelessRoom::Place::give_back() {
  if (!room_) return;
  room_->per_relay_[slot_].fetch_sub(1, std::memory_order_relaxed);
  room_->in_all_.fetch_sub(1, std::memory_order_relaxed);
  room_.reset();
}

StatelessRoom::Place& StatelessRoom::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    give_back();
    room_ = std::move(o.room_);
    slot_ = o.slot_;
  }
  return *this;
}

std::optional<ReceivedShares::Place> ReceivedShares::take(const EndpointId& src) {
  std::lock_guard lock(mutex_);
  const std::size_t half = capacity_ / 2;
  auto it = held_.find(src);
  const std::size_t mine = it == held_.end() ? 0 : it->second;
  // Shares are counted as the queue fills: whatever a source took below
  // the half, and the top-ups of every source that fell below its share
  // past it, can together reach the whole. The last quarter is held for a
  // source's first batch, so a flood that keeps the queue at three
  // quarters still leaves a real client's first Initial a place.
  // A share is at least one batch: with more sources than the half has
  // places, none would be let in past it, a newcomer no more than the
  // flood's, and the capacity alone bounds the table.
  const bool over_share = taken_ >= half && mine >= std::max<std::size_t>(half / std::max<std::size_t>(held_.size(), 1), 1);
  const bool reserved = taken_ >= capacity_ - capacity_ / 4 && mine > 0;
  if (taken_ >= capacity_ || over_share || reserved) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (it == held_.end()) it = held_.emplace(src, 0).first;
  ++it->second;
  ++taken_;
  return Place(shared_from_this(), src);
}

std::size_t ReceivedShares::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t ReceivedShares::held(const EndpointId& src) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(src);
  return it == held_.end() ? 0 : it->second;
}

std::size_t ReceivedShares::sources() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void ReceivedShares::Place::give_back() {
  if (!shares_) return;
  {
    std::lock_guard lock(shares_->mutex_);
    // A place exists only for a count it added, so its source is there.
    auto it = shares_->held_.find(src_);
    if (--it->second == 0) shares_->held_.erase(it);
    --shares_->taken_;
  }
  shares_.reset();
}

ReceivedShares::Place& ReceivedShares::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    give_back();
    shares_ = std::move(o.shares_);
    src_ = o.src_;
  }
  return *this;
}

std::shared_ptr<const RelayConnectionFailure> RelayConnectionFailure::create(
    support::Error error, std::optional<std::string> auth_denied_reason) {
  return std::shared_ptr<const RelayConnectionFailure>(
      new RelayConnectionFailure(std::move(error), std::move(auth_denied_reason)));
}

std::string RelayConnectionFailure::debug() const {
  return fmt::format("RelayConnectionFailure {{ error: {}, auth_denied_reason: {} }}", error_.to_string(),
                     auth_denied_reason_ ? fmt::format("Some({:?})", *auth_denied_reason_) : "None");
}

std::string debug(const RelayConnectionState& s) {
  if (std::holds_alternative<RelayConnecting>(s)) return "Connecting";
  if (std::holds_alternative<RelayConnected>(s)) return "Connected";
  const auto& d = std::get<RelayDisconnected>(s);
  return fmt::format("Disconnected {{ last_failure: {} }}",
                     d.last_failure ? "Some(" + d.last_failure->debug() + ")" : std::string("None"));
}

void HomeRelayWatch::set_status(const RelayUrl& url, RelayConnectionState state) {
  std::lock_guard lock(gate_->mutex);
  if (!gate_->open) return;
  auto current = inner_.get();
  if (!current || current->url != url) return;
  current->state = std::move(state);
  inner_.set_if_changed(std::move(*current));
}

void HomeRelayWatch::set_home(const RelayStatus& status) {
  std::lock_guard lock(gate_->mutex);
  if (gate_->open) inner_.set_if_changed(status);
}

void HomeRelayWatch::clear() {
  std::lock_guard lock(gate_->mutex);
  if (gate_->open) inner_.set_if_changed(std::nullopt);
}

HomeRelayWatch HomeRelayWatch::own_writer() const {
  HomeRelayWatch w(*this);
  w.gate_ = std::make_shared<Gate>();
  return w;
}

void HomeRelayWatch::stop_writes() {
  std::lock_guard lock(gate_->mutex);
  gate_->open = false;
}

std::string RelayStatus::debug() const {
  return fmt::format("RelayStatus {{ url: {}, state: {} }}", url.as_str(), transports::debug(state));
}

}  // namespace varrow::socket::transports
