/*
 * Groups a batch's diffs by subscribed container, then calls the container callbacks and after
 * them the whole-document ones. Before any callback runs, the keys involved are checked for an
 * emission already under way on this thread; if there is one, the batch goes to the queue instead.
 */
#include "vesk-internal/event/observer.h"

#include <unordered_map>
#include <vector>

#include "vesk-common/panic.h"

namespace vesk_internal {

const char* subscription_error_debug(SubscriptionError) {
  return "CannotEmitEventDueToRecursiveCall";
}

Observer::Observer(SharedArena arena)
    : queue_(std::make_shared<sync::Mutex<std::deque<DocDiff>>>()), arena_(std::move(arena)) {}

bool Observer::emit_inner(DocDiff batch, DeferredPanic& failure) {
  std::unordered_map<ContainerIdx, std::vector<const ContainerDiff*>> targets;
  for (const ContainerDiff& d : batch.container_diffs) {
    arena_.with_ancestors(d.idx, [&](ContainerIdx c) {
      // Containers without a subscriber slot are skipped. A diff is listed under each subscribed
      // container the walk visits, so one change can reach several targets.
      if (subscribers_.may_include(Key(c))) targets[c].push_back(&d);
    });
  }
  // The whole-document key belongs to every batch, so anything emitted from a whole-document
  // callback is queued.
  bool recursive = subscribers_.is_recursive_calling(Key());
  for (const auto& entry : targets)
    recursive = recursive || subscribers_.is_recursive_calling(Key(entry.first));
  if (recursive) {
    // The targets point into batch, which is about to be moved away.
    targets.clear();
    auto q = queue_->lock();
    q->push_back(std::move(batch));
    return false;
  }
  const auto refused = [](std::optional<SubscriptionError> e) {
    if (e) vesk_common::panic(subscription_error_debug(*e));
  };
  for (const auto& [container, diffs] : targets) {
    // Each target runs under its own guard, so a failure in one does not stop the rest.
    failure.run([&] {
      const std::optional<ContainerID> id = arena_.get_container_id(container);
      if (!id) vesk_common::panic("observer: a container handle the arena does not know");
      const DiffEvent event{.target = &*id, .container_diffs = diffs, .batch = &batch};
      refused(subscribers_.retain(Key(container), [&](Callback& cb) {
        cb(event);
        return true;
      }));
    });
  }
  std::vector<const ContainerDiff*> all;
  all.reserve(batch.container_diffs.size());
  for (const ContainerDiff& d : batch.container_diffs) all.push_back(&d);
  failure.run([&] {
    const DiffEvent event{.target = nullptr, .container_diffs = all, .batch = &batch};
    refused(subscribers_.retain(Key(), [&](Callback& cb) {
      cb(event);
      return true;
    }));
  });
  return true;
}

void Observer::emit(DocDiff batch) {
  DeferredPanic failure;
  if (emit_inner(std::move(batch), failure)) {
    for (;;) {
      std::optional<DocDiff> next;
      {
        // The lock ends with this block, before delivery, because a callback may emit and need the
        // queue itself.
        auto q = queue_->lock();
        if (q->empty()) break;
        next.emplace(std::move(q->front()));
        q->pop_front();
      }
      emit_inner(std::move(*next), failure);
    }
  }
  failure.resume();
}

}  // namespace vesk_internal
