// `VersionVector`: for each peer, the counter one past the last op of that
// peer that a version includes. An absent peer, a zero counter and a
// negative counter all mean "nothing of that peer"; comparisons, the diff,
// the intersection and the extension read counters clamped at 0.
//
// Both keep their entries in persistent hash tries: a copy costs one
// reference count and an update copies only the nodes on its path that
// another copy shares. `VersionVector` writes the nodes no other copy
// shares in place, for the versions trackers move at every op;
// `ImVersionVector` never changes a node once made, so that the causal
// graph's nodes can each keep one and hand it to other threads.
//
// Value types, used by one thread at a time; copies of either may be held
// and read on other threads (a `VersionVector` changes only nodes no other
// copy reaches).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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

// Per peer a span of counters. Open addressing: a diff of many peers is
// walked at every replay, where a node per entry cost an allocation each.
using PeerSpans = boost::unordered_flat_map<PeerID, CounterSpan, PeerHash>;

struct VersionVectorDiff {
  // Spans the left vector has and the right one lacks, and the reverse.
  PeerSpans left;
  PeerSpans right;
};

class VersionVector {
 public:
  // A peer's entry: a plain pair, so that the trie's nodes copy as bytes.
  struct Entry {
    PeerID first = 0;
    Counter second = 0;
    // To a pair of the peer's and counter's types (of a map's entry too).
    template <class P, class C>
    operator std::pair<P, C>() const {
      return {first, second};
    }
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // A node of the hash trie the entries live in: 32 slots chosen by 5 bits
  // of the peer's hash, each empty, an entry or a child node, the used ones
  // stored right after the node in slot order (version_vector.cc). Counted
  // by hand: one allocation a node, and one pointer a level on a look-up.
  struct Node {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t leaf_bits = 0;
    std::uint32_t kid_bits = 0;
    std::uint32_t cap = 0;  // slots allocated
    std::size_t count = 0;  // entries here and below
  };

  // Walks the entries in trie order, which depends only on the peers held.
  // Any write to the version ends the walk's validity.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    const_iterator& operator++() {
      advance();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      advance();
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.cur_ == b.cur_; }

   private:
    friend class VersionVector;
    explicit const_iterator(const Node* root);
    void advance();

    struct Frame {
      const Node* node = nullptr;
      std::uint32_t rest = 0;  // the used slots not yet walked
      std::uint32_t next = 0;  // the index of the first of them
    };
    // A path of the trie is at most this deep: 64 hash bits, 5 a level.
    static constexpr std::size_t kMaxDepth = 13;
    std::array<Frame, kMaxDepth> stack_{};
    std::size_t depth_ = 0;
    const Entry* cur_ = nullptr;
  };

  VersionVector() = default;
  VersionVector(std::initializer_list<std::pair<const PeerID, Counter>> entries) {
    for (const auto& [peer, c] : entries) insert(peer, c);
  }
  // The entries live in a persistent hash trie: a copy shares every node
  // and a write copies only the nodes on its peer's path that another copy
  // still shares. The version of a document of many peers is copied at
  // every import and export (the version before it, the rollback's record,
  // the replay's base and running version, the caches that compare by
  // copy), and a copy of the whole map cost a pass over every peer at the
  // import's first write. The entry memo stays behind: it points into a
  // node its holder may no longer own.
  VersionVector(const VersionVector& other) : root_(retain(other.root_)), print_(other.print_) {}
  VersionVector(VersionVector&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)), print_(std::exchange(other.print_, 0)) {
    other.last_ = nullptr;
  }
  VersionVector& operator=(const VersionVector& other) {
    if (this != &other) {
      last_ = nullptr;
      Node* was = std::exchange(root_, retain(other.root_));
      release(was);
      print_ = other.print_;
    }
    return *this;
  }
  VersionVector& operator=(VersionVector&& other) noexcept {
    if (this != &other) {
      last_ = nullptr;
      other.last_ = nullptr;
      release(std::exchange(root_, std::exchange(other.root_, nullptr)));
      print_ = std::exchange(other.print_, 0);
    }
    return *this;
  }
  ~VersionVector() { release(root_); }

  // The stored counter, unclamped.
  std::optional<Counter> get(PeerID peer) const {
    if (last_ != nullptr && last_->first == peer) return last_->second;
    return get_slow(peer);
  }
  void insert(PeerID peer, Counter counter) {
    Entry* e = last_;
    if (e == nullptr || e->first != peer || !owned()) e = entry_for(peer);
    print_ += print_step(peer, e->second, counter);
    e->second = counter;
  }
  void remove(PeerID peer);
  std::size_t size() const;
  bool empty() const { return root_ == nullptr; }
  const_iterator begin() const { return const_iterator(root_); }
  const_iterator end() const { return const_iterator(); }
  // Whether both are copies of one version that neither changed since:
  // then they are equal without a look at their entries.
  bool same_copy_as(const VersionVector& other) const { return root_ == other.root_; }
  // Every entry the same, counters unclamped (a zero is not an absence).
  bool same_entries(const VersionVector& other) const;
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

  // Every peer has the same clamped counter in both. Versions that share
  // nodes (one a copy of the other, then changed) are compared by walking
  // only the nodes they do not share, here and in the comparisons below.
  friend bool operator==(const VersionVector& a, const VersionVector& b);
  // less, equivalent, greater, or unordered for concurrent versions.
  std::partial_ordering partial_cmp(const VersionVector& other) const;
  VersionVectorDiff diff(const VersionVector& other) const;
  VersionVector intersection(const VersionVector& other) const;
  bool includes_id(ID id) const;
  // Whether this holds every op `other` holds.
  bool includes_all_of(const VersionVector& other) const;
  // Raises counters to the given pairs; never lowers one, never adds a zero.
  void extend_to_include_vv(std::span<const std::pair<PeerID, Counter>> pairs);
  void extend_to_include_vv(const VersionVector& other);

  // The compact record form: entry count, then peer and zig-zagged counter
  // per entry, by ascending peer (readers take any order).
  void write(support::record::Writer& w) const;
  std::vector<std::uint8_t> encode() const;
  // Fails with the record reader's unexpected-end or varint errors.
  static support::Result<VersionVector> read(support::record::Reader& r);
  static support::Result<VersionVector> decode(std::span<const std::uint8_t> bytes);

  // "VersionVector({1: 2, 3: 4})"; the pretty form one entry a line.
  std::string debug(bool pretty = false) const;

 private:
  std::optional<Counter> get_slow(PeerID peer) const;
  // Whether no other copy shares the root, so that its own entries may be
  // written.
  bool owned() const {
    // The last other holder let go, maybe on another thread: its reads
    // come before the writes here.
    return root_ != nullptr && root_->refs.load(std::memory_order_acquire) == 1;
  }
  static Node* retain(Node* n) {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  // Frees the node and what only it held when this was the last hold.
  static void release(Node* n);
  // The peer's entry (a new one at counter 0), every node on its path made
  // this copy's own first; remembered when it sits in the root.
  Entry* entry_for(PeerID peer);
  // Raises the peer's entry to `counter` if it is below, keeping the print.
  void raise(PeerID peer, Counter counter);

  static std::uint64_t print_seed();
  static std::uint64_t peer_print(PeerID peer) { return spread_bits(peer ^ print_seed()); }
  static std::uint64_t counter_print(std::uint64_t keyed_peer, Counter counter) {
    return counter <= 0 ? 0 : spread_bits(keyed_peer + static_cast<std::uint64_t>(counter));
  }

  // Null while empty.
  Node* root_ = nullptr;
  std::uint64_t print_ = 0;
  // The entry last inserted when it sits in the root node, for the peer a
  // typing run sets and reads at every op and commit. Set only by writers
  // (never by a const read, which other threads may make at once); the
  // root's entries move when it gains or loses one, so every other
  // insertion, erasure or replacement clears or resets it. It is written
  // through only while the root is this copy's own: an entry deeper down
  // may sit in a node shared with a copy even then, which is why only the
  // root's are remembered.
  Entry* last_ = nullptr;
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
