/*
 * Keeps tickets in a list ordered by age and finds them through a map from server to list
 * position; both change together under the mutex.
 */
#include "varrow/tls/session_store.h"

namespace varrow::tls {

void SessionStore::put(const EndpointId& server, std::vector<std::uint8_t> ticket) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  // The older ticket goes first, so storing again makes a server newest: with capacity 2, storing
  // A, B, A, C evicts B.
  if (auto it = index_.find(server); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  while (order_.size() >= capacity_) {
    index_.erase(order_.front().server);
    order_.pop_front();
  }
  order_.push_back(Entry{server, std::move(ticket)});
  index_.emplace(server, std::prev(order_.end()));
}

std::optional<std::vector<std::uint8_t>> SessionStore::take(const EndpointId& server) {
  std::lock_guard lock(mu_);
  auto it = index_.find(server);
  if (it == index_.end()) return std::nullopt;
  auto ticket = std::move(it->second->ticket);
  order_.erase(it->second);
  index_.erase(it);
  return ticket;
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace varrow::tls
