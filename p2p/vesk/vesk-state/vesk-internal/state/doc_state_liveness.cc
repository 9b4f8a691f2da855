// Which containers of a document are alive (a chain of parents that hold
// them leads to a plain root), the alive set that exports keep, the stored
// containers that nothing alive reaches, and the install of a snapshot into
// an empty state.
#include <fmt/format.h>

#include <unordered_set>

#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/state/doc_state.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;

namespace {

// A mergeable id also has the root form, but it names a parent inside itself. Such a container
// lives only while that parent holds it, so the root form alone proves nothing.
bool is_plain_root(const ContainerID& id) {
  return id.is_root() && !id.parse_mergeable();
}

std::string opt_id(const std::optional<ContainerID>& id) {
  return id ? "Some(" + id->debug() + ")" : std::string("None");
}

}  // namespace

// Plain roots exist without being stored. A mergeable id exists if it is stored or if
// `get_reachable` finds its chain of parents intact. A normal id needs either a known depth in the
// arena or a stored state. The mutual recursion with `get_reachable` ends because this side calls
// over only for root ids and the other side only for normal ones.
bool DocState::does_container_exist(const ContainerID& id) {
  if (id.is_root()) {
    if (is_plain_root(id)) return true;
    if (store_.inner().contains_id(id)) return true;
    return get_reachable(id);
  }
  const std::optional<ContainerIdx> idx = arena_.id_to_idx(id);
  if (idx && arena_.get_depth(*idx)) return true;
  const bool stored = store_.inner().contains_id(id);
  if (idx || stored) return stored;
  // Reached only when the first lookup found no index and the store holds nothing, so it counts
  // just for an id the arena has learned since that lookup.
  if (auto now = arena_.id_to_idx(id)) return arena_.get_depth(*now).has_value();
  return false;
}

// Walks from the container up to the top of its chain. For a text in a map in a plain root, the
// map must still hold the text and the root must still hold the map. The walk then ends at the
// root, which has no parent, and the answer is true.
bool DocState::get_reachable(const ContainerID& id) {
  if (is_plain_root(id)) return true;
  std::optional<ContainerIdx> idx = arena_.id_to_idx(id);
  if (!idx) {
    // Checked before registering, so that asking about a normal id that does not exist adds
    // nothing to the arena.
    if (id.is_normal() && !does_container_exist(id)) return false;
    idx = arena_.register_container(id);
  }
  bool reachable = false;
  arena_.walk_ancestors(*idx, [&](ContainerIdx cur, const ParentLink& link) {
    auto cur_id = arena_.get_container_id(cur);
    if (!cur_id) panic("InternalError: a container index unknown to the arena");
    // The chain ends here, with no parent or an unknown one. Only a plain root makes it reachable,
    // so a normal container whose parent is unknown counts as unreachable.
    if (link.kind != ParentLink::Kind::Parent) {
      reachable = is_plain_root(*cur_id);
      return false;
    }
    // Returning false stops the walk with `reachable` still false: a recorded parent link is not
    // enough, the parent's current value must hold the child.
    return contains_logical_child(link.parent, *cur_id);
  });
  return reachable;
}

// Lists the root containers that have a stored entry, mergeable ones included. `load_roots` has to
// run first, because the list is then taken from the arena.
std::vector<ContainerIdx> DocState::existing_retention_roots() {
  store_.inner().load_roots();
  std::vector<ContainerIdx> out;
  for (ContainerIdx r : arena_.root_containers()) {
    auto id = arena_.get_container_id(r);
    if (id && store_.inner().contains_id(*id)) out.push_back(r);
  }
  return out;
}

// Compares up to three accounts of a container's parent: the one the walk came from (`expected`),
// the one in the stored state (`encoded`) and the arena's link. An empty outer `encoded` means
// there is no stored state to check, while an empty inner one means the state says it has no
// parent. Not a pure check: an unknown arena link is filled in with `expected`.
VeskResult<void> DocState::validate_alive_parent_with_encoded(
    ContainerIdx idx, std::optional<ContainerIdx> expected,
    const std::optional<std::optional<ContainerID>>& encoded) {
  const ContainerID id = *arena_.get_container_id(idx);
  std::optional<ContainerID> expected_id;
  if (expected) expected_id = arena_.get_container_id(*expected);
  if (encoded && !(*encoded == expected_id)) {
    return std::unexpected(VeskError::DecodeError(
        fmt::format("container {} expects parent {}, but its snapshot state encodes parent {}",
                    id.debug(), opt_id(expected_id), opt_id(*encoded))));
  }
  const ParentLink link = arena_.get_registered_parent(idx);
  switch (link.kind) {
    case ParentLink::Kind::Unknown:
      // A parent that would close a cycle stays unknown.
      (void)arena_.set_parent(idx, expected);
      return {};
    case ParentLink::Kind::NoParent:
      if (!expected) return {};
      return std::unexpected(VeskError::DecodeError(
          fmt::format("container {} expects parent {}, but its registered parent is None",
                      id.debug(), opt_id(expected_id))));
    case ParentLink::Kind::Parent:
      if (expected && link.parent == *expected) return {};
      return std::unexpected(VeskError::DecodeError(
          fmt::format("container {} expects parent {}, but its registered parent is {}", id.debug(),
                      opt_id(expected_id), arena_.get_container_id(link.parent)->debug())));
  }
  return {};
}

// Depth-first walk from the stored roots through the children each value names, checking parents
// on the way. A decode failure or a parent mismatch aborts it, and no set is cached then. The
// caller shares the returned set with the cache, hence the const.
VeskResult<std::shared_ptr<const std::unordered_set<ContainerIdx>>>
DocState::ensure_all_alive_containers() {
  const std::vector<ContainerIdx> roots = existing_retention_roots();
  // The version changes when `commit_txn` hands over new frontiers, so within a transaction it
  // cannot show whether the set still fits. The cache is therefore neither read nor filled while
  // one is open.
  if (!in_txn_ && alive_cache_ && alive_cache_->version == frontiers_ &&
      alive_cache_->roots == roots)
    return alive_cache_->alive;
  alive_cache_.reset();
  auto alive = std::make_shared<std::unordered_set<ContainerIdx>>();
  std::vector<std::pair<ContainerIdx, std::optional<ContainerIdx>>> stack;
  for (ContainerIdx r : roots) {
    const ContainerID id = *arena_.get_container_id(r);
    if (auto parts = id.parse_mergeable()) {
      // A stored mergeable container starts the walk by itself, even if nothing else leads to it,
      // but it must agree with the parent its id names.
      stack.emplace_back(r, arena_.register_container(parts->parent));
    } else {
      stack.emplace_back(r, std::nullopt);
    }
  }
  while (!stack.empty()) {
    auto [idx, expected] = stack.back();
    stack.pop_back();
    // A second arrival, for example a mergeable container that is both a stored root and named by
    // its parent's map. Its parent is checked again but its children are not walked again, which
    // also ends any cycle. Arriving from a different parent than the registered one is an error.
    if (alive->contains(idx)) {
      auto encoded = store_.inner().get_parent_ephemeral(idx);
      if (!encoded) return std::unexpected(std::move(encoded).error());
      if (auto r = validate_alive_parent_with_encoded(idx, expected, *encoded); !r)
        return std::unexpected(std::move(r).error());
      continue;
    }
    alive->insert(idx);
    auto pv = store_.inner().try_get_parent_and_value_ephemeral(idx);
    if (!pv) return std::unexpected(std::move(pv).error());
    std::optional<std::optional<ContainerID>> encoded;
    std::vector<ContainerID> children;
    if (*pv) {
      encoded = (*pv)->first;
      const ContainerID self = *arena_.get_container_id(idx);
      const VeskValue& v = (*pv)->second;
      if (idx.get_type().kind() == vesk_common::ContainerType::Kind::Tree) {
        auto state = store_.get_container(idx);
        if (!state) return std::unexpected(std::move(state).error());
        if (*state) children = (*state)->get_child_containers();
      } else if (const auto* l = v.as_list()) {
        for (const VeskValue& e : l->items()) {
          if (const ContainerID* c = e.as_container()) children.push_back(*c);
        }
      } else if (const auto* m = v.as_map()) {
        for (const auto& [k, e] : m->entries()) {
          if (const ContainerID* c = e.as_container()) children.push_back(*c);
          // A map may name a mergeable child through a marker instead of a container value. The
          // child's id is then built from the map's id, the key and the kind.
          if (auto kind = vesk_common::parse_mergeable_marker(self, k, e))
            children.push_back(ContainerID::new_mergeable(self, k, *kind));
        }
      }
    }
    if (auto r = validate_alive_parent_with_encoded(idx, expected, encoded); !r)
      return std::unexpected(std::move(r).error());
    for (const ContainerID& c : children) stack.emplace_back(arena_.register_container(c), idx);
  }
  // A live child may be named by its parent without having a stored entry, so one is ensured for
  // each member of the set.
  for (ContainerIdx idx : *alive) {
    if (!store_.inner().contains_id(*arena_.get_container_id(idx))) {
      if (auto r = store_.inner().ensure_container(idx); !r)
        return std::unexpected(std::move(r).error());
    }
  }
  if (!in_txn_) {
    // The roots are read again because the step above may have stored a mergeable container that
    // was not among them. Caching the earlier list would make the next call miss.
    const std::vector<ContainerIdx> now = existing_retention_roots();
    // An estimate that keeps very large sets out of the cache. With 100,000 containers and 110,000
    // buckets the set counts 2,520,000 bytes and is kept; with 200,000 of each it counts 4,800,000
    // and is only returned.
    const std::size_t bytes = 4 * now.size() + 12 * (alive->size() + alive->bucket_count());
    if (bytes <= 4'194'304) alive_cache_ = AliveCache{frontiers_, now, alive};
  }
  return std::shared_ptr<const std::unordered_set<ContainerIdx>>(std::move(alive));
}

// Returns the store keys of non-root containers within `vv` that no walked parent names, in no
// particular order. Containers that hold only one another are returned too, since the walk starts
// at roots.
VeskResult<std::vector<std::vector<std::uint8_t>>> DocState::unreached_stored_containers(
    const VersionVector& vv) {
  auto entries = store_.inner().kv().scan_all_entries();
  if (!entries) return std::unexpected(std::move(entries).error());
  struct Candidate {
    std::vector<std::uint8_t> key;
    std::optional<ContainerID> parent;
    bool reached = false;
  };
  std::unordered_map<ContainerID, Candidate> candidates;
  std::unordered_set<ContainerID> parents;
  std::unordered_map<ContainerID, std::vector<ContainerID>> unknown_children;
  std::vector<ContainerID> roots;
  for (const auto& [k, v] : *entries) {
    auto id = ContainerID::try_from_bytes(k.span());
    if (!id) return std::unexpected(std::move(id).error());
    if (id->is_root()) {
      roots.push_back(*id);
      continue;
    }
    auto end = vv.get(id->peer());
    // The end is exclusive: with an end of 10, counters 0 to 9 are considered and 10 is left out.
    if (!end || id->counter() < 0 || id->counter() >= *end) continue;
    auto h = ContainerWrapper::decode_header(v.span());
    if (!h) return std::unexpected(std::move(h).error());
    if (h->parent) {
      parents.insert(*h->parent);
      // The value of a parent of unknown type is not searched for children, so the parent recorded
      // in each child's header is used instead.
      if (h->parent->container_type().is_unknown()) unknown_children[*h->parent].push_back(*id);
    }
    candidates.emplace(*id,
                       Candidate{std::vector<std::uint8_t>(k.begin(), k.end()), h->parent, false});
  }
  std::vector<ContainerID> work;
  for (const ContainerID& r : roots) {
    // Only containers that some candidate names as parent are opened; the others could not reach a
    // candidate consistently.
    if (parents.contains(r)) work.push_back(r);
  }
  while (!work.empty()) {
    const ContainerID x = work.back();
    work.pop_back();
    std::vector<ContainerID> children;
    if (x.container_type().is_unknown()) {
      children = std::move(unknown_children[x]);
    } else {
      const ContainerIdx idx = arena_.register_container(x);
      if (x.container_type().kind() == vesk_common::ContainerType::Kind::Tree) {
        auto state = store_.get_container(idx);
        if (!state) return std::unexpected(std::move(state).error());
        if (*state) children = (*state)->get_child_containers();
      } else {
        auto pv = store_.inner().try_get_parent_and_value_ephemeral(idx);
        if (!pv) return std::unexpected(std::move(pv).error());
        if (*pv) {
          const VeskValue& v = (*pv)->second;
          if (const auto* l = v.as_list()) {
            for (const VeskValue& e : l->items()) {
              if (const ContainerID* c = e.as_container()) children.push_back(*c);
            }
          } else if (const auto* m = v.as_map()) {
            // Markers are not expanded here as in `ensure_all_alive_containers`: they yield ids in
            // root form, and roots are never candidates.
            for (const auto& [k, e] : m->entries()) {
              if (const ContainerID* c = e.as_container()) children.push_back(*c);
            }
          }
        }
      }
    }
    for (const ContainerID& c : children) {
      auto it = candidates.find(c);
      if (it == candidates.end()) continue;
      if (!it->second.parent || !(*it->second.parent == x)) {
        return std::unexpected(VeskError::DecodeError(fmt::format(
            "container {} is referenced by {}, but its snapshot state encodes parent {}", c.debug(),
            x.debug(), opt_id(it->second.parent))));
      }
      // Must be tested before the flag is set. Each container is queued on its first arrival only,
      // so cycles end and the list moved out of `unknown_children` is needed once.
      if (parents.contains(c) && !it->second.reached) work.push_back(c);
      it->second.reached = true;
    }
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& [id, c] : candidates) {
    if (!c.reached) out.push_back(std::move(c.key));
  }
  return out;
}

bool DocState::can_import_snapshot() {
  return !in_txn_ && arena_.text_utf8_len() == 0 && store_.inner().can_import_snapshot();
}

VeskResult<void> DocState::check_before_decode_snapshot() {
  // Tested separately so that an open transaction gets its own error instead of the general one
  // about a state that is not empty.
  if (in_txn_) return std::unexpected(VeskError::ImportWhenInTxn());
  if (!can_import_snapshot())
    return std::unexpected(
        VeskError::DecodeError("State is not empty, cannot import snapshot directly"));
  return {};
}

// Here `unknown` means containers without a stored state, while `of_unknown_kind` means a type
// this code does not know. The former are computed by replay, the latter are left out of it. An
// error returns at once without undoing what is already installed.
VeskResult<void> DocState::init_with_states_and_version(
    Frontiers frontiers, const OpLog& log, std::span<const ContainerIdx> unknown_containers,
    bool register_parents, InternalString origin, const HistoryDiffs& history_diffs) {
  std::unordered_set<ContainerIdx> unknown(unknown_containers.begin(), unknown_containers.end());
  std::unordered_set<ContainerIdx> held;
  if (register_parents) {
    // The stored states come from outside: each is decoded here once, and
    // checked against the history it claims.
    store_.inner().check_within(&log.vv());
    // Lifts the bound on every way out of the block, early error returns included, since the store
    // was given a pointer into the caller's log.
    struct Unchecked {
      InnerStore& store;
      ~Unchecked() { store.check_within(nullptr); }
    } unchecked{store_.inner()};
    if (auto r = store_.inner().load_all(); !r) return r;
    std::vector<ContainerIdx> named;
    std::vector<std::pair<ContainerIdx, ContainerIdx>> links;
    for (const ContainerID& id : store_.inner().iter_all_container_ids()) {
      const ContainerIdx idx = *arena_.id_to_idx(id);
      held.insert(idx);
      auto state = store_.get_container_mut(idx);
      if (!state) return std::unexpected(std::move(state).error());
      if (!*state) continue;
      for (const ContainerID& child : (*state)->get_child_containers()) {
        const ContainerIdx c = arena_.register_container(child);
        links.emplace_back(c, idx);
        named.push_back(c);
      }
    }
    // One check for all: the stored states may name any container as a
    // child, an ancestor included.
    arena_.with_containers_mut([&](ArenaContainers& c) { c.set_parents_or_detach(links); });
    // A child that a stored parent names but whose own state the snapshot
    // left out would read as empty while its history says otherwise.
    for (const ContainerIdx idx : named)
      if (!held.contains(idx)) unknown.insert(idx);
  } else {
    for (const ContainerID& id : store_.inner().iter_all_container_ids())
      held.insert(arena_.register_container(id));
  }
  const auto of_unknown_kind = [&](ContainerIdx idx) {
    const auto id = arena_.get_container_id(idx);
    return !id || id->container_type().is_unknown();
  };
  std::erase_if(unknown, of_unknown_kind);
  std::optional<VersionVector> vv;
  std::unordered_set<ContainerIdx> computed;
  // The children of a computed container are known only once it is. When
  // some of them are left out too, a second replay computes every
  // container that has no stored state, so the replays stay two however
  // deep the left-out containers nest.
  bool wide = false;
  // Example: a stored map names A, which is not stored. The first round computes A and finds that
  // it names B, also not stored. The second round computes B and whatever is missing below it,
  // then stops.
  while (!unknown.empty()) {
    if (!vv) {
      if (log.frontiers() == frontiers) {
        vv = log.vv();
      } else {
        auto found = log.dag().try_frontiers_to_vv(frontiers);
        if (!found) return std::unexpected(std::move(found).error());
        if (!*found)
          return std::unexpected(VeskError::NotFoundError(
              fmt::format("Cannot find the snapshot's version {}", frontiers)));
        vv = std::move(**found);
      }
    }
    // Captures by reference, so the filter follows `wide` and `computed` as they change. The diffs
    // start from the empty version, so containers that are stored or already computed must be kept
    // out of the second round.
    const ContainerFilter only = [&](ContainerIdx idx) {
      if (!wide) return unknown.contains(idx);
      return !held.contains(idx) && !computed.contains(idx) && !of_unknown_kind(idx);
    };
    auto diffs = history_diffs(*vv, frontiers, only);
    if (!diffs) return std::unexpected(std::move(diffs).error());
    // The frontiers are copied into the batch because a second round and the final assignment
    // still need them.
    if (auto r = apply_diff(InternalDocDiff::owned(origin, EventTrigger::Import, frontiers,
                                                   std::move(*diffs)),
                            DiffMode::Checkout);
        !r)
      return r;
    if (wide) break;
    std::unordered_set<ContainerIdx> next;
    for (const ContainerIdx idx : unknown) {
      computed.insert(idx);
      auto state = store_.get_container(idx);
      if (!state) return std::unexpected(std::move(state).error());
      if (!*state) continue;
      for (const ContainerID& child : (*state)->get_child_containers()) {
        const ContainerIdx c = arena_.register_container(child);
        if (!held.contains(c) && !computed.contains(c) && !of_unknown_kind(c)) next.insert(c);
      }
    }
    unknown = std::move(next);
    wide = true;
  }
  // Also sets the version when nothing was left to compute and no batch was applied.
  frontiers_ = std::move(frontiers);
  return {};
}

// Puts a fresh store over the same arena, so containers registered there keep their indexes.
// `last_changed_` must go together with the set it shortcuts, and the alive cache describes the
// store being dropped.
void DocState::reset_to_empty_for_failed_snapshot_import() {
  frontiers_ = Frontiers();
  store_ = ContainerStore(arena_, config_, peer_);
  in_txn_ = false;
  changed_in_txn_.clear();
  last_changed_.reset();
  dead_static_.clear();
  dead_movable_.clear();
  alive_cache_.reset();
}

}  // namespace vesk_internal
