// `VersionVector`: for each peer, the counter one past the last op of that
// peer that a version includes. An absent peer, a zero counter and a
// negative counter all mean "nothing of that peer"; comparisons, the diff,
// the intersection and the extension read counters clamped at 0.
//
// `ImVersionVector` is the same mapping in a persistent hash trie: a copy
// costs one reference count and an update copies only the path it changes,
// so that the causal graph's nodes can each keep a version vector cheaply.
//
// Value types, used by one thread at a time; an `ImVersionVector` may be
// copied to and read from other threads (its nodes are never changed once
// shared).
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "support/record/record.h"
#include "vesk-common/error.h"
#include "vesk-common/id.h"
#include "vesk-common/span.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/peer_trie.h"

namespace vesk_internal {

using vesk_common::CounterSpan;

// Per peer a span of counters. Open addressing: a version of many peers is
// copied, compared and walked at every import, where a node per entry cost
// an allocation each.
using PeerSpans = boost::unordered_flat_map<PeerID, CounterSpan, PeerHash>;

struct VersionVectorDiff {
  // Spans the left vector has and the right one lacks, and the reverse.
  PeerSpans left;
  PeerSpans right;
};

class VersionVector {
 public:
  // Open addressing, as PeerSpans: entries move when the map grows.
  using Map = boost::unordered_flat_map<PeerID, Counter, PeerHash>;

  VersionVector() = default;
  VersionVector(std::initializer_list<std::pair<const PeerID, Counter>> entries) {
    for (const auto& [peer, c] : entries) insert(peer, c);
  }
  // Copies share the map until one of them writes: the version of a
  // document of many peers is copied at every import and export (the
  // version before it, the replay's base and running version), and a
  // copy of each entry cost a pass over every peer each time. The entry
  // memo stays behind: it points into a map its holder may no longer own.
  VersionVector(const VersionVector& other) : map_(other.map_), print_(other.print_) {}
  VersionVector(VersionVector&& other) noexcept : map_(std::move(other.map_)), print_(other.print_) {
    other.last_ = nullptr;
    other.print_ = 0;
  }
  VersionVector& operator=(const VersionVector& other) {
    if (this != &other) {
      last_ = nullptr;
      map_ = other.map_;
      print_ = other.print_;
    }
    return *this;
  }
  VersionVector& operator=(VersionVector&& other) noexcept {
    if (this != &other) {
      last_ = nullptr;
      other.last_ = nullptr;
      map_ = std::move(other.map_);
      print_ = std::exchange(other.print_, 0);
    }
    return *this;
  }

  // The stored counter, unclamped.
  std::optional<Counter> get(PeerID peer) const {
    if (last_ != nullptr && last_->first == peer) return last_->second;
    return get_slow(peer);
  }
  void insert(PeerID peer, Counter counter) {
    if (last_ == nullptr || last_->first != peer || !owned()) last_ = &*own().try_emplace(peer, 0).first;
    print_ += print_step(peer, last_->second, counter);
    last_->second = counter;
  }
  void remove(PeerID peer) {
    last_ = nullptr;
    if (!map_) return;
    auto it = map_->find(peer);
    if (it == map_->end()) return;
    print_ -= entry_print(peer, it->second);
    own().erase(peer);
  }
  std::size_t size() const { return map_ ? map_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Map& map() const { return map_ ? *map_ : empty_map(); }
  Map::const_iterator begin() const { return map().begin(); }
  Map::const_iterator end() const { return map().end(); }
  // Whether both are copies of one version that neither changed since:
  // then they are equal without a look at their entries.
  bool same_copy_as(const VersionVector& other) const { return map_ == other.map_; }
  // The sum of every entry's print (`entry_print`), kept as entries
  // change: two versions whose prints differ differ, and a version that
  // agrees with another on a few peers agrees on all others when its print
  // with those peers' entries replaced by the other's is the other's (but
  // for a chance of 2^-64 per such check; the prints are keyed by a seed of
  // the process that no input sees).
  std::uint64_t print() const { return print_; }
  // The print of one entry, 0 for a counter of 0 or below.
  static std::uint64_t entry_print(PeerID peer, Counter counter) {
    return counter_print(peer_print(peer), counter);
  }
  // What a version's print changes by when `peer`'s counter goes from
  // `from` to `to`. Trackers move counters once per op applied, so the
  // peer's half of the hash is made once for both ends.
  static std::uint64_t print_step(PeerID peer, Counter from, Counter to) {
    const std::uint64_t keyed = peer_print(peer);
    return counter_print(keyed, to) - counter_print(keyed, from);
  }

  // Every peer has the same clamped counter in both.
  friend bool operator==(const VersionVector& a, const VersionVector& b);
  // less, equivalent, greater, or unordered for concurrent versions.
  std::partial_ordering partial_cmp(const VersionVector& other) const;
  VersionVectorDiff diff(const VersionVector& other) const;
  VersionVector intersection(const VersionVector& other) const;
  bool includes_id(ID id) const;
  // Whether this holds every op `other` holds; walks `other` only.
  bool includes_all_of(const VersionVector& other) const;
  // Raises counters to the given pairs; never lowers one, never adds a zero.
  void extend_to_include_vv(std::span<const std::pair<PeerID, Counter>> pairs);
  void extend_to_include_vv(const VersionVector& other);

  // The compact record form: entry count, then peer and zig-zagged counter
  // per entry, by ascending peer (readers take any order).
  void write(support::record::Writer& w) const;
  std::vector<std::uint8_t> encode() const;
  // Fails with the record reader's unexpected-end or varint errors; never
  // reserves room for more than 65,536 entries up front.
  static support::Result<VersionVector> read(support::record::Reader& r);
  static support::Result<VersionVector> decode(std::span<const std::uint8_t> bytes);

  // "VersionVector({1: 2, 3: 4})"; the pretty form one entry a line.
  std::string debug(bool pretty = false) const;

 private:
  std::optional<Counter> get_slow(PeerID peer) const;
  static const Map& empty_map();
  // Whether no other copy shares the map, so that it may be written.
  bool owned() const {
    if (map_.use_count() != 1) return false;
    // The last other holder let go, maybe on another thread: its reads
    // come before the writes here.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  // The map, made this copy's own first.
  Map& own() {
    if (!map_) {
      map_ = std::make_shared<Map>();
    } else if (!owned()) {
      last_ = nullptr;
      map_ = std::make_shared<Map>(*map_);
    }
    return *map_;
  }

  // Sets one entry through the map, keeping the print.
  static void put(Map& m, std::uint64_t& print, PeerID peer, Counter counter) {
    auto [it, fresh] = m.try_emplace(peer, counter);
    if (!fresh) {
      print += print_step(peer, it->second, counter);
      it->second = counter;
      return;
    }
    print += entry_print(peer, counter);
  }

  static std::uint64_t print_seed();
  static std::uint64_t peer_print(PeerID peer) { return spread_bits(peer ^ print_seed()); }
  static std::uint64_t counter_print(std::uint64_t keyed_peer, Counter counter) {
    return counter <= 0 ? 0 : spread_bits(keyed_peer + static_cast<std::uint64_t>(counter));
  }

  // Null while empty and never written.
  std::shared_ptr<Map> map_;
  std::uint64_t print_ = 0;
  // The entry last inserted, for the peer a typing run sets and reads at
  // every op and commit. Set only by writers (never by a const read, which
  // other threads may make at once); entries move when the map grows or
  // loses one, so every other insertion, erasure or replacement of the map
  // clears it. It is written through only while the map is this copy's own.
  Map::value_type* last_ = nullptr;
};

class ImVersionVector {
 public:
  ImVersionVector() = default;

  static ImVersionVector from_vv(const VersionVector& vv);
  VersionVector to_vv() const;

  std::optional<Counter> get(PeerID peer) const;
  // Copies only the nodes on the peer's path that are shared.
  void insert(PeerID peer, Counter counter);
  std::size_t size() const { return trie_.size(); }
  bool empty() const { return trie_.empty(); }
  bool includes_id(ID id) const;
  // The entries in trie order.
  std::vector<std::pair<PeerID, Counter>> entries() const;

 private:
  PeerTrie trie_;
};

}  // namespace vesk_internal

template <>
struct fmt::formatter<vesk_internal::VersionVector> : vesk_common::AlternateSpec {
  auto format(const vesk_internal::VersionVector& v, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", v.debug(alternate));
  }
};
