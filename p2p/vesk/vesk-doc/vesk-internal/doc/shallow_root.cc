/*
 * Reads the root section of a shallow snapshot into a store of its own, checks the states in it,
 * and only then decodes the same bytes into the live document state, with the state section over
 * them when there is one. The checked store ends up shared between the op log's history cache and
 * the document record. The op log has to be loaded first, because its version bounds the check and
 * its frontiers can become the result.
 */
#include "vesk-internal/doc/shallow_root.h"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "vesk-internal/history/container_history_cache.h"
#include "vesk-internal/state/container_wrapper.h"

namespace vesk_internal {

void install_history_cache(OpLog& log) {
  log.set_history_cache(std::make_shared<ContainerHistoryCache>(log.change_store()));
}

namespace {

// Every state the root holds is decoded once here, within the history's
// version, and let go: the states the state section replaces are never
// decoded otherwise, yet exports at the root read them.
VeskResult<void> check_root_states(VeskDocInner& doc, const OpLog& log, InnerStore& root) {
  auto entries = root.kv().scan_all_entries();
  if (!entries) return std::unexpected(entries.error());
  root.check_within(&log.vv());
  // The bound is a pointer into the log, while this store is later moved into the shared root and
  // lives on. The destructor clears the pointer on every way out, early errors included.
  struct Unchecked {
    InnerStore& store;
    ~Unchecked() { store.check_within(nullptr); }
  } unchecked{root};
  std::unordered_map<ContainerID, std::optional<ContainerID>> stored_parent;
  // Collected first and compared after the loop, because a child's own entry may come later in the
  // scan than its holder's.
  std::vector<std::pair<ContainerID, ContainerID>> held_by;  // child, holder
  for (const auto& [key, value] : *entries) {
    auto id = ContainerID::try_from_bytes(key.span());
    if (!id) return std::unexpected(id.error());
    auto w = ContainerWrapper::try_new_from_bytes(value);
    if (!w) return std::unexpected(w.error());
    if (!(w->kind() == id->container_type()))
      return std::unexpected(VeskError::DecodeError("Decode container state failed"));
    if (auto r = w->decode_state(doc.arena.register_container(*id), root.decode_context()); !r) return r;
    stored_parent.emplace(*id, w->parent());
    if (const State* st = w->state())
      for (const ContainerID& child : st->get_child_containers()) held_by.emplace_back(child, *id);
  }
  // Exports at the root write the stored states as they are, and a reader
  // refuses a child whose stored parent is not the container holding it.
  for (const auto& [child, holder] : held_by) {
    auto it = stored_parent.find(child);
    // A child with no entry of its own passes. One that is stored without a parent fails, since an
    // empty optional is unequal to any holder: if A holds T and T names B or nobody, the load is
    // refused.
    if (it != stored_parent.end() && it->second != holder)
      return std::unexpected(VeskError::DecodeError(
          fmt::format("decode_snapshot: container {} of the shallow root is held by {}, but its state names "
                      "another parent",
                      child.debug(), holder.debug())));
  }
  return {};
}

}  // namespace

VeskResult<Frontiers> load_shallow_root(VeskDocInner& doc, OpLog& log, DocState& state,
                                        const support::SharedBytes& root_bytes,
                                        const std::optional<support::SharedBytes>& state_bytes) {
  InnerStore root(doc.arena, doc.config, doc.peer);
  auto stored = root.decode(root_bytes);
  if (!stored) return std::unexpected(stored.error());
  if (auto r = check_root_states(doc, log, root); !r) return std::unexpected(r.error());
  if (state_bytes) {
    if (auto r = state.store().inner().decode_twice(root_bytes, *state_bytes); !r)
      return std::unexpected(r.error());
  } else if (auto r = state.store().inner().decode(root_bytes); !r) {
    return std::unexpected(r.error());
  }
  // The result is the version the state now stands at. With a state section that is the log's
  // latest version, so a root that names no frontiers is accepted there and takes the log's
  // shallow start further down.
  Frontiers frontiers;
  if (state_bytes) {
    frontiers = log.frontiers();
  } else {
    if (!*stored)
      return std::unexpected(
          VeskError::DecodeError("decode_snapshot: shallow root frontiers are missing"));
    frontiers = **stored;
  }
  auto shared = std::make_shared<ShallowRootStore>(std::move(root));
  {
    std::lock_guard lock(log.history_cache_mutex());
    // The cast gives null when no such cache is installed; the root is then held by the document
    // record alone.
    if (auto* cache = dynamic_cast<ContainerHistoryCache*>(log.history_cache_locked()))
      cache->set_shallow_root_store(shared);
  }
  doc.shallow_root = std::make_unique<ShallowRoot>(
      ShallowRoot{.store = std::move(shared),
                  .frontiers = stored->value_or(log.dag().shallow_start_frontiers()),
                  .bytes = root_bytes});
  return frontiers;
}

void drop_shallow_root(VeskDocInner& doc) {
  doc.shallow_root.reset();
}

}  // namespace vesk_internal
