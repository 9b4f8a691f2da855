#include "vesk-internal/version/version_vector.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <random>
#include <type_traits>

#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

using Node = VersionVector::Node;
using Entry = VersionVector::Entry;

// A used slot: an entry when its bit is in the node's leaf bits, else a
// child node the slot holds a count of.
union Slot {
  Slot() : kid(nullptr) {}
  Entry entry;
  Node* kid;
};
static_assert(std::is_trivially_copyable_v<Slot>);
static_assert(sizeof(Node) % alignof(Slot) == 0);

// Five bits a level: a version of thousands of peers finds an entry three
// nodes down (six bits cut a level off few look-ups and doubled what a
// write copies).
constexpr unsigned kBits = 5;
constexpr std::uint32_t kSlots = 32;

std::uint32_t bit_of(std::uint64_t hash, unsigned shift) {
  return std::uint32_t{1} << ((hash >> shift) & (kSlots - 1));
}
// The build targets the x86-64 baseline, which has no population count
// instruction: std::popcount there is a library call, and a look-up of a
// version of thousands of peers makes one a level.
std::uint32_t ones(std::uint32_t x) {
  x = x - ((x >> 1) & 0x55555555U);
  x = (x & 0x33333333U) + ((x >> 2) & 0x33333333U);
  x = (x + (x >> 4)) & 0x0F0F0F0FU;
  return (x * 0x01010101U) >> 24;
}
std::uint32_t used(const Node& n) { return n.leaf_bits | n.kid_bits; }
std::size_t index_of(const Node& n, std::uint32_t bit) {
  const std::uint32_t all = used(n);
  // The upper levels of a version of many peers use every slot.
  if (all == ~std::uint32_t{0}) return static_cast<std::size_t>(std::countr_zero(bit));
  return ones(all & (bit - 1));
}
std::uint64_t hash_of(PeerID peer) { return spread_bits(peer); }

Slot* slots(Node* n) { return reinterpret_cast<Slot*>(n + 1); }
const Slot* slots(const Node* n) { return reinterpret_cast<const Slot*>(n + 1); }

Counter clamp(Counter c) { return c < 0 ? 0 : c; }
Counter clamp(std::optional<Counter> c) { return c ? clamp(*c) : 0; }

Node* make_node(std::uint32_t cap) {
  void* mem = ::operator new(sizeof(Node) + cap * sizeof(Slot));
  Node* n = new (mem) Node();
  n->cap = cap;
  return n;
}

void free_node(Node* n) {
  n->~Node();
  ::operator delete(static_cast<void*>(n));
}

// A node of `cap` slots with `n`'s slots, its children held once more.
Node* copy_node(const Node* n, std::uint32_t cap) {
  Node* out = make_node(cap);
  out->leaf_bits = n->leaf_bits;
  out->kid_bits = n->kid_bits;
  out->count = n->count;
  const std::uint32_t len = ones(used(*n));
  std::memcpy(static_cast<void*>(slots(out)), slots(n), len * sizeof(Slot));
  std::size_t i = 0;
  for (std::uint32_t rest = used(*n); rest != 0; rest &= rest - 1, ++i)
    if (n->kid_bits & rest & (~rest + 1)) slots(out)[i].kid->refs.fetch_add(1, std::memory_order_relaxed);
  return out;
}

// Makes `p` a node no other trie reaches (its parent being this trie's
// own), with room for one slot more.
void own_node(Node*& p) {
  if (p == nullptr) {
    p = make_node(2);
    return;
  }
  const std::uint32_t len = ones(used(*p));
  // The last other holder let go, maybe on another thread: its reads come
  // before the writes here.
  if (p->refs.load(std::memory_order_acquire) != 1) {
    Node* mine = copy_node(p, std::clamp<std::uint32_t>(len + 1, 2, kSlots));
    Node* was = std::exchange(p, mine);
    if (was->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The other holders let go meanwhile: the slots moved to the copy.
      for (std::uint32_t rest = was->kid_bits; rest != 0; rest &= rest - 1) {
        Node* kid = slots(was)[index_of(*was, rest & (~rest + 1))].kid;
        kid->refs.fetch_sub(1, std::memory_order_relaxed);
      }
      free_node(was);
    }
    return;
  }
  if (len < p->cap || len == kSlots) return;
  Node* grown = make_node(std::min<std::uint32_t>(p->cap * 2, kSlots));
  grown->leaf_bits = p->leaf_bits;
  grown->kid_bits = p->kid_bits;
  grown->count = p->count;
  std::memcpy(static_cast<void*>(slots(grown)), slots(p), len * sizeof(Slot));
  free_node(std::exchange(p, grown));
}

void open_slot(Node& n, std::size_t at) {
  const std::uint32_t len = ones(used(n));
  std::memmove(static_cast<void*>(slots(&n) + at + 1), slots(&n) + at, (len - at) * sizeof(Slot));
}

void close_slot(Node& n, std::size_t at) {
  const std::uint32_t len = ones(used(n));
  std::memmove(static_cast<void*>(slots(&n) + at), slots(&n) + at + 1, (len - at - 1) * sizeof(Slot));
}

Entry* entry_in(Node*& p, PeerID peer, std::uint64_t hash, unsigned shift, bool& fresh) {
  own_node(p);
  Node& n = *p;
  const std::uint32_t bit = bit_of(hash, shift);
  const std::size_t at = index_of(n, bit);
  Slot& slot = slots(&n)[at];
  if (n.leaf_bits & bit) {
    if (slot.entry.first == peer) return &slot.entry;
    // Two keys in one slot: they go one level down. The spread hash is a
    // bijection, so two peers part before its bits run out.
    if (shift + kBits >= 64) vesk_common::panic("InternalError: version trie hash collision");
    const Entry old = slot.entry;
    Node* kid = nullptr;
    bool ignored = false;
    *entry_in(kid, old.first, hash_of(old.first), shift + kBits, ignored) = old;
    Entry* e = entry_in(kid, peer, hash, shift + kBits, fresh);
    slot.kid = kid;
    n.leaf_bits &= ~bit;
    n.kid_bits |= bit;
    ++n.count;
    return e;
  }
  if (n.kid_bits & bit) {
    Entry* e = entry_in(slot.kid, peer, hash, shift + kBits, fresh);
    if (fresh) ++n.count;
    return e;
  }
  open_slot(n, at);
  new (&slots(&n)[at].entry) Entry{peer, 0};
  n.leaf_bits |= bit;
  ++n.count;
  fresh = true;
  return &slots(&n)[at].entry;
}

// Removes a peer the trie holds. A child left with one entry gives it to
// its parent, which keeps the shape a function of the keys.
void erase_in(Node*& p, PeerID peer, std::uint64_t hash, unsigned shift) {
  own_node(p);
  Node& n = *p;
  --n.count;
  const std::uint32_t bit = bit_of(hash, shift);
  const std::size_t at = index_of(n, bit);
  if (n.leaf_bits & bit) {
    close_slot(n, at);
    n.leaf_bits &= ~bit;
    return;
  }
  Node*& kid = slots(&n)[at].kid;
  erase_in(kid, peer, hash, shift + kBits);
  if (kid->count != 1) return;
  // A child of one entry holds it as its only slot.
  const Entry last = slots(kid)[0].entry;
  free_node(std::exchange(kid, nullptr));
  new (&slots(&n)[at].entry) Entry(last);
  n.kid_bits &= ~bit;
  n.leaf_bits |= bit;
}

// Calls `f(entry)` for every entry under `n`; stops when it returns false.
template <class F>
bool each_entry(const Node* n, F& f) {
  if (!n) return true;
  std::size_t i = 0;
  for (std::uint32_t rest = used(*n); rest != 0; rest &= rest - 1, ++i) {
    const Slot& slot = slots(n)[i];
    if (n->leaf_bits & rest & (~rest + 1)) {
      if (!f(slot.entry)) return false;
    } else if (!each_entry(slot.kid, f)) {
      return false;
    }
  }
  return true;
}

// Calls `f(peer, a's counter, b's counter)` for every peer whose entries in
// `a` and `b` differ (unclamped; absent on one side is nullopt), walking
// only the nodes the two do not share; stops when `f` returns false.
template <class F>
bool walk_diff(const Node* a, const Node* b, unsigned shift, F& f) {
  if (a == b) return true;
  if (!a || !b) {
    const bool left = a != nullptr;
    auto one = [&](const Entry& e) {
      return left ? f(e.first, std::optional<Counter>(e.second), std::optional<Counter>())
                  : f(e.first, std::optional<Counter>(), std::optional<Counter>(e.second));
    };
    return each_entry(left ? a : b, one);
  }
  std::uint32_t pending = used(*a) | used(*b);
  while (pending != 0) {
    const std::uint32_t bit = pending & (~pending + 1);
    pending &= pending - 1;
    const Entry* la = (a->leaf_bits & bit) ? &slots(a)[index_of(*a, bit)].entry : nullptr;
    const Entry* lb = (b->leaf_bits & bit) ? &slots(b)[index_of(*b, bit)].entry : nullptr;
    const Node* ka = (a->kid_bits & bit) ? slots(a)[index_of(*a, bit)].kid : nullptr;
    const Node* kb = (b->kid_bits & bit) ? slots(b)[index_of(*b, bit)].kid : nullptr;
    if (la && lb) {
      if (la->first == lb->first) {
        if (la->second != lb->second && !f(la->first, std::optional(la->second), std::optional(lb->second)))
          return false;
      } else if (!f(la->first, std::optional(la->second), std::optional<Counter>()) ||
                 !f(lb->first, std::optional<Counter>(), std::optional(lb->second))) {
        return false;
      }
      continue;
    }
    if (la || lb) {
      // A leaf on one side meets a child or nothing on the other.
      const Entry& leaf = la ? *la : *lb;
      const Node* other = la ? kb : ka;
      bool met = false;
      auto each = [&](const Entry& e) {
        if (e.first == leaf.first) {
          met = true;
          if (e.second == leaf.second) return true;
          return la ? f(e.first, std::optional(leaf.second), std::optional(e.second))
                    : f(e.first, std::optional(e.second), std::optional(leaf.second));
        }
        return la ? f(e.first, std::optional<Counter>(), std::optional(e.second))
                  : f(e.first, std::optional(e.second), std::optional<Counter>());
      };
      if (!each_entry(other, each)) return false;
      if (!met && !(la ? f(leaf.first, std::optional(leaf.second), std::optional<Counter>())
                       : f(leaf.first, std::optional<Counter>(), std::optional(leaf.second))))
        return false;
      continue;
    }
    if (!walk_diff(ka, kb, shift + kBits, f)) return false;
  }
  return true;
}

// The peer's counter in the subtree `n` at `shift`.
std::optional<Counter> get_in(const Node* n, PeerID peer, std::uint64_t hash, unsigned shift) {
  for (; n != nullptr; shift += kBits) {
    const std::uint32_t bit = bit_of(hash, shift);
    if (!(used(*n) & bit)) return std::nullopt;
    const Slot& slot = slots(n)[index_of(*n, bit)];
    if (n->leaf_bits & bit) {
      if (slot.entry.first == peer) return slot.entry.second;
      return std::nullopt;
    }
    n = slot.kid;
  }
  return std::nullopt;
}

// As walk_diff, but only for the peers `b` holds: what `a` alone holds is
// not walked (a version of few peers met with one of many costs the few).
template <class F>
bool walk_into(const Node* a, const Node* b, unsigned shift, F& f) {
  if (a == b || b == nullptr) return true;
  std::size_t i = 0;
  for (std::uint32_t rest = used(*b); rest != 0; rest &= rest - 1, ++i) {
    const std::uint32_t bit = rest & (~rest + 1);
    const Slot& slot = slots(b)[i];
    const bool in_a = a != nullptr && (used(*a) & bit);
    const Slot* at_a = in_a ? &slots(a)[index_of(*a, bit)] : nullptr;
    if (b->leaf_bits & bit) {
      const Entry& e = slot.entry;
      std::optional<Counter> mine;
      if (at_a && (a->leaf_bits & bit)) {
        if (at_a->entry.first == e.first) mine = at_a->entry.second;
      } else if (at_a) {
        mine = get_in(at_a->kid, e.first, hash_of(e.first), shift + kBits);
      }
      if (mine != e.second && !f(e.first, mine, std::optional(e.second))) return false;
      continue;
    }
    if (at_a && (a->kid_bits & bit)) {
      if (!walk_into(at_a->kid, slot.kid, shift + kBits, f)) return false;
      continue;
    }
    const Entry* lone = at_a ? &at_a->entry : nullptr;
    auto each = [&](const Entry& e) {
      const std::optional<Counter> mine =
          lone && lone->first == e.first ? std::optional(lone->second) : std::nullopt;
      return mine == e.second || f(e.first, mine, std::optional(e.second));
    };
    if (!each_entry(slot.kid, each)) return false;
  }
  return true;
}

}  // namespace

VersionVector::const_iterator::const_iterator(const Node* root) {
  if (!root) return;
  stack_[0] = Frame{root, used(*root), 0};
  depth_ = 1;
  advance();
}

void VersionVector::const_iterator::advance() {
  while (depth_ > 0) {
    Frame& top = stack_[depth_ - 1];
    if (top.rest == 0) {
      --depth_;
      continue;
    }
    const std::uint32_t bit = top.rest & (~top.rest + 1);
    top.rest &= top.rest - 1;
    const Slot& slot = slots(top.node)[top.next++];
    if (top.node->leaf_bits & bit) {
      cur_ = &slot.entry;
      return;
    }
    stack_[depth_++] = Frame{slot.kid, used(*slot.kid), 0};
  }
  cur_ = nullptr;
}

void VersionVector::release(Node* n) {
  if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::size_t i = 0;
  for (std::uint32_t rest = used(*n); rest != 0; rest &= rest - 1, ++i)
    if (n->kid_bits & rest & (~rest + 1)) release(slots(n)[i].kid);
  free_node(n);
}

std::optional<Counter> VersionVector::get_slow(PeerID peer) const { return get_in(root_, peer, hash_of(peer), 0); }

VersionVector::Entry* VersionVector::entry_for(PeerID peer) {
  bool fresh = false;
  Entry* e = entry_in(root_, peer, hash_of(peer), 0, fresh);
  const auto first = reinterpret_cast<std::uintptr_t>(slots(root_));
  const auto at = reinterpret_cast<std::uintptr_t>(e);
  last_ = (at >= first && at < first + ones(used(*root_)) * sizeof(Slot)) ? e : nullptr;
  return e;
}

void VersionVector::remove(PeerID peer) {
  last_ = nullptr;
  const std::optional<Counter> had = get_slow(peer);
  if (!had) return;
  print_ -= entry_print(peer, *had);
  erase_in(root_, peer, hash_of(peer), 0);
  if (root_->count == 0) free_node(std::exchange(root_, nullptr));
}

std::size_t VersionVector::size() const { return root_ ? root_->count : 0; }

void VersionVector::raise(PeerID peer, Counter counter) {
  if (counter <= 0) return;
  const std::optional<Counter> had = get(peer);
  if (had && *had >= counter) return;
  insert(peer, counter);
}

bool VersionVector::same_entries(const VersionVector& other) const {
  if (size() != other.size()) return false;
  auto differ = [](PeerID, std::optional<Counter>, std::optional<Counter>) { return false; };
  return walk_diff(root_, other.root_, 0, differ);
}

// Drawn once per process, so that no input can aim at equal prints; made
// on first use, as versions may be built before main.
std::uint64_t VersionVector::print_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

bool operator==(const VersionVector& a, const VersionVector& b) {
  if (a.same_copy_as(b)) return true;
  // Equal clamped entries give equal prints.
  if (a.print() != b.print()) return false;
  auto same = [](PeerID, std::optional<Counter> x, std::optional<Counter> y) { return clamp(x) == clamp(y); };
  return walk_diff(a.root_, b.root_, 0, same);
}

std::partial_ordering VersionVector::partial_cmp(const VersionVector& other) const {
  if (same_copy_as(other)) return std::partial_ordering::equivalent;
  bool all_equal = true, ge = true, le = true;
  auto visit = [&](PeerID, std::optional<Counter> m, std::optional<Counter> t) {
    const Counter mine = clamp(m), theirs = clamp(t);
    if (mine != theirs) all_equal = false;
    if (mine < theirs) ge = false;
    if (mine > theirs) le = false;
    return ge || le;
  };
  walk_diff(root_, other.root_, 0, visit);
  if (all_equal) return std::partial_ordering::equivalent;
  if (ge) return std::partial_ordering::greater;
  if (le) return std::partial_ordering::less;
  return std::partial_ordering::unordered;
}

VersionVectorDiff VersionVector::diff(const VersionVector& other) const {
  VersionVectorDiff d;
  auto visit = [&](PeerID peer, std::optional<Counter> m, std::optional<Counter> t) {
    const Counter mine = clamp(m), theirs = clamp(t);
    if (mine > theirs) d.left[peer] = {theirs, mine};
    if (theirs > mine) d.right[peer] = {mine, theirs};
    return true;
  };
  walk_diff(root_, other.root_, 0, visit);
  return d;
}

VersionVector VersionVector::intersection(const VersionVector& other) const {
  // Symmetric: the smaller side is walked, which is what a version of a
  // few peers met with one of many costs.
  if (same_copy_as(other)) {
    VersionVector out;
    for (const auto& [peer, c] : *this)
      if (c > 0) out.insert(peer, c);
    return out;
  }
  const VersionVector& small = size() <= other.size() ? *this : other;
  const VersionVector& large = size() <= other.size() ? other : *this;
  VersionVector out;
  for (const auto& [peer, c] : small) {
    const std::optional<Counter> theirs = large.get_slow(peer);
    if (!theirs) continue;
    const Counter m = std::min(clamp(c), clamp(*theirs));
    if (m > 0) out.insert(peer, m);
  }
  return out;
}

bool VersionVector::includes_id(ID id) const {
  if (id.counter < 0 || !root_) return false;
  const std::optional<Counter> c = get(id.peer);
  return c && id.counter < *c;
}

bool VersionVector::includes_all_of(const VersionVector& other) const {
  if (same_copy_as(other)) return true;
  auto holds = [](PeerID, std::optional<Counter> mine, std::optional<Counter> theirs) {
    return clamp(theirs) <= clamp(mine);
  };
  return walk_into(root_, other.root_, 0, holds);
}

void VersionVector::extend_to_include_vv(std::span<const std::pair<PeerID, Counter>> pairs) {
  for (const auto& [peer, c] : pairs) raise(peer, c);
}

void VersionVector::extend_to_include_vv(const VersionVector& other) {
  if (&other == this || same_copy_as(other) || other.empty()) return;
  // Only where the two differ; gathered first, as the writes change the
  // nodes the walk reads.
  std::vector<Entry> higher;
  auto visit = [&](PeerID peer, std::optional<Counter> mine, std::optional<Counter> theirs) {
    if (theirs && *theirs > 0 && (!mine || *mine < *theirs)) higher.emplace_back(peer, *theirs);
    return true;
  };
  walk_into(root_, other.root_, 0, visit);
  for (const auto& [peer, c] : higher) insert(peer, c);
}

void VersionVector::write(support::record::Writer& w) const {
  // By peer: the trie's order follows the peers' hashes, and equal
  // versions must give equal bytes.
  std::vector<std::pair<PeerID, Counter>> entries(begin(), end());
  std::sort(entries.begin(), entries.end());
  w.seq_len(entries.size());
  for (const auto& [peer, c] : entries) {
    w.u64(peer);
    w.i32(c);
  }
}

std::vector<std::uint8_t> VersionVector::encode() const {
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  write(w);
  return out;
}

support::Result<VersionVector> VersionVector::read(support::record::Reader& r) {
  auto n = r.usize();
  if (!n) return std::unexpected(std::move(n).error());
  VersionVector vv;
  for (std::size_t i = 0; i < *n; ++i) {
    auto peer = r.u64();
    if (!peer) return std::unexpected(std::move(peer).error());
    auto c = r.i32();
    if (!c) return std::unexpected(std::move(c).error());
    vv.insert(*peer, *c);
  }
  return vv;
}

support::Result<VersionVector> VersionVector::decode(std::span<const std::uint8_t> bytes) {
  support::record::Reader r(bytes);
  return read(r);
}

std::string VersionVector::debug(bool pretty) const {
  if (!pretty) {
    std::string out = "VersionVector({";
    bool first = true;
    for (const auto& [peer, c] : *this) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", peer, c);
    }
    return out + "})";
  }
  if (empty()) return "VersionVector(\n    {},\n)";
  std::string out = "VersionVector(\n    {\n";
  for (const auto& [peer, c] : *this) out += fmt::format("        {}: {},\n", peer, c);
  return out + "    },\n)";
}

// ---- ImVersionVector ---------------------------------------------------------

ImVersionVector ImVersionVector::from_vv(const VersionVector& vv) {
  ImVersionVector out;
  for (const auto& [peer, c] : vv) out.insert(peer, c);
  return out;
}

VersionVector ImVersionVector::to_vv() const {
  VersionVector vv;
  for (const auto& [peer, c] : entries()) vv.insert(peer, c);
  return vv;
}

std::optional<Counter> ImVersionVector::get(PeerID peer) const { return trie_.get(peer); }

void ImVersionVector::insert(PeerID peer, Counter counter) { trie_.insert(peer, counter); }

bool ImVersionVector::includes_id(ID id) const {
  if (id.counter < 0 || trie_.empty()) return false;
  auto c = get(id.peer);
  return c && id.counter < *c;
}

std::vector<std::pair<PeerID, Counter>> ImVersionVector::entries() const { return trie_.entries(); }

}  // namespace vesk_internal
