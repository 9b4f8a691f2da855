/*
 * Serves each operation on a sibling list either from a short sorted array or, once that array is
 * full, from the tree, so most methods of NodeChildren first look at btree_. The tree side keeps
 * two structures in step: each insert, append or removal in tree_ is matched by a change to
 * leaves_, and a rank lookup starts from the leaf recorded there. Elements never merge, so one
 * leaf stands for one child.
 */
#include "vesk-internal/state/tree/node_children.h"

#include <algorithm>

#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

using child_tree::ChildTreeTrait;
using child_tree::Elem;
using vesk_common::panic;

// Steers a sorted insert: the first child whose last position is not below
// the new one, and inside a leaf before or after its element.
struct PosFinder {
  using QueryArg = NodePosition;
  static PosFinder start(const QueryArg&) { return {}; }
  fanleaf::ChildChoice choose_child(const QueryArg& p,
                                    std::span<const fanleaf::Child<child_tree::Cache>> children) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      const auto& r = children[i].cache.range;
      if (r && !(r->second < p)) return {i, true};
    }
    // No child reaches the new position, so the insert goes to the last one: with children ending
    // at 10, 20 and 30, a 35 gets here, while a 25 stops at the child ending at 30.
    return {children.size() - 1, false};
  }
  fanleaf::ElemLocation locate_in_elem(const QueryArg& p, const Elem& e) const {
    return {p < e.pos ? 0u : 1u, true};
  }
};

using RankFinder = fanleaf::LengthFinder<ChildTreeTrait>;

}  // namespace

void ChildTree::insert_child(NodePosition pos, TreeID id) {
  fanleaf::Cursor c;
  if (tree_.is_empty()) {
    c = tree_.push(Elem{std::move(pos), id});
  } else {
    // The query borrows pos, so it has to finish before pos is moved into the element.
    auto q = tree_.query_with_finder_return<PosFinder>(pos).first;
    c = tree_.insert_by_path(q->cursor, Elem{std::move(pos), id}).first;
  }
  leaves_[id] = c.leaf;
}

void ChildTree::push_child_in_order(NodePosition pos, TreeID id) {
  leaves_[id] = tree_.push(Elem{std::move(pos), id}).leaf;
}

bool ChildTree::remove(TreeID id) {
  auto it = leaves_.find(id);
  if (it == leaves_.end()) return false;
  // The leaf index is read through the iterator, so the map entry may go only after the tree
  // removal.
  tree_.remove_leaf(it->second);
  leaves_.erase(it);
  return true;
}

std::optional<std::size_t> ChildTree::id_to_index(TreeID id) const {
  auto it = leaves_.find(id);
  if (it == leaves_.end()) return std::nullopt;
  std::size_t n = 0;
  tree_.visit_previous_caches(
      fanleaf::Cursor{it->second, 0}, [&](const fanleaf::PrecedingItem<ChildTreeTrait>& item) {
        // The rank is the sum of the lengths of what precedes the leaf: a subtree of 12 children
        // followed by two single elements gives index 14.
        if (const auto* cc = std::get_if<fanleaf::ChildCache<ChildTreeTrait>>(&item))
          n += cc->cache.len;
      });
  return n;
}

const Elem* ChildTree::at(std::size_t index) const {
  // An index at or past the end yields null before the tree is queried, which also covers the
  // empty tree.
  if (index >= len()) return nullptr;
  auto q = tree_.query_with_finder_return<RankFinder>(index).first;
  return &tree_.get_elem(q->cursor.leaf);
}

void ChildTree::for_each(const std::function<void(const NodePosition&, TreeID)>& f) const {
  for (const Elem& e : tree_.iter()) f(e.pos, e.id);
}

std::size_t NodeChildren::len() const {
  return btree_ ? btree_->len() : vec_.size();
}

void NodeChildren::upgrade() {
  btree_ = std::make_unique<ChildTree>();
  // The array is already sorted, so plain appends build the tree in order. The positions are moved
  // out of the array, which is why it must be emptied afterwards.
  for (auto& [p, id] : vec_) btree_->push_child_in_order(std::move(p), id);
  vec_.clear();
  vec_.shrink_to_fit();
}

void NodeChildren::insert(NodePosition pos, TreeID id) {
  // With 16 children present the switch happens before the 17th goes in, and no method turns the
  // tree back into an array.
  if (!btree_ && vec_.size() >= kMaxVec) upgrade();
  if (btree_) {
    btree_->insert_child(std::move(pos), id);
    return;
  }
  auto it = std::lower_bound(vec_.begin(), vec_.end(), pos,
                             [](const auto& e, const NodePosition& p) { return e.first < p; });
  if (it != vec_.end() && it->first == pos) panic("InternalError: two siblings with one position");
  vec_.insert(it, {std::move(pos), id});
}

void NodeChildren::push_in_order(NodePosition pos, TreeID id) {
  if (!btree_ && vec_.size() >= kMaxVec) upgrade();
  if (btree_) {
    btree_->push_child_in_order(std::move(pos), id);
    return;
  }
  // The new position must be strictly greater, so an equal one is refused as well as a lower one.
  if (!vec_.empty() && !(vec_.back().first < pos))
    panic("InternalError: tree nodes loaded out of sibling order");
  vec_.emplace_back(std::move(pos), id);
}

void NodeChildren::remove(TreeID id) {
  if (btree_) {
    btree_->remove(id);
    return;
  }
  std::erase_if(vec_, [&](const auto& e) { return e.second == id; });
}

std::optional<std::size_t> NodeChildren::index_of(TreeID id) const {
  if (btree_) return btree_->id_to_index(id);
  for (std::size_t i = 0; i < vec_.size(); ++i) {
    if (vec_[i].second == id) return i;
  }
  return std::nullopt;
}

std::optional<std::pair<NodePosition, TreeID>> NodeChildren::at(std::size_t index) const {
  if (btree_) {
    const Elem* e = btree_->at(index);
    if (!e) return std::nullopt;
    return std::pair{e->pos, e->id};
  }
  if (index >= vec_.size()) return std::nullopt;
  return vec_[index];
}

void NodeChildren::for_each(const std::function<void(const NodePosition&, TreeID)>& f) const {
  if (btree_) {
    btree_->for_each(f);
    return;
  }
  for (const auto& [p, id] : vec_) f(p, id);
}

std::vector<TreeID> NodeChildren::ids() const {
  std::vector<TreeID> out;
  out.reserve(len());
  for_each([&](const NodePosition&, TreeID id) { out.push_back(id); });
  return out;
}

}  // namespace vesk_internal
