// `SharedArena`: the interning table that one document's op log, state,
// diff calculator and encoders share. It gives every container a 32-bit
// handle (`ContainerIdx`) and maps it back to its `ContainerID`; records
// each container's parent and caches its depth in the container tree; keeps
// the append-only text arena into which inserted text is copied; and turns
// ops from their exchange form into the op log's form.
//
// Parents are learnt lazily: from ops that create containers, from the
// names of mergeable children, from the state's stored containers (the
// parent resolver) and from history (the creator resolver, which asks the
// change store to load the change that created a container). A failed
// import is undone with `checkpoint_for_rollback` and `rollback`; handles
// stay valid across a rollback.
//
// Thread-safety: a `SharedArena` is a shared handle; copies refer to the
// same arena, which may be used from any thread. The container table is
// behind a read-write lock, the text arena behind its own mutex; `extent`
// takes the table lock, then the text mutex, and nothing else holds both.
// The parent resolver may be called while the table's exclusive lock is
// held and must not use the arena; the creator resolver and the visitor of
// `with_ancestors` run without any arena lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk-common/container_id.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/arena/str_arena.h"
#include "vesk-internal/op/op.h"
#include "vesk-internal/utils/fn_ref.h"

namespace vesk_internal {

class SharedArena;

// How far the arena had grown.
struct ArenaExtent {
  std::size_t containers = 0;
  std::size_t str_bytes = 0;
  friend bool operator==(const ArenaExtent&, const ArenaExtent&) = default;
};

struct ArenaCheckpoint {
  StrArena::Checkpoint text;
  std::size_t containers = 0;
};

// What is known of a container's parent.
struct ParentLink {
  enum class Kind : std::uint8_t { Unknown, NoParent, Parent };
  Kind kind = Kind::Unknown;
  ContainerIdx parent;

  static ParentLink unknown() { return {}; }
  static ParentLink none() { return {Kind::NoParent, {}}; }
  static ParentLink of(ContainerIdx p) { return {Kind::Parent, p}; }
  friend bool operator==(const ParentLink&, const ParentLink&) = default;
};

// The state's answer to "what is this container's parent"; none when it
// does not know.
using ParentResolver = std::function<std::optional<ContainerID>(const ContainerID&)>;
// Loads the change holding the op `id` so that the containers it creates
// are registered: 0 on success, 1 when no stored block holds it (or the
// store is gone), 2 when the block cannot be parsed.
// The arena comes as a handle sharing the caller's arena.
using CreatorResolver = std::function<std::uint8_t(SharedArena, ID)>;

// The text of an insert as stored: its bytes, and the Unicode positions
// before and after it.
struct StrAllocation {
  BytesSlice slice;
  std::uint32_t unicode_start = 0;
  std::uint32_t unicode_end = 0;
};

// The container table; reached under the arena's lock.
//
// The recorded parent links never form a cycle: every link that could
// close one is checked first. A cached depth is known only when the
// container's chain of links reaches a container without a parent through
// containers of known depth, so the check stops at such a container.
class ArenaContainers {
 public:
  ContainerIdx register_container(const ContainerID& id);
  // Records the link (replacing an earlier one) and derives the child's
  // depth from its parent's; descendants are not touched. A link that would
  // make the child its own ancestor is not recorded, and false returned.
  bool set_parent(ContainerIdx child, std::optional<ContainerIdx> parent);
  // Records the (child, parent) links all or none: nothing is recorded, and
  // false returned, when a link would make a container its own ancestor
  // through the links known here. Links learnt from peers' bytes go through
  // this, so that a depth lookup never meets a cycle.
  bool try_set_parents(std::span<const std::pair<ContainerIdx, ContainerIdx>> links);
  // Records each link; where the links would close a cycle, one container
  // of it is left without a known parent (detached) instead. For links a
  // document's stored state claims.
  void set_parents_or_detach(std::span<const std::pair<ContainerIdx, ContainerIdx>> links);

  std::size_t len() const { return ids_.size(); }
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  const ContainerID* get(ContainerIdx idx) const;
  std::uint32_t cached_depth(ContainerIdx idx) const;
  const std::unordered_map<ContainerIdx, std::optional<ContainerIdx>>& parents() const { return parents_; }
  const std::vector<ContainerIdx>& root_list() const { return roots_; }
  const std::vector<ContainerIdx>& plain_root_list() const { return plain_roots_; }
  // Containers the cycle checks have stepped through so far.
  std::size_t cycle_check_steps() const { return cycle_check_steps_; }

 private:
  friend class SharedArena;
  enum class OnCycle : std::uint8_t { Refuse, Detach };
  ContainerIdx register_one(const ContainerID& id, std::optional<ContainerID>& parsed_parent);
  // Records a link (none: the entry is removed) without a check, keeping
  // the child counts and the child's depth.
  void record(ContainerIdx child, std::optional<std::optional<ContainerIdx>> link);
  bool set_parents_checked(std::span<const std::pair<ContainerIdx, ContainerIdx>> links, OnCycle on_cycle);
  // Forgets every cached depth once a container of known depth took a new
  // parent: the depths below it may be wrong.
  void settle_depths();

  std::vector<ContainerID> ids_;
  std::vector<std::uint32_t> depth_;
  // How many recorded links name each container as the parent.
  std::vector<std::uint32_t> children_;
  // The walk of a cycle check that last passed each container.
  std::vector<std::uint32_t> walk_mark_;
  std::uint32_t walk_ = 0;
  bool depths_unsettled_ = false;
  std::size_t cycle_check_steps_ = 0;
  std::vector<ContainerIdx> roots_;
  std::vector<ContainerIdx> plain_roots_;
  std::unordered_map<ContainerID, ContainerIdx> index_;
  std::unordered_map<ContainerIdx, std::optional<ContainerIdx>> parents_;
  std::shared_ptr<const ParentResolver> parent_resolver_;
  std::shared_ptr<const CreatorResolver> creator_resolver_;
};

// How a walk up a container's ancestors ended: the visitor stopped it, a
// container without a parent, a container whose parent nothing knows, or
// more steps than the arena has containers.
enum class AncestorWalkEnd : std::uint8_t { Stopped, NoParent, Unknown, TooLong };

class SharedArena {
 public:
  SharedArena();

  ContainerIdx register_container(const ContainerID& id);
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  // None when the index lies beyond the table.
  std::optional<ContainerID> get_container_id(ContainerIdx idx) const;
  // ArenaContainers::set_parent under the exclusive lock.
  bool set_parent(ContainerIdx child, std::optional<ContainerIdx> parent);
  // ArenaContainers::try_set_parents under the exclusive lock.
  bool try_set_parents(std::span<const std::pair<ContainerIdx, ContainerIdx>> links);
  ParentLink get_registered_parent(ContainerIdx idx) const;
  ParentLink resolve_parent(ContainerIdx idx) const;
  // At least 1 (a root); none when an ancestor's parent is unknown.
  std::optional<std::uint32_t> get_depth(ContainerIdx idx) const;
  // The container, then each ancestor up to its root.
  void with_ancestors(ContainerIdx idx, const std::function<void(ContainerIdx)>& visit) const;
  // The one walk up the ancestors: `visit(container, its parent link)` for
  // the container, then for each parent the resolvers find, while it
  // returns true; at most as many steps as the arena has containers.
  AncestorWalkEnd walk_ancestors(ContainerIdx idx, FnRef<bool(ContainerIdx, const ParentLink&)> visit) const;
  void set_creator_resolver(CreatorResolver resolver);
  void set_parent_resolver(ParentResolver resolver);

  // The root list (plain and mergeable roots, in registration order).
  std::vector<ContainerIdx> root_containers() const;
  // Read access to the whole table under the read lock.
  void with_containers(const std::function<void(const ArenaContainers&)>& f) const;
  // Write access under the exclusive lock (the state and the op log record
  // parents while they register containers).
  void with_containers_mut(const std::function<void(ArenaContainers&)>& f);

  StrAllocation alloc_str_with_slice(std::string_view text);
  // Bytes [start, end) of the text arena.
  BytesSlice text_slice(std::uint32_t start, std::uint32_t end) const;
  std::uint32_t text_utf8_len() const;

  Op convert_single_op(const ContainerID& container, Counter counter, RawOpContent content);
  Op inner_convert_op(RawOpContent content, Counter counter, ContainerIdx container);

  ArenaCheckpoint checkpoint_for_rollback() const;
  void rollback(const ArenaCheckpoint& checkpoint);
  ArenaExtent extent() const;

  bool same_arena(const SharedArena& other) const { return inner_ == other.inner_; }

 private:
  struct Inner;
  // resolve_parent, also giving the arena's size as it was read.
  ParentLink resolve_parent_sized(ContainerIdx idx, std::size_t& containers) const;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vesk_internal
