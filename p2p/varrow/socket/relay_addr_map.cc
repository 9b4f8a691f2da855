/*
 * Hands out generated addresses that stand for (relay, endpoint) pairs and resolves them back to
 * their pair. Each entry is a node in its relay's list, ordered from least to most recently used,
 * and by_key and by_addr hold iterators to that node, so the three containers must change together
 * under the one mutex. Both get and for_source create entries, but for_source first asks whether
 * it may and makes room; each successful find refreshes the entry.
 */
#include "varrow/socket/relay_addr_map.h"

#include "support/log.h"

namespace varrow::socket {
namespace {
constexpr std::string_view kTarget = "varrow::socket::mapped_addrs";
}  // namespace

RelayAddrMap::RelayAddrMap(std::size_t sources_per_relay, Clock::duration unused_lifetime)
    : inner_(std::make_shared<Inner>()) {
  inner_->sources_per_relay = sources_per_relay;
  inner_->unused_lifetime = unused_lifetime;
}

// Needs the mutex held. Splicing within one list relinks the node without copying it, so the
// iterators kept in by_key and by_addr stay valid. The at() relies on a relay's list staying in
// per_relay once made.
void RelayAddrMap::touch(Inner& in, Lru::iterator it, Clock::time_point now) {
  it->used = now;
  auto& lru = in.per_relay.at(it->key.first);
  lru.splice(lru.end(), lru, it);
}

void RelayAddrMap::erase(Inner& in, Lru& lru, Lru::iterator it) {
  QIV_TRACE(kTarget, "dropped unused addr addr={} key=({}, {})", it->addr.debug(), it->key.first,
            it->key.second.fmt_short());
  in.by_addr.erase(it->addr);
  in.by_key.erase(it->key);
  // Last, because the two index erasures read the address and key out of this node.
  lru.erase(it);
}

void RelayAddrMap::make_room(Inner& in, Lru& lru, const HasState& has_state, Clock::time_point now) {
  // Each entry is looked at once at most: one whose remote has state is in
  // use, and goes to the back as just used.
  for (std::size_t budget = lru.size(); budget > 0 && !lru.empty(); --budget) {
    auto it = lru.begin();
    const bool expired = now - it->used >= in.unused_lifetime;
    // Full already at the cap, not above it, so that a slot is free for the entry the caller
    // inserts next. With a cap of 2 and recent entries A (has state) and B (none), A moves to the
    // back, B is dropped, and the new entry makes two again.
    const bool full = lru.size() >= in.sources_per_relay;
    // The list runs in order of use, so when the front has not expired, those behind it have not
    // either.
    if (!expired && !full) return;
    if (has_state && has_state(it->key.second)) {
      touch(in, it, now);
      continue;
    }
    erase(in, lru, it);
  }
}

RelayMappedAddr RelayAddrMap::get(const Key& key) const {
  std::lock_guard lock(inner_->mutex);
  auto& in = *inner_;
  const auto now = Clock::now();
  if (auto it = in.by_key.find(key); it != in.by_key.end()) {
    touch(in, it->second, now);
    return it->second->addr;
  }
  // A generated address may equal one in use; by_addr can hold one entry per address, so it is
  // drawn again until unused.
  RelayMappedAddr addr = RelayMappedAddr::generate();
  while (in.by_addr.contains(addr)) addr = RelayMappedAddr::generate();
  auto& lru = in.per_relay[key.first];
  auto it = lru.insert(lru.end(), Entry{key, addr, now});
  in.by_key.emplace(key, it);
  in.by_addr.emplace(addr, it);
  QIV_TRACE(kTarget, "generated new addr addr={} key=({}, {})", addr.debug(), key.first, key.second.fmt_short());
  return addr;
}

std::optional<RelayMappedAddr> RelayAddrMap::for_source(const Key& key, const std::function<bool()>& may_create,
                                                        const HasState& has_state, Clock::time_point now) const {
  std::lock_guard lock(inner_->mutex);
  auto& in = *inner_;
  if (auto it = in.by_key.find(key); it != in.by_key.end()) {
    touch(in, it->second, now);
    return it->second->addr;
  }
  // Asked with the mutex held, as has_state is below, so neither callback may call into this map.
  // A refusal returns before per_relay gains a list for the relay.
  if (!may_create()) return std::nullopt;
  auto& lru = in.per_relay[key.first];
  // Past the cap only when every pair left is in use: those are bounded by
  // the remotes that have state.
  make_room(in, lru, has_state, now);
  RelayMappedAddr addr = RelayMappedAddr::generate();
  while (in.by_addr.contains(addr)) addr = RelayMappedAddr::generate();
  auto it = lru.insert(lru.end(), Entry{key, addr, now});
  in.by_key.emplace(key, it);
  in.by_addr.emplace(addr, it);
  QIV_TRACE(kTarget, "generated new addr addr={} key=({}, {})", addr.debug(), key.first, key.second.fmt_short());
  return addr;
}

std::optional<RelayAddrMap::Key> RelayAddrMap::lookup(const RelayMappedAddr& addr, Clock::time_point now) const {
  std::lock_guard lock(inner_->mutex);
  auto& in = *inner_;
  auto it = in.by_addr.find(addr);
  if (it == in.by_addr.end()) return std::nullopt;
  // Resolving an address counts as use, which restarts its unused lifetime.
  touch(in, it->second, now);
  return it->second->key;
}

std::size_t RelayAddrMap::size() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->by_key.size();
}

}  // namespace varrow::socket
