/*
 * Keeps the table of containers (ids, handles, parent links, cached depths) and the text buffer
 * that ops cut their slices from. `ArenaContainers` holds the table and does no locking;
 * `SharedArena` wraps it and the text in one shared `Inner`, each under its own mutex. Handles are
 * given out by registration, parent links are added through a cycle check, and depths are worked
 * out on demand from the links. A missing link is asked of the resolvers, which run with no lock
 * held because they may call back into the arena. Rollback drops links and text but keeps ids, so
 * handles already given out still name the same container.
 */
#include "vesk-internal/arena/shared_arena.h"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

using vesk_common::panic;

// Zero can mark a depth as not known because real depths start at 1, for a container without a
// parent.
constexpr std::uint32_t kDepthUnknown = 0;

// A root whose name is not a valid mergeable child name.
bool is_plain_root(const ContainerID& id) { return id.is_root() && !id.parse_mergeable(); }

std::uint32_t child_depth(std::uint32_t parent_depth) {
  // Wrapping round would give 0, which reads as an unknown depth.
  if (parent_depth == std::numeric_limits<std::uint32_t>::max()) panic("InternalError: container depth overflows u32");
  return parent_depth + 1;
}

}  // namespace

// ---- ArenaContainers -------------------------------------------------------

ContainerIdx ArenaContainers::register_one(const ContainerID& id, std::optional<ContainerID>& parsed_parent) {
  parsed_parent.reset();
  // The index has to fit in 27 bits: `from_index_and_type` masks it, so one more container would
  // get index 0 again.
  if (ids_.size() >= ContainerIdx::kMaxContainers) panic("InternalError: the arena holds 2^27 containers");
  const auto idx = ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(ids_.size()), id.container_type());
  // The new index is the position in `ids_`, so `children_`, `walk_mark_` and `depth_` must grow
  // by one entry in the same call to stay aligned with it.
  ids_.push_back(id);
  children_.push_back(0);
  walk_mark_.push_back(0);
  index_.emplace(id, idx);
  if (id.is_normal()) {
    depth_.push_back(kDepthUnknown);
  } else if (auto parts = id.parse_mergeable()) {
    roots_.push_back(idx);
    depth_.push_back(kDepthUnknown);
    // The name of a mergeable root holds its parent's id. The link is left to the caller, as that
    // parent may not be registered yet.
    parsed_parent = std::move(parts->parent);
  } else {
    roots_.push_back(idx);
    plain_roots_.push_back(idx);
    // An entry holding nullopt means "known to have no parent"; a missing entry means "parent not
    // known".
    parents_[idx] = std::nullopt;
    depth_.push_back(1);
  }
  return idx;
}

// Registers the id and, for a mergeable name, each ancestor its name spells out. In an empty
// arena, X inside P inside the plain root R get indexes 0, 1 and 2. The links are then recorded as
// P to R (depth 2) and X to P (depth 3); the other way round, X would find P's depth still
// unknown.
ContainerIdx ArenaContainers::register_container(const ContainerID& id) {
  if (auto it = index_.find(id); it != index_.end()) return it->second;
  std::optional<ContainerID> parent_id;
  const ContainerIdx idx = register_one(id, parent_id);
  std::vector<std::pair<ContainerIdx, ContainerIdx>> links;
  ContainerIdx child = idx;
  while (parent_id) {
    if (auto it = index_.find(*parent_id); it != index_.end()) {
      links.emplace_back(child, it->second);
      break;
    }
    std::optional<ContainerID> next;
    const ContainerIdx p = register_one(*parent_id, next);
    links.emplace_back(child, p);
    child = p;
    parent_id = std::move(next);
  }
  // Outermost first, so that known depths flow down the chain. Every child
  // here is new, so no container lies below it and no link closes a cycle.
  for (auto it = links.rbegin(); it != links.rend(); ++it) record(it->first, it->second);
  return idx;
}

// Writes one link without looking for cycles. An outer none erases the entry, an inner none
// records "no parent", and a handle records that parent. `children_` has to follow each change,
// since the cycle check skips containers whose count is 0.
void ArenaContainers::record(ContainerIdx child, std::optional<std::optional<ContainerIdx>> link) {
  const auto c = child.to_index();
  if (c >= ids_.size()) panic("InternalError: container index beyond the arena");
  auto old = parents_.find(child);
  if (old != parents_.end()) {
    if (old->second) --children_[old->second->to_index()];
    // The containers below may have their depths from this one's.
    if (depth_[c] != kDepthUnknown) depths_unsettled_ = true;
  }
  if (!link) {
    if (old != parents_.end()) parents_.erase(old);
    depth_[c] = kDepthUnknown;
    return;
  }
  const std::optional<ContainerIdx> parent = *link;
  if (old != parents_.end()) {
    old->second = parent;
  } else {
    parents_.emplace(child, parent);
  }
  if (!parent) {
    depth_[c] = 1;
    return;
  }
  if (parent->to_index() >= ids_.size()) panic("InternalError: container index beyond the arena");
  ++children_[parent->to_index()];
  const std::uint32_t d = cached_depth(*parent);
  depth_[c] = d == kDepthUnknown ? kDepthUnknown : child_depth(d);
}

// Forgets all depths instead of searching for the ones below a moved container. `get_depth` fills
// them in again from the links.
void ArenaContainers::settle_depths() {
  if (!depths_unsettled_) return;
  std::fill(depth_.begin(), depth_.end(), kDepthUnknown);
  depths_unsettled_ = false;
}

// Records the whole batch first and looks for cycles afterwards, so the links are judged by their
// joint result and not by their order. With Refuse, one cycle undoes the entire batch; with
// Detach, only the link that closes the cycle is dropped.
bool ArenaContainers::set_parents_checked(std::span<const std::pair<ContainerIdx, ContainerIdx>> links,
                                          OnCycle on_cycle) {
  struct Saved {
    ContainerIdx child;
    std::optional<std::optional<ContainerIdx>> link;  // none: no entry
    std::uint32_t depth;
  };
  std::vector<Saved> saved;
  for (const auto& [child, parent] : links) {
    if (child.to_index() >= ids_.size() || parent.to_index() >= ids_.size()) {
      panic("InternalError: container index beyond the arena");
    }
    auto old = parents_.find(child);
    // A link known already changes nothing.
    if (old != parents_.end() && old->second && old->second->to_index() == parent.to_index()) continue;
    if (saved.empty()) saved.reserve(links.size());
    // The state has to be saved before `record` overwrites it. A child named twice is saved twice:
    // for 5 to 2 and then 5 to 3, the second entry holds the link to 2.
    Saved before{child, std::nullopt, depth_[child.to_index()]};
    if (old != parents_.end()) before.link.emplace(old->second);
    saved.push_back(before);
    record(child, parent);
  }
  if (saved.empty()) return true;
  // A depth known before these links holds only while no container of known
  // depth took a new parent.
  const bool depths_hold = !depths_unsettled_;
  // Marks from earlier checks are told apart only by being lower than `first_walk`. Each saved
  // link may use up one number, so when they could run out, all marks are cleared and counting
  // starts again.
  if (walk_ > std::numeric_limits<std::uint32_t>::max() - saved.size() - 1) {
    std::fill(walk_mark_.begin(), walk_mark_.end(), 0);
    walk_ = 0;
  }
  const std::uint32_t first_walk = walk_ + 1;
  bool refused = false;
  // A cycle through a new link passes its child; a child below which no
  // container lies cannot be on one. Each container is passed once: a walk
  // ends where an earlier walk of this check went.
  for (const Saved& s : saved) {
    if (children_[s.child.to_index()] == 0) continue;
    const std::uint32_t walk = ++walk_;
    ContainerIdx cur = s.child;
    for (;;) {
      ++cycle_check_steps_;
      std::uint32_t& mark = walk_mark_[cur.to_index()];
      // The walk has come back to a container it marked itself, so the links form a cycle through
      // `cur`.
      if (mark == walk) {
        if (on_cycle == OnCycle::Refuse) {
          refused = true;
        } else {
          // Erasing the entry leaves the parent of `cur` unknown, which is not the same as having
          // none.
          record(cur, std::nullopt);
        }
        break;
      }
      if (mark >= first_walk) break;
      // A known depth means that the links above lead up to a container without a parent, so no
      // cycle can lie there.
      if (depths_hold && depth_[cur.to_index()] != kDepthUnknown) break;
      mark = walk;
      auto it = parents_.find(cur);
      if (it == parents_.end() || !it->second) break;
      cur = *it->second;
    }
    if (refused) break;
  }
  if (refused) {
    // Undone last to first, so that a child saved twice ends with its oldest link. `record`
    // derives a depth from the parent's present one, which is why the saved depth is written after
    // it.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      record(it->child, it->link);
      depth_[it->child.to_index()] = it->depth;
    }
  }
  // This comes after the undo, because the undo also writes depths and may mark them as unsettled.
  settle_depths();
  return !refused;
}

bool ArenaContainers::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  if (!parent) {
    // A container without a parent cannot close a cycle, so the check is not needed.
    record(child, std::optional<ContainerIdx>());
    settle_depths();
    return true;
  }
  const std::pair<ContainerIdx, ContainerIdx> link{child, *parent};
  return set_parents_checked(std::span(&link, 1), OnCycle::Refuse);
}

bool ArenaContainers::try_set_parents(std::span<const std::pair<ContainerIdx, ContainerIdx>> links) {
  return set_parents_checked(links, OnCycle::Refuse);
}

void ArenaContainers::set_parents_or_detach(std::span<const std::pair<ContainerIdx, ContainerIdx>> links) {
  (void)set_parents_checked(links, OnCycle::Detach);
}

std::optional<ContainerIdx> ArenaContainers::id_to_idx(const ContainerID& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const ContainerID* ArenaContainers::get(ContainerIdx idx) const {
  return idx.to_index() < ids_.size() ? &ids_[idx.to_index()] : nullptr;
}

std::uint32_t ArenaContainers::cached_depth(ContainerIdx idx) const {
  if (idx.to_index() >= depth_.size()) panic("InternalError: container index beyond the arena");
  return depth_[idx.to_index()];
}

// ---- SharedArena -----------------------------------------------------------

struct SharedArena::Inner {
  // `str_mu` guards `str` and `mu` guards `c`. Where both are held, `mu` is taken first, as in
  // `extent`; taking them the other way round could deadlock.
  mutable std::mutex str_mu;
  StrArena str;
  mutable std::shared_mutex mu;
  ArenaContainers c;
};

SharedArena::SharedArena() : inner_(std::make_shared<Inner>()) {}

ContainerIdx SharedArena::register_container(const ContainerID& id) {
  {
    // Ids already known need only the shared lock. Another thread may register the id between the
    // two locks, so the call under the exclusive lock looks it up again.
    std::shared_lock lock(inner_->mu);
    if (auto idx = inner_->c.id_to_idx(id)) return *idx;
  }
  std::unique_lock lock(inner_->mu);
  return inner_->c.register_container(id);
}

std::optional<ContainerIdx> SharedArena::id_to_idx(const ContainerID& id) const {
  std::shared_lock lock(inner_->mu);
  return inner_->c.id_to_idx(id);
}

std::optional<ContainerID> SharedArena::get_container_id(ContainerIdx idx) const {
  std::shared_lock lock(inner_->mu);
  const ContainerID* id = inner_->c.get(idx);
  if (!id) return std::nullopt;
  // The id is copied while the lock is still held, as `id` points into the table.
  return *id;
}

bool SharedArena::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  std::unique_lock lock(inner_->mu);
  return inner_->c.set_parent(child, parent);
}

bool SharedArena::try_set_parents(std::span<const std::pair<ContainerIdx, ContainerIdx>> links) {
  std::unique_lock lock(inner_->mu);
  return inner_->c.try_set_parents(links);
}

ParentLink SharedArena::get_registered_parent(ContainerIdx idx) const {
  std::shared_lock lock(inner_->mu);
  const auto& parents = inner_->c.parents_;
  auto it = parents.find(idx);
  if (it == parents.end()) return ParentLink::unknown();
  return it->second ? ParentLink::of(*it->second) : ParentLink::none();
}

ParentLink SharedArena::resolve_parent(ContainerIdx idx) const {
  std::size_t containers = 0;
  return resolve_parent_sized(idx, containers);
}

// Tries the table, then the parent resolver, then the creator resolver. `containers` returns the
// table's size as last seen, which `walk_ancestors` uses as its bound.
ParentLink SharedArena::resolve_parent_sized(ContainerIdx idx, std::size_t& containers) const {
  ContainerID id = ContainerID::new_normal({}, vesk_common::ContainerType::Map);
  std::shared_ptr<const ParentResolver> parent_resolver;
  std::shared_ptr<const CreatorResolver> creator_resolver;
  {
    std::shared_lock lock(inner_->mu);
    containers = inner_->c.len();
    const ContainerID* found = inner_->c.get(idx);
    if (!found) panic("InternalError: container index beyond the arena");
    if (is_plain_root(*found)) return ParentLink::none();
    if (auto it = inner_->c.parents_.find(idx); it != inner_->c.parents_.end()) {
      return it->second ? ParentLink::of(*it->second) : ParentLink::none();
    }
    id = *found;
    // Copying the shared pointers keeps both resolvers alive after the lock is released, even if a
    // setter replaces them during the call.
    parent_resolver = inner_->c.parent_resolver_;
    creator_resolver = inner_->c.creator_resolver_;
  }
  if (parent_resolver) {
    if (auto parent_id = (*parent_resolver)(id)) {
      // The handle is shared: recording what the resolver said changes the
      // arena, not this handle. A stored state naming a descendant as the
      // parent is not believed.
      std::unique_lock lock(inner_->mu);
      const ContainerIdx p = inner_->c.register_container(*parent_id);
      containers = inner_->c.len();
      // If the link would close a cycle it is refused, and the creator resolver is tried next.
      if (inner_->c.set_parent(idx, p)) return ParentLink::of(p);
    }
  }
  if (!id.is_normal() || !creator_resolver) return ParentLink::unknown();
  // The creator resolver returns no parent itself. After a result of 0 the table is read again,
  // and a link still missing there counts as unknown.
  if ((*creator_resolver)(*this, id.id()) != 0) return ParentLink::unknown();
  std::shared_lock lock(inner_->mu);
  containers = inner_->c.len();
  auto it = inner_->c.parents_.find(idx);
  if (it == inner_->c.parents_.end()) return ParentLink::unknown();
  return it->second ? ParentLink::of(*it->second) : ParentLink::none();
}

AncestorWalkEnd SharedArena::walk_ancestors(ContainerIdx idx,
                                            FnRef<bool(ContainerIdx, const ParentLink&)> visit) const {
  ContainerIdx cur = idx;
  // The links never close a cycle; the bound keeps a walk finite even so.
  for (std::size_t steps = 0;; ++steps) {
    std::size_t containers = 0;
    const ParentLink link = resolve_parent_sized(cur, containers);
    // With n containers, a chain without a cycle has at most n steps. The size is read anew at
    // each step, since resolvers may register more containers on the way.
    if (steps > containers) return AncestorWalkEnd::TooLong;
    if (!visit(cur, link)) return AncestorWalkEnd::Stopped;
    switch (link.kind) {
      case ParentLink::Kind::NoParent: return AncestorWalkEnd::NoParent;
      case ParentLink::Kind::Unknown: return AncestorWalkEnd::Unknown;
      case ParentLink::Kind::Parent: cur = link.parent; break;
    }
  }
}

std::optional<std::uint32_t> SharedArena::get_depth(ContainerIdx idx) const {
  {
    std::shared_lock lock(inner_->mu);
    const std::uint32_t d = inner_->c.cached_depth(idx);
    if (d != kDepthUnknown) return d;
  }
  // First walk: learn missing links through the resolvers, without holding
  // the lock across their calls, up to an ancestor of known depth.
  const AncestorWalkEnd end = walk_ancestors(idx, [&](ContainerIdx cur, const ParentLink&) {
    std::shared_lock lock(inner_->mu);
    // Returning false at the first known depth ends the walk as Stopped, which counts as success
    // below.
    return inner_->c.cached_depth(cur) == kDepthUnknown;
  });
  if (end == AncestorWalkEnd::Unknown || end == AncestorWalkEnd::TooLong) return std::nullopt;
  // Second walk, under the exclusive lock, over the links the first one
  // found: compute and cache.
  std::unique_lock lock(inner_->mu);
  ArenaContainers& c = inner_->c;
  std::vector<ContainerIdx> path;
  ContainerIdx cur = idx;
  for (;;) {
    if (c.cached_depth(cur) != kDepthUnknown) break;
    path.push_back(cur);
    // A link dropped meanwhile (a rollback) leaves the depth unknown.
    auto it = c.parents_.find(cur);
    // The path cannot be longer than the table unless the links run in a circle.
    if (it == c.parents_.end() || path.size() > c.len()) return std::nullopt;
    if (!it->second) break;
    cur = *it->second;
  }
  // From the known ancestor (or the root) down to the container.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const auto& parent = c.parents_.at(*it);
    // Each parent gets its depth before its child. For a path of X and P below an ancestor of
    // depth 2, P gets 3 and then X gets 4.
    c.depth_[it->to_index()] = parent ? child_depth(c.cached_depth(*parent)) : 1;
  }
  return c.cached_depth(idx);
}

// Visits the container itself first, then its ancestors upwards. `visit` runs without the lock, so
// it may use the arena. An unknown parent panics only when no creator resolver is set, and by then
// the containers below it have been visited.
void SharedArena::with_ancestors(ContainerIdx idx, const std::function<void(ContainerIdx)>& visit) const {
  const AncestorWalkEnd end = walk_ancestors(idx, [&](ContainerIdx cur, const ParentLink&) {
    visit(cur);
    return true;
  });
  if (end != AncestorWalkEnd::Unknown) return;
  bool has_creator;
  {
    std::shared_lock lock(inner_->mu);
    has_creator = inner_->c.creator_resolver_ != nullptr;
  }
  if (!has_creator) panic("InternalError: Parent is not registered");
}

void SharedArena::set_creator_resolver(CreatorResolver resolver) {
  std::unique_lock lock(inner_->mu);
  // A new object is put in place instead of changing the old one, so a call already running
  // finishes with the resolver it started with.
  inner_->c.creator_resolver_ = std::make_shared<const CreatorResolver>(std::move(resolver));
}

void SharedArena::set_parent_resolver(ParentResolver resolver) {
  std::unique_lock lock(inner_->mu);
  inner_->c.parent_resolver_ = std::make_shared<const ParentResolver>(std::move(resolver));
}

std::vector<ContainerIdx> SharedArena::root_containers() const {
  std::shared_lock lock(inner_->mu);
  return inner_->c.roots_;
}

void SharedArena::with_containers(const std::function<void(const ArenaContainers&)>& f) const {
  // The lock is held while `f` runs, so `f` must work on the table it is given and not call
  // methods of this arena that lock `mu`.
  std::shared_lock lock(inner_->mu);
  f(inner_->c);
}

void SharedArena::with_containers_mut(const std::function<void(ArenaContainers&)>& f) {
  std::unique_lock lock(inner_->mu);
  f(inner_->c);
}

StrAllocation SharedArena::alloc_str_with_slice(std::string_view text) {
  std::lock_guard lock(inner_->str_mu);
  StrArena& s = inner_->str;
  const auto b = static_cast<std::uint32_t>(s.byte_len());
  const std::uint32_t u = s.unicode_len();
  s.alloc(text);
  const auto e = static_cast<std::uint32_t>(s.byte_len());
  // The lengths are cut to 32 bits. If the text grows past 2^32 bytes, the end wraps below the
  // start: 4294967290 plus 10 bytes gives 4.
  if (e < b) panic("assertion failed: start <= end");
  return {s.slice(b, e), u, s.unicode_len()};
}

BytesSlice SharedArena::text_slice(std::uint32_t start, std::uint32_t end) const {
  std::lock_guard lock(inner_->str_mu);
  return inner_->str.slice(start, end);
}

std::uint32_t SharedArena::text_utf8_len() const {
  std::lock_guard lock(inner_->str_mu);
  return inner_->str.utf8_len();
}

Op SharedArena::convert_single_op(const ContainerID& container, Counter counter, RawOpContent content) {
  const ContainerIdx idx = register_container(container);
  return inner_convert_op(std::move(content), counter, idx);
}

// The way back from `local_op_to_remote`: text is appended to this arena and replaced by a slice
// of it, while the other contents are moved over. The kind of the container is not checked here.
Op SharedArena::inner_convert_op(RawOpContent content, Counter counter, ContainerIdx container) {
  auto make = [&](InnerContent c) { return Op{counter, container, std::move(c)}; };
  if (auto* m = std::get_if<MapSet>(&content)) return make(std::move(*m));
  if (auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&content)) return make(std::move(*t));
  if (auto* c = std::get_if<RawCounter>(&content)) return make(FutureInnerContent::Counter(c->delta));
  if (auto* u = std::get_if<RawUnknown>(&content)) return make(FutureInnerContent::Unknown(u->prop, std::move(u->value)));
  auto& list = std::get<ListOp>(content);
  if (auto* ins = std::get_if<RawListInsert>(&list)) {
    return make(InnerListOp(ListInsert{ValueSlice::make(std::move(ins->values)), ins->pos}));
  }
  if (auto* text = std::get_if<RawListInsertText>(&list)) {
    StrAllocation a = alloc_str_with_slice(text->text);
    // The owned text is no longer needed once it is in the arena.
    std::string().swap(text->text);
    return make(InnerListOp(ListInsertText{std::move(a.slice), text->unicode_len, text->pos}));
  }
  return std::visit(
      [&](auto& op) -> Op {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, RawListInsert> || std::is_same_v<T, RawListInsertText>) {
          // Both inserts were handled above; the branch is there because the visitor must compile
          // for each alternative.
          panic("internal error: entered unreachable code");
        } else {
          return make(InnerListOp(std::move(op)));
        }
      },
      list);
}

ArenaCheckpoint SharedArena::checkpoint_for_rollback() const {
  ArenaCheckpoint cp;
  {
    std::shared_lock lock(inner_->mu);
    cp.containers = inner_->c.len();
  }
  std::lock_guard lock(inner_->str_mu);
  cp.text = inner_->str.rollback_point();
  return cp;
}

void SharedArena::rollback(const ArenaCheckpoint& checkpoint) {
  {
    std::unique_lock lock(inner_->mu);
    ArenaContainers& c = inner_->c;
    // Links are touched only if containers were added since the checkpoint; the text is rolled
    // back in either case.
    if (c.len() > checkpoint.containers) {
      const std::size_t n = checkpoint.containers;
      std::erase_if(c.parents_, [&](const auto& entry) {
        const auto& [child, parent] = entry;
        // A root's link follows from its name and stays true, so it is kept.
        if (!c.ids_[child.to_index()].is_normal()) return false;
        // With a checkpoint of 5, a normal container 6 loses its link, and so does a normal
        // container 3 whose parent is 5. The parent's child count goes down with each.
        const bool drop = child.to_index() >= n || (parent && parent->to_index() >= n);
        if (drop && parent) --c.children_[parent->to_index()];
        return drop;
      });
      // A cached depth may have been counted through a dropped link, so all are forgotten.
      std::fill(c.depth_.begin(), c.depth_.end(), kDepthUnknown);
      c.depths_unsettled_ = false;
    }
  }
  std::lock_guard lock(inner_->str_mu);
  inner_->str.rollback(checkpoint.text);
}

ArenaExtent SharedArena::extent() const {
  // Both locks are held together so that the two sizes belong to the same moment.
  std::shared_lock lock(inner_->mu);
  std::lock_guard text_lock(inner_->str_mu);
  return {inner_->c.len(), inner_->str.byte_len()};
}

}  // namespace vesk_internal
