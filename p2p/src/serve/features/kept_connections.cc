/*
 * Each connection kept gets a fresh number and a task that waits for it to close. That task erases
 * the entry only while the number still matches, and lookups and removals share the one lock.
 */
#include "serve/features/kept_connections.h"

namespace qiv_p2p::serve {

using varrow::endpoint::Connection;

std::optional<Connection> KeptConnections::get(const std::string& device) {
  std::lock_guard held(lock_);
  auto it = by_device_.find(device);
  if (it == by_device_.end()) return std::nullopt;
  return it->second.connection;
}

void KeptConnections::keep(const std::shared_ptr<Service>& node, const std::string& device,
                           const Connection& connection) {
  std::uint64_t number;
  {
    std::lock_guard held(lock_);
    number = next_++;
    by_device_.insert_or_assign(device, Kept{connection, number});
  }
  // The map outlives every node task: it is one of the process's statics.
  node->spawn("a kept connection", [](KeptConnections* self, std::string device, Connection c,
                                      std::uint64_t number) -> Task<void> {
    // The values are coroutine parameters, not lambda captures, so they live as long as the
    // coroutine; captures would be gone with the temporary lambda.
    co_await c.closed();
    self->drop_if(device, number);
  }(this, device, connection, number));
}

void KeptConnections::drop(const std::string& device) {
  std::lock_guard held(lock_);
  by_device_.erase(device);
}

std::optional<Connection> KeptConnections::take(const std::string& device) {
  std::lock_guard held(lock_);
  auto it = by_device_.find(device);
  if (it == by_device_.end()) return std::nullopt;
  Connection taken = std::move(it->second.connection);
  by_device_.erase(it);
  return taken;
}

void KeptConnections::drop_if(const std::string& device, std::uint64_t number) {
  std::lock_guard held(lock_);
  auto it = by_device_.find(device);
  // If connection 0 was replaced by 1, the close of 0 finds number 1 here and leaves the newer
  // entry alone.
  if (it != by_device_.end() && it->second.number == number) by_device_.erase(it);
}

}  // namespace qiv_p2p::serve
