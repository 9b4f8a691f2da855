/*
 * Renders and validates relay settings and implements a table of shared configurations keyed by
 * URL. Readers take the table's mutex shared and writers take it exclusively, so one call is
 * atomic, but a sequence such as contains followed by get is not. Results leave as copied keys or
 * shared pointers, which stay valid after the lock is released and after the entry is replaced or
 * removed.
 */
#include "varrow/socket/transports/relay/relay_map.h"

#include <fmt/format.h>

#include <mutex>

namespace varrow {

std::string RelayConfig::debug() const {
  return fmt::format("RelayConfig {{ url: {}, quic_port: {}, access_token: {} }}", url.as_str(),
                     quic_port ? fmt::format("Some({})", *quic_port) : std::string("None"),
                     access_token ? "Some(<redacted>)" : "None");
}

support::Status check_relay_access_token(std::string_view token) {
  if (token.size() <= kMaxRelayAccessTokenLen) return {};
  return support::fail(fmt::format("access token of {} bytes is longer than the {} a relay takes", token.size(),
                                   kMaxRelayAccessTokenLen));
}

RelayMap::RelayMap() : state_(std::make_shared<State>()) {}

RelayMap RelayMap::from_configs(std::vector<RelayConfig> configs) {
  RelayMap map;
  for (auto& c : configs) {
    // The key is copied out first because the next statement moves the config, its url included,
    // into the shared object. With a repeated URL the last config wins.
    auto url = c.url;
    map.state_->entries.insert_or_assign(std::move(url),
                                         std::make_shared<const RelayConfig>(std::move(c)));
  }
  return map;
}

RelayMap RelayMap::deep_copy() const {
  RelayMap copy;
  std::shared_lock lock(state_->mutex);
  // Copies the pointers, not the configurations; later inserts and removals in one map do not show
  // in the other.
  copy.state_->entries = state_->entries;
  return copy;
}

std::optional<SharedRelayConfig> RelayMap::insert(const RelayUrl& url, SharedRelayConfig config) {
  std::unique_lock lock(state_->mutex);
  auto [it, inserted] = state_->entries.try_emplace(url, config);
  if (inserted) return std::nullopt;
  // For an existing key try_emplace leaves the entry as it was; the swap stores the new pointer
  // and keeps the old one to return.
  std::swap(it->second, config);
  return config;
}

std::optional<SharedRelayConfig> RelayMap::remove(const RelayUrl& url) {
  std::unique_lock lock(state_->mutex);
  auto it = state_->entries.find(url);
  if (it == state_->entries.end()) return std::nullopt;
  auto config = std::move(it->second);
  state_->entries.erase(it);
  return config;
}

std::optional<SharedRelayConfig> RelayMap::get(const RelayUrl& url) const {
  std::shared_lock lock(state_->mutex);
  auto it = state_->entries.find(url);
  if (it == state_->entries.end()) return std::nullopt;
  return it->second;
}

bool RelayMap::contains(const RelayUrl& url) const {
  std::shared_lock lock(state_->mutex);
  return state_->entries.contains(url);
}

std::vector<RelayUrl> RelayMap::urls() const {
  std::shared_lock lock(state_->mutex);
  std::vector<RelayUrl> out;
  out.reserve(state_->entries.size());
  for (const auto& [url, _] : state_->entries) out.push_back(url);
  return out;
}

std::vector<SharedRelayConfig> RelayMap::relays() const {
  std::shared_lock lock(state_->mutex);
  std::vector<SharedRelayConfig> out;
  out.reserve(state_->entries.size());
  for (const auto& [_, config] : state_->entries) out.push_back(config);
  return out;
}

std::size_t RelayMap::size() const {
  std::shared_lock lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace varrow
