/*
 * Edits a list in one of two storage forms and keeps the lookup of child containers in step. Local
 * ops and diffs end in insert_batch and delete_range; insert builds the tree when a fifth element
 * arrives, and removals go back to the vector once four or fewer are left. Only one form is live:
 * with tree_ set, elems_ and tiny_child_index_ are empty, and without it child_container_to_leaf_
 * is empty. Diffs should pass validate_diff first, because the appliers return no error and panic
 * on an insert or delete out of range.
 */
#include "vesk-internal/state/list/list_state.h"

#include <fmt/format.h>

#include "vesk-common/panic.h"
#include "vesk-internal/arena/shared_arena.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

// Gives the id of the value k places into a batch: from counter 10 and Lamport 20, k = 2 gives 12
// and 22, with the peer unchanged.
IdFull advanced(IdFull id, std::size_t k) {
  id.counter = static_cast<vesk_common::Counter>(id.counter + static_cast<std::int64_t>(k));
  id.lamport = static_cast<vesk_common::Lamport>(id.lamport + k);
  return id;
}

// A slice holds either one bare value or a ValueSlice; both come out as a vector so that the diff
// appliers need only one path.
std::vector<VeskValue> slice_values(const SliceWithId& s) {
  if (const auto* v = std::get_if<VeskValue>(&s.values)) return {*v};
  return std::get<ValueSlice>(s.values).to_vec();
}

}  // namespace

// Without an arena in ctx, even a container is passed on as a plain value, since from_value needs
// the arena.
ValueOrHandler to_event_value(const VeskValue& v, const DiffApplyContext& ctx) {
  if (v.as_container() && ctx.arena) return ValueOrHandler::from_value(v, ctx.doc, *ctx.arena);
  return v;
}

// The tree itself is copied, so edits to one list do not reach the other. The leaf map is copied
// as it stands, which relies on the copied tree keeping the same leaf indices.
ListState::ListState(const ListState& o)
    : idx_(o.idx_),
      elems_(o.elems_),
      tiny_child_index_(o.tiny_child_index_),
      tree_(o.tree_ ? std::make_unique<Tree>(*o.tree_) : nullptr),
      child_container_to_leaf_(o.child_container_to_leaf_) {}

ListState& ListState::operator=(const ListState& o) {
  // Copying into a temporary and then moving leaves the target untouched if the copy throws.
  if (this != &o) *this = ListState(o);
  return *this;
}

// An insert or removal shifts the positions after it, so the index is built anew, which is cheap
// for at most four elements. If a container occurs twice, its later position wins.
void ListState::rebuild_tiny_child_index() {
  tiny_child_index_.clear();
  for (std::size_t i = 0; i < elems_.size(); ++i) {
    if (const ContainerID* c = elems_[i].v.as_container()) tiny_child_index_[*c] = i;
  }
}

void ListState::upgrade() {
  tree_ = std::make_unique<Tree>();
  child_container_to_leaf_.clear();
  for (Elem& e : elems_) {
    const ContainerID* c = e.v.as_container();
    // The id is copied because c points into the element that is moved into the tree on the next
    // line.
    std::optional<ContainerID> id = c ? std::optional<ContainerID>(*c) : std::nullopt;
    const fanleaf::Cursor at = tree_->push(std::move(e));
    if (id) child_container_to_leaf_[*id] = at.leaf;
  }
  elems_.clear();
  tiny_child_index_.clear();
}

void ListState::downgrade_tree_if_tiny() {
  if (!tree_ || tree_->root_cache() > kTinyMax) return;
  std::vector<Elem> out;
  // Elements are copied out in list order before the tree is freed. The leaf map must go with the
  // tree, as its indices name leaves of that tree.
  for (const Elem& e : tree_->iter()) out.push_back(e);
  tree_.reset();
  child_container_to_leaf_.clear();
  elems_ = std::move(out);
  rebuild_tiny_child_index();
}

// Callers must have made sure that tree_ is set, since it is used here without a test.
fanleaf::LeafIndex ListState::leaf_at(std::size_t pos) const {
  auto q = tree_->query_with_finder_return<Finder>(pos).first;
  if (!q || !q->found) panic(fmt::format("Index {} out of range. The length is {}", pos, len()));
  return q->cursor.leaf;
}

void ListState::insert(std::size_t pos, VeskValue value, IdFull id) {
  if (pos > len()) panic(fmt::format("Index {} out of range. The length is {}", pos, len()));
  // A pos equal to the length appends. The size is tested before inserting, so a vector of three
  // grows to four, while a vector of four is upgraded first.
  if (!tree_ && elems_.size() < kTinyMax) {
    elems_.insert(elems_.begin() + static_cast<std::ptrdiff_t>(pos), Elem{std::move(value), id});
    rebuild_tiny_child_index();
    return;
  }
  if (!tree_) upgrade();
  const ContainerID* c = value.as_container();
  // The id must be taken before value is moved into the tree. Only the new leaf is recorded: the
  // other entries name leaves rather than positions, so they need no shifting.
  std::optional<ContainerID> cid = c ? std::optional<ContainerID>(*c) : std::nullopt;
  const fanleaf::Cursor at = tree_->insert<Finder>(pos, Elem{std::move(value), id}).first;
  if (cid) child_container_to_leaf_[*cid] = at.leaf;
}

void ListState::insert_batch(std::size_t pos, std::vector<VeskValue> values, IdFull id) {
  for (std::size_t k = 0; k < values.size(); ++k)
    insert(pos + k, std::move(values[k]), advanced(id, k));
}

VeskValue ListState::remove(std::size_t pos) {
  if (!tree_) {
    if (pos >= elems_.size())
      panic(fmt::format("Index {} out of range. The length is {}", pos, len()));
    VeskValue v = std::move(elems_[pos].v);
    elems_.erase(elems_.begin() + static_cast<std::ptrdiff_t>(pos));
    rebuild_tiny_child_index();
    return v;
  }
  const fanleaf::LeafIndex leaf = leaf_at(pos);
  // The removed element now belongs to e, so its value outlives the tree that
  // downgrade_tree_if_tiny may free.
  std::optional<Elem> e = tree_->remove_leaf(leaf);
  if (const ContainerID* c = e->v.as_container()) child_container_to_leaf_.erase(*c);
  downgrade_tree_if_tiny();
  return std::move(e->v);
}

void ListState::delete_range(std::size_t start, std::size_t end,
                             std::vector<ContainerID>* removed) {
  if (start > end) panic("assertion failed: start <= end");
  if (end > len()) panic("assertion failed: end <= len");
  if (start == end) return;
  if (!tree_) {
    for (std::size_t i = start; i < end; ++i) {
      if (const ContainerID* c = elems_[i].v.as_container(); c && removed) removed->push_back(*c);
    }
    elems_.erase(elems_.begin() + static_cast<std::ptrdiff_t>(start),
                 elems_.begin() + static_cast<std::ptrdiff_t>(end));
    rebuild_tiny_child_index();
    return;
  }
  // A single element goes through remove, which already updates the leaf map and the storage form.
  if (end - start == 1) {
    VeskValue v = remove(start);
    if (const ContainerID* c = v.as_container(); c && removed) removed->push_back(*c);
    return;
  }
  {
    // Both ends are located before draining, while positions still hold. The enclosing scope ends
    // the drain before the tree may be replaced by the vector.
    auto s = tree_->query_with_finder_return<Finder>(start).first;
    auto e = tree_->query_with_finder_return<Finder>(end).first;
    auto drain = tree_->drain(s, e);
    while (auto el = drain.next()) {
      if (const ContainerID* c = el->v.as_container()) {
        if (!child_container_to_leaf_.erase(*c))
          panic("InternalError: a list child missing from its index");
        if (removed) removed->push_back(*c);
      }
    }
  }
  downgrade_tree_if_tiny();
}

const ListState::Elem* ListState::get(std::size_t pos) const {
  // Unlike leaf_at, a position past the end is an ordinary answer here and gives null.
  if (pos >= len()) return nullptr;
  if (!tree_) return &elems_[pos];
  return &tree_->get_elem(leaf_at(pos));
}

std::optional<std::size_t> ListState::get_child_container_index(const ContainerID& id) const {
  if (!tree_) {
    auto it = tiny_child_index_.find(id);
    if (it == tiny_child_index_.end() || it->second >= elems_.size()) return std::nullopt;
    return it->second;
  }
  auto it = child_container_to_leaf_.find(id);
  if (it == child_container_to_leaf_.end() || !tree_->get_leaf(it->second)) return std::nullopt;
  // A leaf holds one element, so its position is the number of elements before it: the sum of the
  // cached counts of the subtrees that precede it. Other kinds of preceding item add nothing.
  std::size_t n = 0;
  tree_->visit_previous_caches(
      fanleaf::Cursor{it->second, 0},
      [&](const fanleaf::PrecedingItem<list_state::ListImpl>& item) {
        if (const auto* cc = std::get_if<fanleaf::ChildCache<list_state::ListImpl>>(&item))
          n += cc->cache;
      });
  return n;
}

void ListState::for_each(const std::function<void(const Elem&)>& f) const {
  if (!tree_) {
    for (const Elem& e : elems_) f(e);
    return;
  }
  for (const Elem& e : tree_->iter()) f(e);
}

std::vector<VeskValue> ListState::to_vec() const {
  std::vector<VeskValue> out;
  out.reserve(len());
  for_each([&](const Elem& e) { out.push_back(e.v); });
  return out;
}

std::vector<ContainerID> ListState::get_child_containers() const {
  std::vector<ContainerID> out;
  for_each([&](const Elem& e) {
    if (const ContainerID* c = e.v.as_container()) out.push_back(*c);
  });
  return out;
}

std::vector<ContainerID> ListState::apply_local_op(const RawOp& raw, const Op& op) {
  const InnerListOp* l = op.content.as_list();
  if (!l) panic("InternalError: a list state got an op of another kind");
  std::vector<ContainerID> dropped;
  if (const auto* ins = l->as<ListInsert>()) {
    insert_batch(ins->pos, ins->slice.to_vec(), raw.id);
  } else if (const auto* del = l->as<DeleteSpanWithId>()) {
    // A span may have a negative length, and start() gives its lower end: position 5 with length
    // -2 deletes positions 4 and 5.
    const auto start = static_cast<std::size_t>(del->span.start());
    delete_range(start, start + del->span.len(), &dropped);
  } else {
    panic("InternalError: a list state got a list op it does not apply");
  }
  return dropped;
}

VeskResult<void> ListState::validate_diff(const InternalDiff& diff) const {
  const auto* d = diff.as_list_raw();
  if (!d) panic("InternalError: a list state got a diff of another kind");
  // Only the position p and the running length l are replayed; the list is not touched. On two
  // elements, retain 1, insert 20, delete 1 gives p = 1, then p = 21 and l = 22, then l = 21.
  std::size_t p = 0;
  std::size_t l = len();
  auto fail = [](std::string m) {
    return std::unexpected(
        vesk_common::VeskError::Unknown(vesk_common::error::format_internal_error_message(m)));
  };
  for (const auto& item : d->vec) {
    if (const auto* r = item.as_retain()) {
      p += r->retain;
      if (l < p) return fail(fmt::format("list diff retains {} items but state only has {}", p, l));
    } else if (const auto* i = item.as_insert()) {
      if (l < p) return fail(fmt::format("list diff inserts at {} but state only has {}", p, l));
      const std::size_t c = delta::SeqValue<SliceWithId>::len(i->insert);
      p += c;
      l += c;
    } else {
      const std::size_t n = item.as_delete()->delete_;
      if (l < p + n)
        return fail(fmt::format("list diff deletes {} at {} but state only has {}", n, p, l));
      l -= n;
    }
  }
  return {};
}

void ListState::apply_diff(const InternalDiff& diff, const DiffApplyContext&) {
  const auto* d = diff.as_list_raw();
  if (!d) panic("InternalError: a list state got a diff of another kind");
  std::size_t p = 0;
  for (const auto& item : d->vec) {
    if (const auto* r = item.as_retain()) {
      p += r->retain;
    } else if (const auto* i = item.as_insert()) {
      std::vector<VeskValue> values = slice_values(i->insert);
      // The count is read before values is moved away. The diff carries only the id of the first
      // value, and insert_batch derives the rest.
      const std::size_t n = values.size();
      insert_batch(p, std::move(values), i->insert.id);
      p += n;
    } else {
      // p stays put after a delete, because the elements behind the range move down to it.
      delete_range(p, p + item.as_delete()->delete_);
    }
  }
}

Diff ListState::apply_diff_and_convert(const InternalDiff& diff, const DiffApplyContext& ctx) {
  const auto* d = diff.as_list_raw();
  if (!d) panic("InternalError: a list state got a diff of another kind");
  ListDiff out;
  std::size_t p = 0;
  for (const auto& item : d->vec) {
    if (const auto* r = item.as_retain()) {
      out.push_retain(r->retain, ListDeltaMeta{});
      p += r->retain;
    } else if (const auto* i = item.as_insert()) {
      std::vector<VeskValue> values = slice_values(i->insert);
      ListValueChunk chunk;
      // Event values are made while values is still intact, before insert_batch takes it. Chunks
      // have a fixed capacity, so a long insert is split: with a capacity of 8, 20 values give
      // chunks of 8, 8 and 4.
      for (const VeskValue& v : values) {
        if (chunk.vec.size() == vesk_delta::array_vec::kChunkCapacity) {
          out.push_insert(std::move(chunk), ListDeltaMeta{});
          chunk = ListValueChunk{};
        }
        chunk.vec.push_back(to_event_value(v, ctx));
      }
      // Emits the last chunk, and nothing at all when the insert held no values.
      if (!chunk.vec.empty()) out.push_insert(std::move(chunk), ListDeltaMeta{});
      const std::size_t n = values.size();
      insert_batch(p, std::move(values), i->insert.id);
      p += n;
    } else {
      const std::size_t n = item.as_delete()->delete_;
      delete_range(p, p + n);
      out.push_delete(n);
    }
  }
  return Diff(std::move(out));
}

Diff ListState::to_diff(const DiffApplyContext& ctx) const {
  std::vector<ValueOrHandler> values;
  values.reserve(len());
  for_each([&](const Elem& e) { values.push_back(to_event_value(e.v, ctx)); });
  return Diff(ListDiff::from_many(values));
}

// Compares values and ids in list order. The container index and the storage form play no part.
bool operator==(const ListState& a, const ListState& b) {
  if (a.len() != b.len()) return false;
  std::vector<ListState::Elem> x;
  std::vector<ListState::Elem> y;
  a.for_each([&](const ListState::Elem& e) { x.push_back(e); });
  b.for_each([&](const ListState::Elem& e) { y.push_back(e); });
  return x == y;
}

}  // namespace vesk_internal
