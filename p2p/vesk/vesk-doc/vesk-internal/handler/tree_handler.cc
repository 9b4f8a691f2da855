/*
 * Creates nodes in a movable tree, reads them back, and copies a whole tree into a new container.
 * The variant v_ splits the work: an attached handler reads the document state and edits through a
 * transaction, while a detached one works on a TreeContent behind its own mutex. Attached creation
 * first gets a position among the siblings from the state, then applies ops that each carry an
 * event hint. Attaching ties the halves together, since it walks the source tree parents first and
 * replays each node through the transactional creation path, followed by its metadata.
 */
#include "vesk-internal/handler/tree_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/lock/mutex.h"
#include "vesk-internal/state/state.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskTreeError;

namespace {

TreeState& tree_of(State& s) {
  TreeState* t = s.as_tree();
  if (t == nullptr) panic("InternalError: a tree handler on a container that is not a tree");
  return *t;
}

// Turns a parent into the form a tree op stores: nullopt is the root, and deletion is expressed as
// the special node kDeletedTreeRoot. Unexist has no such form, so it falls out of the switch into
// the panic.
std::optional<TreeID> op_parent(const TreeParentId& p) {
  switch (p.kind()) {
    case TreeParentId::Kind::Node:
      return p.tree_id();
    case TreeParentId::Kind::Root:
      return std::nullopt;
    case TreeParentId::Kind::Deleted:
      return kDeletedTreeRoot;
    case TreeParentId::Kind::Unexist:
      break;
  }
  panic("InternalError: a tree op under an unexisting parent");
}

}  // namespace

// Creation enters a node in parents, meta, order and exactly one sibling list together, and later
// lookups with at() depend on that. In parents, a nullopt value marks a top-level node, which
// differs from having no entry.
struct TreeContent {
  std::unordered_map<TreeID, std::optional<TreeID>> parents;
  std::vector<TreeID> top;
  std::unordered_map<TreeID, std::vector<TreeID>> children;
  std::unordered_map<TreeID, MapHandler> meta;
  std::vector<TreeID> order;  // creation order
  // Set once a copy has finished; attached_to() reads it.
  std::optional<BasicHandler> attached;

  // Looking up a node without children inserts an empty list for it, so even readers change the
  // content and must hold the lock. Check that a node exists before calling this, or an unknown id
  // gains an entry. The returned reference stays valid when other keys are added.
  std::vector<TreeID>& children_of(std::optional<TreeID> parent) {
    return parent ? children[*parent] : top;
  }
};
// A derived struct and not an alias, because the header forward-declares the name as a struct.
struct DetachedTree : sync::Mutex<TreeContent> {};

TreeHandler::TreeHandler() : v_(std::make_shared<DetachedTree>()) {}

const BasicHandler& TreeHandler::basic() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  panic("InternalError: the attached form of a detached tree handler");
}

std::optional<BasicHandler> TreeHandler::attached_to() const {
  if (const auto* b = std::get_if<BasicHandler>(&v_)) return *b;
  // The temporary lock lasts until the end of the statement, so the optional is copied out before
  // the mutex is released.
  return std::get<1>(v_)->lock()->attached;
}

ContainerID TreeHandler::id() const {
  return is_attached() ? basic().id() : detached_id(ContainerType::Tree);
}

std::string TreeHandler::debug() const {
  if (!is_attached()) return "TreeHandler Detached";
  return fmt::format("TreeHandler {}", basic().id());
}

VeskResult<TreeID> TreeHandler::create(TreeParentId parent, std::size_t index) {
  if (is_attached()) {
    // The transaction callback returns no value, so the new id leaves through this variable; it is
    // set whenever the callback succeeds.
    std::optional<TreeID> made;
    auto r = run_with_transaction(basic().doc(), [&](Transaction& txn) -> VeskResult<void> {
      auto id = create_with_txn(txn, parent, index);
      if (!id) return std::unexpected(std::move(id).error());
      made = *id;
      return {};
    });
    if (!r) return std::unexpected(std::move(r).error());
    return *made;
  }
  // Held to the end, so the parent check, the index check and the insertion all see the same tree.
  auto content = std::get<1>(v_)->lock();
  std::optional<TreeID> under;
  switch (parent.kind()) {
    case TreeParentId::Kind::Root:
      break;
    case TreeParentId::Kind::Node:
      under = parent.tree_id();
      if (!content->parents.contains(*under))
        return std::unexpected(VeskError::TreeError(VeskTreeError::TreeNodeParentNotFound(*under)));
      break;
    case TreeParentId::Kind::Deleted:
    case TreeParentId::Kind::Unexist:
      return std::unexpected(VeskError::TreeError(VeskTreeError::InvalidParent()));
  }
  std::vector<TreeID>& siblings = content->children_of(under);
  // An index equal to the size appends: with three children, 3 is accepted and 4 is refused.
  if (index > siblings.size())
    return std::unexpected(VeskError::TreeError(VeskTreeError::IndexOutOfBound(siblings.size(), index)));
  // The node count becomes the next counter, so it is checked here before the cast below could
  // overflow.
  if (content->order.size() >= static_cast<std::size_t>(std::numeric_limits<Counter>::max()))
    return std::unexpected(VeskError::TreeError(VeskTreeError::IndexOutOfBound(siblings.size(), index)));
  // The order list only grows, so counters do not repeat: the third node created gets counter 2,
  // wherever it is inserted.
  const TreeID node{std::numeric_limits<PeerID>::max(), static_cast<Counter>(content->order.size())};
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(index), node);
  content->parents.emplace(node, under);
  content->meta.emplace(node, MapHandler());
  content->order.push_back(node);
  return node;
}

VeskResult<TreeID> TreeHandler::create_with_txn(Transaction& txn, TreeParentId parent, std::size_t index) {
  if (!is_attached()) return std::unexpected(VeskError::MisuseDetachedContainer("inner_state"));
  const BasicHandler& bh = basic();
  const TreeID target{txn.peer(), txn.next_counter()};
  FractionalIndexGenResult gen;
  // Carries the child count out of the state callback, which cannot return from the enclosing
  // method itself.
  std::optional<std::size_t> beyond;
  with_state(bh.doc(), bh.container_idx(), [&](State& s) {
    TreeState& tree = tree_of(s);
    // The index comes from the application: past the children it is an
    // error, not a position to make up.
    const NodeChildren* children = tree.children_of(parent);
    // A parent with no child list counts as having zero children, so only index 0 passes for it.
    const std::size_t n = children ? children->len() : 0;
    if (index > n) {
      beyond = n;
      return;
    }
    gen = tree.generate_position_at(target, parent, index);
  });
  if (beyond) return std::unexpected(VeskError::TreeError(VeskTreeError::IndexOutOfBound(*beyond, index)));
  switch (gen.kind) {
    case FractionalIndexGenResult::Kind::NotConfigured:
      return std::unexpected(VeskError::TreeError(VeskTreeError::FractionalIndexNotEnabled()));
    case FractionalIndexGenResult::Kind::Ok:
      return create_with_position(txn, target, parent, index, std::move(gen.position));
    // Leaves the switch for the code below, which gives new positions to siblings as well as to
    // the new node.
    case FractionalIndexGenResult::Kind::Rearrange:
      break;
  }
  // Each moved sibling keeps its index.
  const auto move_siblings = [&]() -> VeskResult<void> {
    // Entry 0 holds the new node's own position, so the siblings start at 1. With
    // first_moved_index 3, entry 1 is reported at index 3 and entry 2 at index 4.
    for (std::size_t k = 1; k < gen.rearrange.size(); ++k) {
      const auto& [sibling, position] = gen.rearrange[k];
      const std::optional<TreeParentId> old = get_node_parent(sibling);
      if (!old) return std::unexpected(VeskError::TreeError(VeskTreeError::TreeNodeDeletedOrNotExist(sibling)));
      const std::size_t at = gen.first_moved_index + k - 1;
      EventHint hint{EventHint::Tree{{delta::TreeDiffItem{
          sibling, delta::TreeExternalDiff::move(parent, at, position, *old, at)}}}};
      auto op = std::make_shared<const TreeOp>(TreeOp::move(sibling, op_parent(parent), position));
      if (auto r = txn.apply_local_op(bh.container_idx(), op, std::move(hint), bh.doc()); !r)
        return std::unexpected(std::move(r).error());
    }
    return {};
  };
  if (gen.moved_before)
    if (auto r = move_siblings(); !r) return std::unexpected(std::move(r).error());
  auto created = create_with_position(txn, target, parent, index, gen.rearrange.front().second);
  if (!created) return created;
  if (!gen.moved_before)
    if (auto r = move_siblings(); !r) return std::unexpected(std::move(r).error());
  return target;
}

VeskResult<TreeID> TreeHandler::create_with_position(Transaction& txn, TreeID target, TreeParentId parent,
                                                     std::size_t index, FractionalIndex position) {
  const BasicHandler& bh = basic();
  // The hint copies the position before the op takes it by move; in the opposite order the hint
  // would receive a moved-from value.
  EventHint hint{EventHint::Tree{{delta::TreeDiffItem{target, delta::TreeExternalDiff::create(parent, index, position)}}}};
  auto op = std::make_shared<const TreeOp>(TreeOp::create(target, op_parent(parent), std::move(position)));
  if (auto r = txn.apply_local_op(bh.container_idx(), op, std::move(hint), bh.doc()); !r) {
    return std::unexpected(std::move(r).error());
  }
  return target;
}

std::optional<TreeParentId> TreeHandler::get_node_parent(TreeID node) const {
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    // A missing entry means an unknown node and gives nullopt, whereas a top-level node has an
    // entry and gives the root.
    const auto it = content->parents.find(node);
    if (it == content->parents.end()) return std::nullopt;
    return it->second ? TreeParentId::node(*it->second) : TreeParentId::root();
  }
  const BasicHandler& bh = basic();
  std::optional<TreeParentId> out;
  with_state(bh.doc(), bh.container_idx(), [&](State& s) {
    const auto& nodes = tree_of(s).nodes();
    if (auto it = nodes.find(node); it != nodes.end()) out = it->second.parent;
  });
  return out;
}

bool TreeHandler::is_node_unexist(TreeID node) const { return !get_node_parent(node).has_value(); }

VeskResult<MapHandler> TreeHandler::get_meta(TreeID node) const {
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    const auto it = content->meta.find(node);
    if (it == content->meta.end())
      return std::unexpected(VeskError::TreeError(VeskTreeError::TreeNodeNotExist(node)));
    return it->second;
  }
  const BasicHandler& bh = basic();
  // The container id is derived from the node id alone, so it could be formed for a node that was
  // never created; existence has to be checked first.
  if (is_node_unexist(node)) return std::unexpected(VeskError::TreeError(VeskTreeError::TreeNodeNotExist(node)));
  const ContainerID id = tree_meta_container(node);
  const Handler h = Handler::new_attached(id, bh.doc(), bh.doc()->shared_arena());
  if (h.kind() != Handler::Kind::Map) {
    return std::unexpected(VeskError::DecodeError("Tree node's associated meta container is not a map"));
  }
  return MapHandler(h.basic());
}

std::vector<MapHandler> TreeHandler::detached_meta_maps() const {
  if (is_attached()) return {};
  auto content = std::get<1>(v_)->lock();
  std::vector<MapHandler> out;
  out.reserve(content->order.size());
  // Follows creation order, not tree order.
  for (const TreeID node : content->order) out.push_back(content->meta.at(node));
  return out;
}

namespace {

// Counter first, then peer: counter 3 of peer 7 reads "3@7".
std::string node_text(TreeID id) { return fmt::format("{}@{}", id.counter, id.peer); }

// The value of a detached tree, without recursion: nodes depth first with
// their children's slots, then the maps built from the last to the first.
VeskValue detached_value(TreeContent& content) {
  struct Item {
    TreeID id;
    std::optional<TreeID> parent;
    std::size_t index = 0;
    // Indices into the items vector, not node ids.
    std::vector<std::size_t> kids;
  };
  std::vector<Item> items;
  items.reserve(content.order.size());
  std::vector<std::size_t> top;
  std::size_t widest = 0;
  // Each entry is a parent and its slot in items; the pair of nullopts stands for the top level,
  // which has no slot.
  std::vector<std::pair<std::optional<TreeID>, std::optional<std::size_t>>> stack{{std::nullopt, std::nullopt}};
  while (!stack.empty()) {
    // Copies the pair, since a reference would dangle after the pop.
    const auto [p, slot] = stack.back();
    stack.pop_back();
    const std::vector<TreeID>& below = content.children_of(p);
    widest = std::max(widest, below.size());
    std::vector<std::size_t> made;
    made.reserve(below.size());
    for (std::size_t i = 0; i < below.size(); ++i) {
      // The slot the child is about to take. For top nodes A and B, with C under A, the slots are
      // A 0, B 1, C 2.
      made.push_back(items.size());
      items.push_back({below[i], p, i, {}});
    }
    if (slot) {
      items[*slot].kids = made;
    } else {
      top = made;
    }
    // Pushed in reverse so that the first child is expanded first.
    for (auto it = made.rbegin(); it != made.rend(); ++it) stack.emplace_back(items[*it].id, *it);
  }
  // The copy appends each node after its previous sibling, so the k-th
  // child's position depends only on k.
  std::vector<std::string> positions;
  positions.reserve(widest);
  std::optional<FractionalIndex> last;
  // One run of positions serves every sibling list: lists of two and five children need five
  // positions, and the shorter list uses the first two.
  for (std::size_t k = 0; k < widest; ++k) {
    std::optional<FractionalIndex> next =
        last ? FractionalIndex::create(&*last, nullptr) : FractionalIndex::default_index();
    if (!next) panic("InternalError: no tree position after the last sibling");
    positions.push_back(next->to_string());
    last = std::move(next);
  }
  std::vector<VeskValue> values(items.size());
  // A child's slot is always higher than its parent's, so going backwards finishes each child
  // before its parent moves the value out. In the A, B, C example, C is built first and A takes it
  // last.
  for (std::size_t k = items.size(); k-- > 0;) {
    Item& it = items[k];
    std::vector<VeskValue> kids;
    kids.reserve(it.kids.size());
    for (std::size_t s : it.kids) kids.push_back(std::move(values[s]));
    vesk_common::VeskMap m;
    m["id"] = VeskValue::String(node_text(it.id));
    m["parent"] = it.parent ? VeskValue::String(node_text(*it.parent)) : VeskValue::Null();
    // Each node's own, as the attached tree names its node's map.
    m["meta"] = VeskValue::Container(tree_meta_container(it.id));
    m["index"] = VeskValue::I64(static_cast<std::int64_t>(it.index));
    m["fractional_index"] = VeskValue::String(positions[it.index]);
    m["children"] = VeskValue::List(std::move(kids));
    values[k] = VeskValue::Map(std::move(m));
  }
  std::vector<VeskValue> roots;
  roots.reserve(top.size());
  for (std::size_t s : top) roots.push_back(std::move(values[s]));
  return VeskValue::List(std::move(roots));
}

// Copies a node's metadata into the metadata map of its copy `made`.
VeskResult<void> copy_meta(Transaction& txn, const MapHandler& meta, const TreeHandler& target,
                           TreeID made) {
  // The handler of the copied map is dropped; only a failure is passed on.
  auto r = meta.attach(txn, target.basic(), tree_meta_container(made));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace

VeskValue TreeHandler::get_value() const {
  if (!is_attached()) {
    auto content = std::get<1>(v_)->lock();
    return detached_value(*content);
  }
  const BasicHandler& bh = basic();
  auto state = bh.doc()->lock_state();
  // With no stored value, the default value of the container type is returned.
  if (std::optional<VeskValue> v = (*state)->store().get_value(bh.container_idx())) return std::move(*v);
  return bh.id().container_type().default_value();
}

VeskResult<TreeHandler> TreeHandler::attach(Transaction& txn, const BasicHandler& parent,
                                            const ContainerID& id) const {
  // An attached source is copied within its own document; only a detached source takes the
  // document from the parent.
  const std::shared_ptr<VeskDocInner>& doc = is_attached() ? basic().doc() : parent.doc();
  const Handler h = Handler::new_attached(id, doc, doc->shared_arena());
  if (h.kind() != Handler::Kind::Tree)
    panic("InternalError: a tree attached to a container of another kind");
  TreeHandler target(h.basic());
  struct Step {
    TreeID node;
    std::size_t index;
    TreeParentId parent;
  };
  if (!is_attached()) {
    // Breadth first, the content locked for the whole copy.
    auto content = std::get<1>(v_)->lock();
    std::deque<Step> queue;
    for (std::size_t i = 0; i < content->top.size(); ++i)
      queue.push_back({content->top[i], i, TreeParentId::root()});
    while (!queue.empty()) {
      // Parents leave the queue before their children, and siblings in index order, so each
      // creation appends: children C and D of one node go in at 0 and then 1.
      const Step step = queue.front();
      queue.pop_front();
      auto made = target.create_with_txn(txn, step.parent, step.index);
      if (!made) return std::unexpected(std::move(made).error());
      if (auto r = copy_meta(txn, content->meta.at(step.node), target, *made); !r)
        return std::unexpected(std::move(r).error());
      const std::vector<TreeID>& below = content->children_of(step.node);
      for (std::size_t i = 0; i < below.size(); ++i)
        queue.push_back({below[i], i, TreeParentId::node(*made)});
    }
    // Reached only after every node and its metadata were copied; an earlier error leaves the
    // previous record as it was.
    content->attached = target.basic();
    return target;
  }
  // Depth first in pre-order, siblings in their order.
  std::unordered_map<TreeParentId, std::vector<TreeNode>, TreeParentIdHash> children;
  // The source is collected in one state read that ends before the first creation, because
  // create_with_txn enters the state itself.
  with_state(basic().doc(), basic().container_idx(), [&](State& s) {
    for (TreeNode& n : tree_of(s).get_all_tree_nodes_under(TreeParentId::root()))
      children[n.parent].push_back(std::move(n));
  });
  for (auto& [p, nodes] : children)
    std::sort(nodes.begin(), nodes.end(),
              [](const TreeNode& a, const TreeNode& b) { return a.index < b.index; });
  std::vector<Step> stack;
  // Queues the source children of `of` for creation under `as`, the parent's counterpart in the
  // copy. The place in the sorted list becomes the target index, and the reverse push makes index
  // 0 come off the stack first, so a sibling's subtree is complete before the next sibling is
  // created.
  const auto push_children = [&](const TreeParentId& of, const TreeParentId& as) {
    const auto it = children.find(of);
    if (it == children.end()) return;
    for (std::size_t i = it->second.size(); i-- > 0;) stack.push_back({it->second[i].id, i, as});
  };
  push_children(TreeParentId::root(), TreeParentId::root());
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    auto made = target.create_with_txn(txn, step.parent, step.index);
    if (!made) return std::unexpected(std::move(made).error());
    auto meta = get_meta(step.node);
    if (!meta) return std::unexpected(std::move(meta).error());
    if (auto r = copy_meta(txn, *meta, target, *made); !r) return std::unexpected(std::move(r).error());
    // Children are looked up by the source id but created under the new id, so this must follow
    // the creation of their parent.
    push_children(TreeParentId::node(step.node), TreeParentId::node(*made));
  }
  return target;
}

}  // namespace vesk_internal
