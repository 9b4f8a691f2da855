#include "varrow/socket/remote_map/path_state.h"

#include <algorithm>

#include "support/log.h"

namespace varrow::socket {

namespace {
constexpr std::string_view kTarget = "varrow::socket::remote_map::path_state";
using transports::Addr;
using Status = PathStateStatus::Kind;
}  // namespace

support::metrics::Counter& RemotePathState::added_counter(const Addr& addr) const {
  switch (addr.kind()) {
    case Addr::Kind::Ip: return metrics_->transport_ip_paths_added;
    case Addr::Kind::Relay: return metrics_->transport_relay_paths_added;
    case Addr::Kind::Custom: return metrics_->transport_custom_paths_added;
  }
  std::abort();
}

support::metrics::Counter& RemotePathState::removed_counter(const Addr& addr) const {
  switch (addr.kind()) {
    case Addr::Kind::Ip: return metrics_->transport_ip_paths_removed;
    case Addr::Kind::Relay: return metrics_->transport_relay_paths_removed;
    case Addr::Kind::Custom: return metrics_->transport_custom_paths_removed;
  }
  std::abort();
}

void RemotePathState::insert_multiple(const std::vector<Addr>& addrs, const Source& source) {
  Instant now = clock_();
  bool was_empty = paths_.empty();
  for (const auto& addr : addrs) paths_[addr].sources[source] = now;
  QIV_TRACE(kTarget, "added addressing information");
  if (was_empty && !paths_.empty()) emit_pending_resolve_requests(ResolveReply{});
  prune_paths();
}

void RemotePathState::opened_path(const Addr& addr) {
  added_counter(addr).inc();
  auto& entry = paths_[addr];
  entry.status = PathStateStatus{Status::Open, {}};
  entry.sources[Source::path_opened()] = clock_();
  emit_pending_resolve_requests(ResolveReply{});
  prune_paths();
}

void RemotePathState::abandoned_path(const Addr& addr) {
  auto it = paths_.find(addr);
  if (it == paths_.end()) return;
  auto& status = it->second.status;
  switch (status.kind) {
    case Status::Open:
      removed_counter(addr).inc();
      [[fallthrough]];
    case Status::Inactive:
      status = PathStateStatus{Status::Inactive, clock_()};
      break;
    case Status::Untried:
    case Status::Unusable:
      status = PathStateStatus{Status::Unusable, {}};
      break;
  }
}

void RemotePathState::emit_pending_resolve_requests(const ResolveReply& result) {
  if (pending_resolve_requests_.empty()) return;
  ResolveReply answer;
  if (paths_.empty()) {
    if (result)
      answer = std::unexpected(address_lookup::AddressLookupFailed::no_results({}));
    else
      answer = result;
  }
  auto waiting = std::move(pending_resolve_requests_);
  pending_resolve_requests_.clear();
  for (auto& reply : waiting) (void)reply.send(answer);  // a requester that gave up is skipped
}

void RemotePathState::prune_paths() {
  if (paths_.size() < kMaxPaths) return;
  std::size_t candidates = 0;
  for (const auto& [addr, _] : paths_) candidates += addr.is_relay() ? 0 : 1;
  if (candidates < kMaxPaths) return;

  std::vector<Addr> unusable;
  std::vector<std::pair<Instant, Addr>> inactive;
  for (const auto& [addr, state] : paths_) {
    if (addr.is_relay()) continue;
    if (state.status.kind == Status::Unusable) unusable.push_back(addr);
    if (state.status.kind == Status::Inactive) inactive.emplace_back(state.status.since, addr);
  }
  // With nothing but unusable entries, keep some of them.
  if (unusable.size() == paths_.size()) unusable.erase(unusable.end() - kMaxPaths, unusable.end());
  std::stable_sort(inactive.begin(), inactive.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t drop_inactive = std::min(kPruneInactive, inactive.size());
  for (const auto& addr : unusable) paths_.erase(addr);
  for (std::size_t i = inactive.size() - drop_inactive; i < inactive.size(); ++i) paths_.erase(inactive[i].second);
}

Addr to_transports_addr(const TransportAddr& addr, const EndpointId& remote) {
  switch (addr.kind()) {
    case TransportAddr::Kind::Ip: return Addr::from(addr.ip());
    case TransportAddr::Kind::Relay: return Addr::relay(addr.relay(), remote);
    case TransportAddr::Kind::Custom: return Addr(addr.custom());
  }
  std::abort();
}

bool handle_address_lookup_item(RemotePathState& state, const EndpointId& remote,
                                const std::optional<address_lookup::LookupOutput>& output) {
  using address_lookup::AddressLookupFailed;
  using address_lookup::Item;
  if (!output) {
    state.emit_pending_resolve_requests(ResolveReply{});
    return false;
  }
  if (const auto* failed = std::get_if<AddressLookupFailed>(&*output)) {
    if (failed->kind() == AddressLookupFailed::Kind::NoServiceConfigured)
      QIV_TRACE(kTarget, "Address Lookup not configured");
    else
      QIV_DEBUG(kTarget, "Address Lookup failed: {}", failed->message());
    state.emit_pending_resolve_requests(std::unexpected(*failed));
    return false;
  }
  if (const auto* item = std::get_if<Item>(&*output)) {
    if (item->endpoint_info.endpoint_id != remote) {
      QIV_WARN(kTarget, "Address Lookup emitted item for wrong remote endpoint item={}", item->debug());
      return true;
    }
    std::vector<transports::Addr> addrs;
    for (const auto& a : item->endpoint_info.data.addrs) addrs.push_back(to_transports_addr(a, remote));
    state.insert_multiple(addrs, Source::lookup(item->provenance));
  }
  // A single service's error is not the lookup's end.
  return true;
}

}  // namespace varrow::socket
