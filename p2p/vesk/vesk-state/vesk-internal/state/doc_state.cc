/*
 * Applies diffs and local ops to the container states of one document and answers questions that
 * span containers. Both write paths follow the same order: new children are registered in the
 * arena and created in the store, then the parent's state is fetched and changed. The arena
 * supplies parent links and depths, the store supplies states, and frontiers_ records the version
 * reached. is_deleted walks the parent links and remembers dead containers in two caches, which
 * the write paths must drop whenever a change could bring such a container back.
 */
#include "vesk-internal/state/doc_state.h"

#include <algorithm>

#include "support/log.h"
#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::ContainerType;
using vesk_common::panic;
using vesk_common::VeskError;
using K = ContainerType::Kind;

namespace {

constexpr std::string_view kLogTarget = "vesk_internal::state";

// The containers an internal diff brings in.
std::vector<ContainerID> created_by(const InternalDiff& diff) {
  // Looks at the values a diff inserts or sets and keeps those that are container ids. Other kinds
  // of diff, such as a text's, give an empty list.
  std::vector<ContainerID> out;
  auto add = [&](const VeskValue& v) {
    if (const ContainerID* c = v.as_container()) out.push_back(*c);
  };
  if (const auto* l = diff.as_list_raw()) {
    for (const auto& item : l->vec) {
      if (const auto* i = item.as_insert()) {
        // An insert carries either one value or a slice of several.
        if (const auto* one = std::get_if<VeskValue>(&i->insert.values)) {
          add(*one);
        } else {
          std::get<ValueSlice>(i->insert.values).for_each(add);
        }
      }
    }
  } else if (const auto* m = diff.as_map()) {
    for (const auto& [k, v] : m->updated) {
      // An entry may lack the value at either level, in which case no child comes with it.
      if (v && v->value) add(*v->value);
    }
  } else if (const auto* t = diff.as_tree()) {
    for (const auto& item : t->diff) {
      // A created node brings its meta container along; other tree actions add nothing here.
      if (item.action.kind == delta::TreeInternalDiff::Kind::Create)
        out.push_back(tree_meta_container(item.target));
    }
  } else if (const auto* ml = diff.as_movable_list()) {
    for (const auto& [id, e] : ml->elements) add(e.value);
  }
  return out;
}

}  // namespace

// arena_, config_ and peer_ copy the parameters that store_ then moves from. Members are
// initialised in the order the class declares them, so these three must stay declared before
// store_.
DocState::DocState(SharedArena arena, Configure config,
                   std::shared_ptr<std::atomic<std::uint64_t>> peer,
                   std::weak_ptr<VeskDocInner> doc)
    : arena_(arena),
      config_(config),
      peer_(peer),
      doc_(std::move(doc)),
      store_(std::move(arena), std::move(config), std::move(peer)) {}

DiffApplyContext DocState::context(DiffMode mode) {
  // The document is held weakly, so the context's pointer is null once the document is gone.
  return DiffApplyContext{doc_.lock(), &arena_, mode};
}

void DocState::register_child(const ContainerID& child, ContainerIdx parent) {
  // A child its own state names as an ancestor stays without a parent.
  arena_.with_containers_mut(
      [&](ArenaContainers& c) { (void)c.set_parent(c.register_container(child), parent); });
}

void DocState::ensure(const ContainerID& id) {
  // A damaged stored state of a child is reported where the child is used.
  (void)store_.ensure_container(id);
}

VeskResult<void> DocState::apply_diff(InternalDocDiff batch, DiffMode mode) {
  if (in_txn_)
    return std::unexpected(
        VeskError::TransactionError("apply_diff should not be called in a transaction"));
  if (!batch.is_owned()) panic("InternalError: apply_diff takes an owned batch");
  // A separate vector is needed because the diffs are reordered by depth below.
  std::vector<InternalContainerDiff> diffs(batch.container_diffs().begin(),
                                           batch.container_diffs().end());
  // Nothing changes unless every diff fits its state.
  for (const InternalContainerDiff& d : diffs) {
    const InternalDiff* diff = d.diff.as_internal();
    if (!diff) continue;
    auto state = store_.get_container(d.container);
    if (!state) return std::unexpected(std::move(state).error());
    if (*state) {
      if (auto r = (*state)->validate_diff(*diff); !r) return r;
    } else {
      // A container without a state is checked against an empty one of its kind, without creating
      // anything in the store.
      const State fresh = create_state_(d.container, config_.text_style_config(), peer_->load());
      if (auto r = fresh.validate_diff(*diff); !r) return r;
    }
  }
  // A checkout can move to a version where a deleted container is alive, so both caches go. In
  // other modes the movable cache is dropped only if the batch touches a tree or a movable list:
  // the bits above the index hold the type, 3 and 4 being those two.
  if (mode == DiffMode::Checkout || batch.trigger == EventTrigger::Checkout) {
    dead_static_.clear();
    dead_movable_.clear();
  } else if (std::any_of(diffs.begin(), diffs.end(), [](const InternalContainerDiff& d) {
               const auto raw = d.container.raw() >> ContainerIdx::kIndexBits;
               return raw == 3 || raw == 4;
             })) {
    dead_movable_ = {};
  }
  // Runs before the sort, because the depth of a new node's meta container can be worked out only
  // once it is linked to its tree.
  for (const InternalContainerDiff& d : diffs) {
    const InternalDiff* diff = d.diff.as_internal();
    const delta::TreeDelta* tree = diff ? diff->as_tree() : nullptr;
    if (!tree) continue;
    for (const auto& item : tree->diff) {
      if (item.action.kind != delta::TreeInternalDiff::Kind::Create) continue;
      const ContainerIdx meta = arena_.register_container(tree_meta_container(item.target));
      bool known = false;
      // A parent entry that already exists is left alone.
      arena_.with_containers([&](const ArenaContainers& c) { known = c.parents().contains(meta); });
      if (!known) (void)arena_.set_parent(meta, d.container);
    }
  }
  if (diffs.size() >= 2) {
    std::vector<std::pair<std::optional<std::uint32_t>, std::size_t>> keys;
    keys.reserve(diffs.size());
    for (std::size_t i = 0; i < diffs.size(); ++i)
      keys.emplace_back(arena_.get_depth(diffs[i].container), i);
    // Parents must come before their children, so the sort is by depth, with unknown depths first.
    // Depths none, 2 and 0 become keys 0, 3 and 1, giving the order none, 0, 2. Being stable, it
    // keeps the batch order among equals, and 64-bit keys keep the + 1 from wrapping.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      const std::uint64_t x = a.first ? *a.first : 0;
      const std::uint64_t y = b.first ? *b.first : 0;
      return (a.first.has_value() ? x + 1 : 0) < (b.first.has_value() ? y + 1 : 0);
    });
    std::vector<InternalContainerDiff> sorted;
    sorted.reserve(diffs.size());
    for (const auto& [depth, i] : keys) sorted.push_back(std::move(diffs[i]));
    diffs = std::move(sorted);
  }
  for (InternalContainerDiff& d : diffs) {
    // Depth is asked again at this point, not taken from the sort keys, so links made by diffs
    // applied earlier in this loop count.
    if (!arena_.get_depth(d.container)) {
      const auto id = arena_.get_container_id(d.container);
      QIV_WARN(kLogTarget,
               "{} is not in arena. It could be a dangling container that was deleted before the "
               "shallow start version.",
               id ? "Some(" + id->debug() + ")" : std::string("None"));
      continue;
    }
    if (d.diff.is_none()) continue;
    if (d.diff.as_external()) panic("InternalError: an external diff in a batch to apply");
    const InternalDiff& diff = *d.diff.as_internal();
    // Children are registered and created before the parent's state takes the diff that names
    // them. The parent's state is fetched afterwards, so no store call falls between getting the
    // pointer and using it.
    for (const ContainerID& child : created_by(diff)) {
      arena_.register_container(child);
      ensure(child);
    }
    auto state = store_.get_or_create_mut(d.container);
    if (!state) return std::unexpected(std::move(state).error());
    const DiffApplyContext ctx = context(d.mode);
    // While recording, the state also converts the diff into an event, kept with its container;
    // otherwise that work is saved.
    if (recording_) {
      events_.emplace_back(d.container, (*state)->apply_diff_and_convert(diff, ctx));
    } else {
      (*state)->apply_diff(diff, ctx);
    }
  }
  frontiers_ = batch.version_after();
  return {};
}

// Links children first, then creates them, then fetches the target's state and applies the op. A
// failure to load or apply is returned to the caller.
VeskResult<void> DocState::apply_local_op(const RawOp& raw, const Op& op) {
  const ContainerIdx target = raw.container;
  if (target.get_type().kind() == K::Text) {
    // A text's ops hold no child containers: nothing to link or create.
    auto state = store_.get_or_create_mut(target);
    if (!state) return std::unexpected(std::move(state).error());
    apply_local_text_op(target, **state, raw.id, op);
    return {};
  }
  auto link = [&](const VeskValue& v) {
    if (const ContainerID* c = v.as_container()) register_child(*c, target);
  };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MapSet>) {
          if (c.value) link(*c.value);
        } else if constexpr (std::is_same_v<T, ListOp>) {
          if (const auto* ins = std::get_if<RawListInsert>(&c)) {
            for (const VeskValue& v : ins->values) link(v);
          } else if (const auto* set = std::get_if<ListSet>(&c)) {
            link(set->value);
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const TreeOp>>) {
          // Done for a tree op of whatever kind, since the op carries its target node in each
          // case.
          register_child(tree_meta_container(c->target), target);
        }
      },
      raw.content);
  ensure_containers_created_by_op(op);
  auto state = store_.get_or_create_mut(target);
  if (!state) return std::unexpected(std::move(state).error());
  note_changed_in_txn(target);
  // A move can bring a node back under a living parent, so containers remembered as dead below
  // trees or movable lists must be looked up afresh.
  if (const TreeOp* t = op.content.as_tree(); t && t->kind == TreeOp::Kind::Move)
    dead_movable_ = {};
  auto r = (*state)->apply_local_op(raw, op);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// The caller has already fetched the state, so no second store lookup is needed. The state must be
// a text's.
void DocState::apply_local_text_op(ContainerIdx container, State& target, vesk_common::IdFull id, const Op& op) {
  note_changed_in_txn(container);
  state::RichtextState* t = target.as_richtext();
  if (t == nullptr) panic("InternalError: a text op on a state that is not a text");
  t->apply_local_op(id, op);
}

void DocState::note_changed_in_txn(ContainerIdx container) {
  // A run of ops on one container reaches the set once. Whoever empties changed_in_txn_ must reset
  // last_changed_ too, or the next change to that container would go unrecorded.
  if (!in_txn_ || last_changed_ == container) return;
  changed_in_txn_.insert(container);
  last_changed_ = container;
}

void DocState::ensure_containers_created_by_op(const Op& op) {
  // The ids are collected first, so the arena and store are not changed while the op's content is
  // being visited.
  std::vector<ContainerID> ids;
  op.content.visit_created_children([&](const ContainerID& id) { ids.push_back(id); });
  for (const ContainerID& id : ids) {
    arena_.register_container(id);
    ensure(id);
  }
}

void DocState::pre_txn(InternalString, EventTrigger) {}

void DocState::commit_txn(Frontiers frontiers, std::optional<InternalDocDiff>) {
  // From here on apply_diff is accepted again and note_changed_in_txn stops recording.
  in_txn_ = false;
  frontiers_ = std::move(frontiers);
}

// Bytes, Unicode and UTF-16 lengths come from the store's text lengths, which need not decode the
// full state. A text that is absent or cannot be read counts as 0.
std::size_t DocState::get_text_len(ContainerIdx text, PosType unit) {
  switch (unit) {
    case PosType::Bytes:
      return store_.text_utf8_len(text).value_or(0);
    case PosType::Unicode:
    // Event positions are measured in Unicode scalars here.
    case PosType::Event:
      return store_.text_unicode_len(text).value_or(0);
    case PosType::Utf16:
      return store_.text_utf16_len(text).value_or(0);
    case PosType::Entity:
      break;
  }
  // Entity length is not among the cached lengths, so this path loads the full state, creating it
  // if there is none.
  auto state = store_.get_or_create_mut(text);
  if (!state) return 0;
  state::RichtextState* t = (*state)->as_richtext();
  if (!t) panic("InternalError: a text length of a container that is not a text");
  return t->get_mut().len_entity();
}

// Tells whether a movable list diff refers to elements it does not fully describe and the state
// does not have. Diffs of other kinds are passed over.
bool DocState::needs_checkout_diff(std::span<const InternalContainerDiff> diffs) {
  for (const InternalContainerDiff& d : diffs) {
    const InternalDiff* diff = d.diff.as_internal();
    const delta::MovableListInnerDelta* ml = diff ? diff->as_movable_list() : nullptr;
    if (!ml) continue;
    auto w = store_.inner().get_mut(d.container);
    if (w && *w) {
      auto state = store_.get_container(d.container);
      // A stored state that cannot be decoded cannot vouch for its elements, so the answer is yes.
      if (!state) return true;
      MovableListState* s = (*state)->as_movable_list();
      if (!s) panic("movable list diff for a non movable list container");
      if (s->references_absent_elem(*ml)) return true;
      continue;
    }
    // With no stored entry to fall back on, an element must bring both its position and its value
    // id.
    for (const auto& [id, e] : ml->elements) {
      if (!e.pos || !e.value_id) return true;
    }
  }
  return false;
}

// An ordinary child is searched for in the parent's state. A mergeable one carries its parent and
// key in its own id, so it is confirmed by the marker the parent map holds under that key.
std::optional<Index> DocState::get_logical_child_index(ContainerIdx parent,
                                                       const ContainerID& child) {
  std::optional<vesk_common::MergeableParts> parts = child.parse_mergeable();
  if (!parts) {
    auto state = store_.get_container_mut(parent);
    if (!state || !*state) return std::nullopt;
    State& s = **state;
    switch (s.kind()) {
      case State::Kind::List:
        if (auto i = s.as_list()->get_child_container_index(child)) return Index::seq(*i);
        return std::nullopt;
      case State::Kind::MovableList:
        if (auto i =
                s.as_movable_list()->get_child_index(child, MovableListState::IndexKind::ForUser))
          return Index::seq(*i);
        return std::nullopt;
      case State::Kind::Map:
        if (auto k = s.as_map()->child_key(child)) return Index::key(*k);
        return std::nullopt;
      case State::Kind::Tree:
        if (auto n = s.as_tree()->get_child_index(child)) return Index::node(*n);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  // Type bits of 0 mean a map, the only kind of parent accepted for a mergeable child.
  if (parent.raw() >> ContainerIdx::kIndexBits != 0) return std::nullopt;
  auto parent_id = arena_.get_container_id(parent);
  if (!parent_id || !(*parent_id == parts->parent)) return std::nullopt;
  auto value = store_.map_get(parent, parts->key);
  if (!value) return std::nullopt;
  auto kind = vesk_common::parse_mergeable_marker(*parent_id, parts->key, *value);
  // The key can hold a marker for another kind; then this child is not the one in place, even
  // though parent and key match.
  if (!kind || !(*kind == parts->kind)) return std::nullopt;
  return Index::key(InternalString(parts->key));
}

bool DocState::is_deleted(ContainerIdx idx) {
  // Every local op asks this of its container, nearly always a plain root:
  // one that is alive and, having no parent, never enters the caches below.
  if (plain_root_ == idx) return false;
  if (const std::optional<ContainerID> root = arena_.get_container_id(idx);
      root && root->is_root() && !root->parse_mergeable()) {
    // An index keeps its id for the arena's life, rollbacks included.
    plain_root_ = idx;
    return false;
  }
  // The caches hold only dead containers, so a miss proves nothing and the walk below has to
  // decide.
  if (dead_static_.contains(idx) || dead_movable_.contains(idx)) return true;
  // Filled only once the walk leaves `idx`: every local op asks this of a
  // root, which must not cost an allocation.
  std::vector<ContainerIdx> chain;
  bool mergeable = false;
  // Stays true unless the walk reaches a plain root; a missing link on the way ends it with this
  // value.
  bool deleted = true;
  const AncestorWalkEnd end = arena_.walk_ancestors(idx, [&](ContainerIdx cur, const ParentLink& link) {
    auto id = arena_.get_container_id(cur);
    if (!id) panic("InternalError: a container index unknown to the arena");
    if (link.kind != ParentLink::Kind::Parent) {
      // A plain root is alive; a normal container or a mergeable root at
      // the top has dropped out.
      deleted = !(id->is_root() && !id->parse_mergeable());
      return false;
    }
    if (id->is_root() && id->parse_mergeable()) mergeable = true;
    if (chain.empty()) chain.push_back(idx);
    // The parent link alone is not enough, as it outlives a deletion. The parent's present state
    // must still contain the child for the walk to go on.
    if (contains_logical_child(link.parent, *id)) {
      chain.push_back(link.parent);
      return true;
    }
    const ContainerType pk = link.parent.get_type();
    // Everything in the chain hangs below the cut, so it is dead as a whole. If X sits in Y and
    // map Z no longer holds Y, then X and Y are stored, but not Z. The parent's kind picks the
    // cache, since trees and movable lists can take a child back by a move. Paths through a
    // mergeable root are not remembered, because its marker can be set again.
    if (!mergeable && !pk.is_unknown()) {
      if (pk.kind() == K::Tree || pk.kind() == K::MovableList) {
        dead_movable_.insert(chain.begin(), chain.end());
      } else if (pk.kind() == K::Map || pk.kind() == K::List) {
        dead_static_.insert(chain.begin(), chain.end());
      }
    }
    return false;
  });
  // A walk that never ends counts as detached.
  return end == AncestorWalkEnd::TooLong || deleted;
}

}  // namespace vesk_internal
