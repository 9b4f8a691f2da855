/*
 * Numbers containers in order of registration and keeps their parent links and cached depths, next
 * to a store of text. ArenaContainers does the bookkeeping without locking; SharedArena wraps it
 * and the text, each behind its own mutex. A link that is not recorded can be learned through
 * resolver callbacks, which resolve_parent runs with no lock held, and get_depth and
 * with_ancestors climb the tree on top of that. Rollback keeps the numbering but drops links and
 * depths, which are then learned again on demand.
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

// Zero is free as a mark because real depths start at 1, for a container without a parent.
constexpr std::uint32_t kDepthUnknown = 0;

// A root whose name is not a valid mergeable child name.
bool is_plain_root(const ContainerID& id) { return id.is_root() && !id.parse_mergeable(); }

[[noreturn]] void cycle(const ContainerID* id) {
  panic(fmt::format("InternalError: the parent links of {} form a cycle",
                    id ? fmt::format("Some({})", id->debug()) : std::string("None")));
}

// Adding 1 to the largest value would wrap to 0, which reads as unknown depth, so it panics first.
std::uint32_t child_depth(std::uint32_t parent_depth) {
  if (parent_depth == std::numeric_limits<std::uint32_t>::max()) panic("InternalError: container depth overflows u32");
  return parent_depth + 1;
}

}  // namespace

// ---- ArenaContainers -------------------------------------------------------

ContainerIdx ArenaContainers::register_one(const ContainerID& id, std::optional<ContainerID>& parsed_parent) {
  parsed_parent.reset();
  // Callers look the ID up first, so it is new here. ids_ and depth_ grow in step, and the
  // returned index addresses both.
  if (ids_.size() >= ContainerIdx::kMaxContainers) panic("InternalError: the arena holds 2^27 containers");
  const auto idx = ContainerIdx::from_index_and_type(static_cast<std::uint32_t>(ids_.size()), id.container_type());
  ids_.push_back(id);
  index_.emplace(id, idx);
  if (id.is_normal()) {
    // No entry goes into parents_: a missing entry means the parent is not known yet, while an
    // entry without a value means there is none.
    depth_.push_back(kDepthUnknown);
  } else if (auto parts = id.parse_mergeable()) {
    // A mergeable child counts among roots_ but not plain_roots_. Its parent is read from the ID
    // and handed back for the caller to register and link.
    roots_.push_back(idx);
    depth_.push_back(kDepthUnknown);
    parsed_parent = std::move(parts->parent);
  } else {
    roots_.push_back(idx);
    plain_roots_.push_back(idx);
    parents_[idx] = std::nullopt;
    depth_.push_back(1);
  }
  return idx;
}

ContainerIdx ArenaContainers::register_container(const ContainerID& id) {
  if (auto it = index_.find(id); it != index_.end()) return it->second;
  std::optional<ContainerID> parent_id;
  const ContainerIdx idx = register_one(id, parent_id);
  std::vector<std::pair<ContainerIdx, ContainerIdx>> links;
  ContainerIdx child = idx;
  // Climbs through parents spelled out in IDs until one is already known or names no further
  // parent. For A under B under plain root C, all new, links become (A, B) and (B, C); set in
  // reverse, with C at depth 1, they give B 2 and A 3.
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
  // Outermost first, so that known depths flow down the chain.
  for (auto it = links.rbegin(); it != links.rend(); ++it) set_parent(it->first, it->second);
  return idx;
}

void ArenaContainers::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  const auto c = child.to_index();
  if (c >= ids_.size()) panic("InternalError: container index beyond the arena");
  parents_[child] = parent;
  if (!parent) {
    depth_[c] = 1;
    return;
  }
  const std::uint32_t d = cached_depth(*parent);
  // An unknown parent depth leaves the child unknown too, to be worked out by get_depth.
  depth_[c] = d == kDepthUnknown ? kDepthUnknown : child_depth(d);
}

// Follows recorded links only, without asking the resolvers. A walk that outlasts the number of
// containers is already circular and is answered with true, which makes try_set_parents refuse the
// link.
bool ArenaContainers::reaches(ContainerIdx from, ContainerIdx target) const {
  ContainerIdx cur = from;
  for (std::size_t steps = 0; steps <= ids_.size(); ++steps) {
    if (cur.to_index() == target.to_index()) return true;
    auto it = parents_.find(cur);
    if (it == parents_.end() || !it->second) return false;
    cur = *it->second;
  }
  return true;
}

// Returns false, with the earlier links undone, when one would close a loop. Links are applied one
// at a time so that each test sees those before it: after (A, B), the pair (B, A) finds A leading
// to B. A container as its own parent is refused as well.
bool ArenaContainers::try_set_parents(
    std::span<const std::pair<ContainerIdx, ContainerIdx>> links) {
  struct Saved {
    ContainerIdx child;
    std::optional<std::optional<ContainerIdx>> link;  // none: no entry
    std::uint32_t depth;
  };
  std::vector<Saved> saved;
  saved.reserve(links.size());
  for (const auto& [child, parent] : links) {
    if (child.to_index() >= ids_.size() || parent.to_index() >= ids_.size()) {
      panic("InternalError: container index beyond the arena");
    }
    if (reaches(parent, child)) {
      // Newest first, so a child that occurs twice ends with its oldest saved state.
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->link) {
          parents_[it->child] = *it->link;
        } else {
          parents_.erase(it->child);
        }
        depth_[it->child.to_index()] = it->depth;
      }
      return false;
    }
    Saved before{child, std::nullopt, depth_[child.to_index()]};
    if (auto old = parents_.find(child); old != parents_.end()) before.link.emplace(old->second);
    saved.push_back(before);
    set_parent(child, parent);
  }
  return true;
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
  // Text and containers have separate locks, so storing text does not hold up container lookups.
  // Where both are held, as in extent, mu is taken first; the reverse order elsewhere could
  // deadlock.
  mutable std::mutex str_mu;
  StrArena str;
  mutable std::shared_mutex mu;
  ArenaContainers c;
};

SharedArena::SharedArena() : inner_(std::make_shared<Inner>()) {}

ContainerIdx SharedArena::register_container(const ContainerID& id) {
  {
    // A known ID needs only the shared lock. Another thread may register the same ID before the
    // exclusive lock is taken, so register_container looks it up again.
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
  // Copied while the lock is held, because get returns a pointer into the arena's own storage.
  return *id;
}

void SharedArena::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  std::unique_lock lock(inner_->mu);
  inner_->c.set_parent(child, parent);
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
  ContainerID id = ContainerID::new_normal({}, vesk_common::ContainerType::Map);
  std::shared_ptr<const ParentResolver> parent_resolver;
  std::shared_ptr<const CreatorResolver> creator_resolver;
  {
    std::shared_lock lock(inner_->mu);
    const ContainerID* found = inner_->c.get(idx);
    if (!found) panic("InternalError: container index beyond the arena");
    id = *found;
    if (is_plain_root(id)) return ParentLink::none();
    if (auto it = inner_->c.parents_.find(idx); it != inner_->c.parents_.end()) {
      return it->second ? ParentLink::of(*it->second) : ParentLink::none();
    }
    // Taken as shared owners, so replacing a resolver on another thread cannot destroy the
    // function while it runs below.
    parent_resolver = inner_->c.parent_resolver_;
    creator_resolver = inner_->c.creator_resolver_;
  }
  // The lock is released by now because a resolver may call back into the arena, and one thread
  // must not lock a std::shared_mutex twice.
  if (parent_resolver) {
    if (auto parent_id = (*parent_resolver)(id)) {
      // The handle is shared: recording what the resolver said changes the
      // arena, not this handle.
      ContainerIdx p;
      {
        std::unique_lock lock(inner_->mu);
        p = inner_->c.register_container(*parent_id);
      }
      std::unique_lock lock(inner_->mu);
      inner_->c.set_parent(idx, p);
      return ParentLink::of(p);
    }
  }
  // The creator is a fallback for normal containers. It reports success as 0 rather than returning
  // the parent, so the link is then read from the arena and may still be unknown.
  if (!id.is_normal() || !creator_resolver) return ParentLink::unknown();
  if ((*creator_resolver)(*this, id.id()) != 0) return ParentLink::unknown();
  return get_registered_parent(idx);
}

std::optional<std::uint32_t> SharedArena::get_depth(ContainerIdx idx) const {
  std::size_t limit;
  {
    std::shared_lock lock(inner_->mu);
    const std::uint32_t d = inner_->c.cached_depth(idx);
    if (d != kDepthUnknown) return d;
    limit = inner_->c.len();
  }
  // First walk: learn missing links through the resolvers, without holding
  // the lock across their calls.
  ContainerIdx cur = idx;
  for (std::size_t steps = 0;; ++steps) {
    // A chain without a loop cannot take more steps than there are containers, so going past the
    // limit means a cycle.
    if (steps > limit) {
      auto id = get_container_id(idx);
      cycle(id ? &*id : nullptr);
    }
    ParentLink link;
    {
      std::shared_lock lock(inner_->mu);
      // Resolvers register containers as the walk goes.
      limit = inner_->c.len();
      if (inner_->c.cached_depth(cur) != kDepthUnknown) break;
      auto it = inner_->c.parents_.find(cur);
      if (it != inner_->c.parents_.end()) {
        if (!it->second) break;
        cur = *it->second;
        continue;
      }
    }
    link = resolve_parent(cur);
    if (link.kind != ParentLink::Kind::Parent) break;
    cur = link.parent;
  }
  // Second walk, under the exclusive lock: compute and cache.
  std::unique_lock lock(inner_->mu);
  // Starts again from idx, since links and depths may have changed while no lock was held. path
  // collects the containers of unknown depth, innermost first.
  ArenaContainers& c = inner_->c;
  limit = c.len();
  std::vector<ContainerIdx> path;
  cur = idx;
  for (;;) {
    if (c.cached_depth(cur) != kDepthUnknown) break;
    path.push_back(cur);
    if (path.size() > limit) cycle(c.get(idx));
    if (auto it = c.parents_.find(cur); it != c.parents_.end()) {
      // A container recorded as having no parent can lack a depth after rollback cleared it. It
      // stays in path and gets 1 below.
      if (!it->second) break;
      cur = *it->second;
      continue;
    }
    if (!c.parent_resolver_) return std::nullopt;
    auto parent_id = (*c.parent_resolver_)(*c.get(cur));
    if (!parent_id) return std::nullopt;
    const ContainerIdx p = c.register_container(*parent_id);
    if (is_plain_root(*c.get(p)) && !c.parents_.contains(p) && c.cached_depth(p) == kDepthUnknown) {
      c.parents_[p] = std::nullopt;
      c.depth_[p.to_index()] = 1;
    }
    c.parents_[cur] = p;
    cur = p;
  }
  // From the known ancestor (or the root) down to the container.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const auto& parent = c.parents_.at(*it);
    // With the known ancestor at depth 4, the outermost container on path gets 5 and the next one
    // 6.
    c.depth_[it->to_index()] = parent ? child_depth(c.cached_depth(*parent)) : 1;
  }
  return c.cached_depth(idx);
}

void SharedArena::with_ancestors(ContainerIdx idx, const std::function<void(ContainerIdx)>& visit) const {
  std::size_t limit;
  bool has_creator;
  {
    std::shared_lock lock(inner_->mu);
    limit = inner_->c.len();
  }
  ContainerIdx cur = idx;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > limit) {
      auto id = get_container_id(idx);
      cycle(id ? &*id : nullptr);
    }
    // Called without a lock and starting with idx itself, so visit may use the arena.
    visit(cur);
    const ParentLink link = resolve_parent(cur);
    if (link.kind == ParentLink::Kind::NoParent) return;
    if (link.kind == ParentLink::Kind::Parent) {
      cur = link.parent;
      std::shared_lock lock(inner_->mu);
      limit = inner_->c.len();
      continue;
    }
    {
      std::shared_lock lock(inner_->mu);
      has_creator = inner_->c.creator_resolver_ != nullptr;
    }
    // With a creator resolver set, an unknown parent ends the walk quietly, so visit may not have
    // reached a root; without one it counts as an error.
    if (has_creator) return;
    panic("InternalError: Parent is not registered");
  }
}

void SharedArena::set_creator_resolver(CreatorResolver resolver) {
  std::unique_lock lock(inner_->mu);
  inner_->c.creator_resolver_ = std::make_shared<const CreatorResolver>(std::move(resolver));
}

void SharedArena::set_parent_resolver(ParentResolver resolver) {
  std::unique_lock lock(inner_->mu);
  inner_->c.parent_resolver_ = std::make_shared<const ParentResolver>(std::move(resolver));
}

std::vector<ContainerIdx> SharedArena::root_containers() const {
  std::shared_lock lock(inner_->mu);
  // Includes mergeable children as well as plain roots. The caller gets a copy, usable without the
  // lock.
  return inner_->c.roots_;
}

void SharedArena::with_containers(const std::function<void(const ArenaContainers&)>& f) const {
  std::shared_lock lock(inner_->mu);
  // f runs under the lock, so it must not call methods of this arena that take mu, nor keep the
  // reference after it returns.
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
  // The casts cut lengths to 32 bits: 4294967290 bytes plus 10 gives 4, which is less than the
  // start and panics.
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
        // std::visit needs a branch for each alternative, though the two raw inserts have returned
        // above. The others pass through unchanged.
        if constexpr (std::is_same_v<T, RawListInsert> || std::is_same_v<T, RawListInsertText>) {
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
    // The containers stay registered, so indexes already handed out remain valid; only links and
    // depths are reset.
    if (c.len() > checkpoint.containers) {
      const std::size_t n = checkpoint.containers;
      std::erase_if(c.parents_, [&](const auto& entry) {
        const auto& [child, parent] = entry;
        // Links of plain roots and mergeable children are kept, since they can be read from the
        // ID.
        if (!c.ids_[child.to_index()].is_normal()) return false;
        // With n = 5, the links 7 under 2 and 3 under 6 are dropped, while 3 under 2 stays.
        return child.to_index() >= n || (parent && parent->to_index() >= n);
      });
      // A cached depth may have been counted through a dropped link, so all are cleared and
      // get_depth fills them again.
      std::fill(c.depth_.begin(), c.depth_.end(), kDepthUnknown);
    }
  }
  std::lock_guard lock(inner_->str_mu);
  inner_->str.rollback(checkpoint.text);
}

ArenaExtent SharedArena::extent() const {
  std::shared_lock lock(inner_->mu);
  // Both locks are held together, so the two sizes belong to the same moment.
  std::lock_guard text_lock(inner_->str_mu);
  return {inner_->c.len(), inner_->str.byte_len()};
}

}  // namespace vesk_internal
