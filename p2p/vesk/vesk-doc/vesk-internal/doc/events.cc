/*
 * Turns the diffs that the document state recorded into event batches and passes them to the
 * observer. Batches are built and filed under the state lock, together with the path to each
 * changed container; emit_events takes them out and releases that lock before it emits.
 * Subscribing switches recording on, and unsubscribing does not switch it off.
 */
#include "vesk-internal/doc/events.h"

#include <algorithm>

#include "vesk-internal/event/observer.h"

namespace vesk_internal {

std::vector<std::pair<ContainerID, Index>> container_path(DocState& state, const SharedArena& arena,
                                                          ContainerIdx idx) {
  std::vector<ContainerIdx> chain;
  arena.with_ancestors(idx, [&](ContainerIdx c) { chain.push_back(c); });
  std::vector<std::pair<ContainerID, Index>> path;
  // The chain runs from the container up to its root, so it is walked backwards: [d, c, r] gives
  // (r, place of c), then (c, place of d). A lone root skips the loop.
  for (std::size_t i = chain.size(); i-- > 1;) {
    auto parent = arena.get_container_id(chain[i]);
    auto child = arena.get_container_id(chain[i - 1]);
    if (!parent || !child) return {};
    auto at = state.get_logical_child_index(chain[i], *child);
    // A path with a gap would mislead, so one unknown step empties all of it.
    if (!at) return {};
    path.emplace_back(*parent, std::move(*at));
  }
  return path;
}

void record_batch(VeskDocInner& doc, DocState& state, InternalString origin, EventTrigger trigger,
                  const Frontiers& from, const Frontiers& to) {
  // Versions are copied only for a batch: every commit asks, nearly always
  // with nothing recorded.
  auto events = state.take_events();
  if (events.empty()) return;
  DocDiff batch{.origin = std::move(origin),
                .from_version = from,
                .to_version = to,
                .container_diffs = {},
                .trigger = trigger};
  for (auto& [idx, diff] : events) {
    auto id = state.arena().get_container_id(idx);
    // A diff whose container has no known id is left out; the rest of the batch is still filed.
    if (!id) continue;
    batch.container_diffs.push_back(ContainerDiff{.id = std::move(*id),
                                                  .diff = std::move(diff),
                                                  .kept = std::nullopt,
                                                  .path = container_path(state, state.arena(), idx),
                                                  .idx = idx,
                                                  .unknown_type = false});
  }
  doc.recorded_events.push_back(std::move(batch));
}

std::vector<DocDiff> take_recorded_events(VeskDocInner& doc, DocState& state) {
  // Diffs the state recorded outside an import or checkout have no batch
  // of their own yet; they close one at the state's version.
  record_batch(doc, state, InternalString(), EventTrigger::Local, state.frontiers(),
               state.frontiers());
  return std::exchange(doc.recorded_events, {});
}

void VeskDoc::emit_events() {
  std::vector<DocDiff> batches;
  {
    auto st = inner_->state.lock();
    batches = take_recorded_events(*inner_, **st);
  }
  for (DocDiff& b : batches) inner_->observer->emit(std::move(b));
}

std::uint64_t VeskDoc::subscribe(const std::optional<ContainerID>& container,
                                 std::function<void(const DiffEvent&)> callback) {
  Observer::Key key;
  if (container) key = inner_->arena.register_container(*container);
  {
    // Recording is on before the callback is registered, and the lock is released again before the
    // observer is called.
    auto st = inner_->state.lock();
    (*st)->set_event_recording(true);
  }
  return inner_->observer->subscribe(key, std::move(callback));
}

void VeskDoc::unsubscribe(const std::optional<ContainerID>& container, std::uint64_t id) {
  Observer::Key key;
  if (container) {
    auto known = inner_->arena.id_to_idx(*container);
    // Subscribing registers the container, so an unknown one has no subscription to remove, and
    // looking it up does not register it.
    if (!known) return;
    key = *known;
  }
  inner_->observer->unsubscribe(key, id);
}

}  // namespace vesk_internal
