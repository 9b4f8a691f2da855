// The mapped addresses of (relay, endpoint) pairs. Unlike the other mapped
// address maps this one forgets: anyone behind a relay can claim any number
// of endpoint ids, so the pairs seen only as datagram sources are kept per
// relay under a cap and age out once unused, while a pair whose remote has
// state here (its remote state actor, which holds every connection and path
// to it) is never dropped.
//
// An address keeps its key while its entry lives; a dropped pair seen again
// gets a fresh address, which QUIC treats as a new path.
//
// Thread-safety: a shared handle like AddrMap; copies share one map under
// one mutex, and every call may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "varrow/addr/relay_url.h"
#include "varrow/key.h"
#include "varrow/socket/mapped_addr.h"

namespace varrow::socket {

class RelayAddrMap {
 public:
  using Key = std::pair<RelayUrl, EndpointId>;
  using Clock = std::chrono::steady_clock;
  // Whether the remote has state here; its pairs are then in use.
  using HasState = std::function<bool(const EndpointId&)>;

  // Pairs seen only as sources, per relay: more than any node has handshakes
  // in progress through one relay, few enough to cost well under a megabyte.
  static constexpr std::size_t kDefaultSourcesPerRelay = 2048;
  // An unused pair of a remote without state goes after this long: longer
  // than a handshake may take and than a connection may sit idle.
  static constexpr std::chrono::seconds kDefaultUnusedLifetime{60};

  RelayAddrMap(std::size_t sources_per_relay = kDefaultSourcesPerRelay,
               Clock::duration unused_lifetime = kDefaultUnusedLifetime);

  // The address of `key`, made on first use: for paths the remote's state
  // opens, which keep it.
  RelayMappedAddr get(const Key& key) const;
  // The address a datagram from `key` arrives with. A new one is made only
  // when `may_create()` says QUIC can take the datagram; making it first drops
  // the relay's unused pairs of remotes without state past their lifetime
  // and, over the cap, the least recently used of them. None when no
  // address exists and `may_create()` is false.
  std::optional<RelayMappedAddr> for_source(const Key& key, const std::function<bool()>& may_create,
                                            const HasState& has_state,
                                            Clock::time_point now = Clock::now()) const;
  // The key `addr` was handed out for, marking it used; none when unknown
  // or dropped.
  std::optional<Key> lookup(const RelayMappedAddr& addr, Clock::time_point now = Clock::now()) const;

  std::size_t size() const;

 private:
  struct Entry {
    Key key;
    RelayMappedAddr addr;
    Clock::time_point used;
  };
  using Lru = std::list<Entry>;  // least recently used first
  struct Inner {
    std::size_t sources_per_relay;
    Clock::duration unused_lifetime;
    std::mutex mutex;
    std::unordered_map<RelayUrl, Lru> per_relay;
    std::unordered_map<Key, Lru::iterator, MappedKeyHash> by_key;
    std::unordered_map<RelayMappedAddr, Lru::iterator, MappedKeyHash> by_addr;
  };

  static void touch(Inner& in, Lru::iterator it, Clock::time_point now);
  static void make_room(Inner& in, Lru& lru, const HasState& has_state, Clock::time_point now);
  static void erase(Inner& in, Lru& lru, Lru::iterator it);

  std::shared_ptr<Inner> inner_;
};

}  // namespace varrow::socket
