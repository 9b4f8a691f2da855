#include "vesk-internal/doc/shallow_root.h"

#include "vesk-internal/history/container_history_cache.h"

namespace vesk_internal {

void install_history_cache(OpLog& log) {
  log.set_history_cache(std::make_shared<ContainerHistoryCache>(log.change_store()));
}

VeskResult<Frontiers> load_shallow_root(VeskDocInner& doc, OpLog& log, DocState& state,
                                        const support::SharedBytes& root_bytes,
                                        const std::optional<support::SharedBytes>& state_bytes) {
  InnerStore root(doc.arena, doc.config, doc.peer);
  auto stored = root.decode(root_bytes);
  if (!stored) return std::unexpected(stored.error());
  if (state_bytes) {
    if (auto r = state.store().inner().decode_twice(root_bytes, *state_bytes); !r)
      return std::unexpected(r.error());
  } else if (auto r = state.store().inner().decode(root_bytes); !r) {
    return std::unexpected(r.error());
  }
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
