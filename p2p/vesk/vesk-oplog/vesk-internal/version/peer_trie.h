// `PeerTrie`: a persistent map of peer to counter, a hash array mapped trie.
// A copy costs one reference count; an insertion or erasure copies only the
// nodes on its key's path, so a version of thousands of peers that is kept
// (the version before an import, the heads a state was last brought to) and
// then changed by one peer costs a few small nodes, not the whole map.
//
// Its shape depends only on the keys it holds (a slot holds a leaf exactly
// when one key falls into it), so two tries that share nodes compare by
// walking only where they differ.
//
// A value type; its nodes are never changed once made, so copies may be
// read from other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vesk-common/id.h"

namespace vesk_internal {

// A bijection of 64-bit values, well spread: the trie's hash of a peer (so
// two peers never share a full hash, and every pair of keys parts at some
// level) and the mixer of the version vector's print, inline as versions
// step a print once per op applied.
inline std::uint64_t spread_bits(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

class PeerTrie {
 public:
  using Leaf = std::pair<vesk_common::PeerID, vesk_common::Counter>;

  std::optional<vesk_common::Counter> get(vesk_common::PeerID peer) const;
  // Sets the peer's counter; true when the peer is new.
  bool insert(vesk_common::PeerID peer, vesk_common::Counter counter);
  // True when the peer was there.
  bool erase(vesk_common::PeerID peer);
  std::size_t size() const;
  bool empty() const { return !root_; }
  // The entries in trie order, which depends only on the peers held.
  std::vector<Leaf> entries() const;

  // The same entries; nodes both share are not walked.
  friend bool operator==(const PeerTrie& a, const PeerTrie& b);

  struct Node;

 private:
  // Null when empty; each node counts the keys below it.
  std::shared_ptr<const Node> root_;
};

}  // namespace vesk_internal
