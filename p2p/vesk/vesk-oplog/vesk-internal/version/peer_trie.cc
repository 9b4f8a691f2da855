#include "vesk-internal/version/peer_trie.h"

#include <bit>
#include <variant>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::Counter;
using vesk_common::PeerID;

namespace {

constexpr unsigned kBits = 5;
constexpr unsigned kMaxShift = 60;  // the last level uses the top 4 bits

unsigned slot_of(std::uint64_t hash, unsigned shift) { return (hash >> shift) & ((1U << kBits) - 1); }

}  // namespace

struct PeerTrie::Node {
  using Slot = std::variant<Leaf, std::shared_ptr<const Node>>;
  std::uint32_t bitmap = 0;
  std::size_t count = 0;    // keys in this node and below it
  std::vector<Slot> slots;  // one per set bit, in bit order

  std::size_t pos(unsigned bit) const { return std::popcount(bitmap & ((1U << bit) - 1)); }
};

namespace {

using Node = PeerTrie::Node;
using Leaf = PeerTrie::Leaf;
using NodePtr = std::shared_ptr<const Node>;

NodePtr pair_node(Leaf a, Leaf b, unsigned shift) {
  auto n = std::make_shared<Node>();
  n->count = 2;
  const unsigned sa = slot_of(spread_bits(a.first), shift), sb = slot_of(spread_bits(b.first), shift);
  if (sa == sb) {
    n->bitmap = 1U << sa;
    n->slots.emplace_back(pair_node(a, b, shift + kBits));
    return n;
  }
  n->bitmap = (1U << sa) | (1U << sb);
  if (sa < sb) {
    n->slots.emplace_back(a);
    n->slots.emplace_back(b);
  } else {
    n->slots.emplace_back(b);
    n->slots.emplace_back(a);
  }
  return n;
}

// The node with the key set; `added` tells whether the key was new.
NodePtr insert_at(const Node* node, Leaf leaf, unsigned shift, bool& added) {
  auto out = node ? std::make_shared<Node>(*node) : std::make_shared<Node>();
  const unsigned bit = slot_of(spread_bits(leaf.first), shift);
  const std::size_t p = out->pos(bit);
  if (!(out->bitmap & (1U << bit))) {
    out->bitmap |= 1U << bit;
    out->slots.insert(out->slots.begin() + static_cast<std::ptrdiff_t>(p), leaf);
    added = true;
    ++out->count;
    return out;
  }
  auto& slot = out->slots[p];
  if (auto* l = std::get_if<Leaf>(&slot)) {
    if (l->first == leaf.first) {
      l->second = leaf.second;
      added = false;
      return out;
    }
    if (shift >= kMaxShift) vesk_common::panic("InternalError: persistent peer trie hash collision");
    slot = pair_node(*l, leaf, shift + kBits);
    added = true;
    ++out->count;
    return out;
  }
  slot = insert_at(std::get<NodePtr>(slot).get(), leaf, shift + kBits, added);
  if (added) ++out->count;
  return out;
}

// The node without `peer` (null when nothing is left), or `node` itself
// when the peer is not there. A child left with a single leaf gives the
// leaf to its parent, which keeps the shape a function of the keys.
NodePtr erase_at(const NodePtr& node, PeerID peer, unsigned shift, bool& erased) {
  const unsigned bit = slot_of(spread_bits(peer), shift);
  if (!(node->bitmap & (1U << bit))) return node;
  const std::size_t p = node->pos(bit);
  const Node::Slot& slot = node->slots[p];
  std::optional<Node::Slot> replacement;  // none: the slot goes
  if (const auto* l = std::get_if<Leaf>(&slot)) {
    if (l->first != peer) return node;
  } else {
    const NodePtr& child = std::get<NodePtr>(slot);
    NodePtr rest = erase_at(child, peer, shift + kBits, erased);
    if (rest == child) return node;
    // A child always holds two keys or more, so `rest` holds one or more.
    if (rest->count == 1) {
      replacement = rest->slots.front();
    } else {
      replacement = std::move(rest);
    }
  }
  erased = true;
  auto out = std::make_shared<Node>(*node);
  if (replacement) {
    out->slots[p] = std::move(*replacement);
  } else {
    out->bitmap &= ~(1U << bit);
    out->slots.erase(out->slots.begin() + static_cast<std::ptrdiff_t>(p));
  }
  --out->count;
  if (out->slots.empty()) return nullptr;
  return out;
}

bool same_nodes(const Node* a, const Node* b) {
  if (a == b) return true;
  if (!a || !b || a->bitmap != b->bitmap) return false;
  for (std::size_t i = 0; i < a->slots.size(); ++i) {
    const auto* la = std::get_if<Leaf>(&a->slots[i]);
    const auto* lb = std::get_if<Leaf>(&b->slots[i]);
    if (la || lb) {
      if (!la || !lb || *la != *lb) return false;
      continue;
    }
    if (!same_nodes(std::get<NodePtr>(a->slots[i]).get(), std::get<NodePtr>(b->slots[i]).get())) return false;
  }
  return true;
}

}  // namespace

std::optional<Counter> PeerTrie::get(PeerID peer) const {
  const Node* n = root_.get();
  const std::uint64_t h = spread_bits(peer);
  for (unsigned shift = 0; n; shift += kBits) {
    const unsigned bit = slot_of(h, shift);
    if (!(n->bitmap & (1U << bit))) return std::nullopt;
    const auto& slot = n->slots[n->pos(bit)];
    if (const auto* l = std::get_if<Leaf>(&slot)) {
      if (l->first == peer) return l->second;
      return std::nullopt;
    }
    n = std::get<NodePtr>(slot).get();
  }
  return std::nullopt;
}

std::size_t PeerTrie::size() const { return root_ ? root_->count : 0; }

bool PeerTrie::insert(PeerID peer, Counter counter) {
  bool added = false;
  root_ = insert_at(root_.get(), {peer, counter}, 0, added);
  return added;
}

bool PeerTrie::erase(PeerID peer) {
  if (!root_) return false;
  bool erased = false;
  NodePtr rest = erase_at(root_, peer, 0, erased);
  if (!erased) return false;
  root_ = std::move(rest);
  return true;
}

std::vector<Leaf> PeerTrie::entries() const {
  std::vector<Leaf> out;
  out.reserve(size());
  if (!root_) return out;
  // An explicit stack: tries are shallow, but no walk here recurses.
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    for (auto it = n->slots.rbegin(); it != n->slots.rend(); ++it) {
      if (const auto* l = std::get_if<Leaf>(&*it)) {
        out.push_back(*l);
      } else {
        stack.push_back(std::get<NodePtr>(*it).get());
      }
    }
  }
  return out;
}

bool operator==(const PeerTrie& a, const PeerTrie& b) {
  return same_nodes(a.root_.get(), b.root_.get());
}

}  // namespace vesk_internal
