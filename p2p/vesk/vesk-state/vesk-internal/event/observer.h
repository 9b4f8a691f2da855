// `Observer`: delivers a document's event batches to the callbacks that
// subscribed to single containers (they see the diffs of the container and
// of every container below it) and to the whole-document callbacks.
//
// A batch emitted while this thread is inside the callbacks of a key the
// batch touches (a callback that commits, say) is queued and delivered by
// the outer emission right after the current batch, in order. A failure
// raised by a callback is held until the whole emission is over, then the
// first one is raised again; the other callbacks still run.
//
// Thread-safety: any thread may emit; the subscriber set and the queue have
// their own locks ("mutex"), held only for bookkeeping. Emitting threads
// hold no document lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/event/subscriber.h"

namespace vesk_internal {

class Observer {
 public:
  using Key = std::optional<ContainerIdx>;
  using Callback = std::function<void(const DiffEvent&)>;

  explicit Observer(SharedArena arena);

  std::uint64_t subscribe(Key key, Callback callback) {
    return subscribers_.insert(key, std::move(callback));
  }
  void unsubscribe(Key key, std::uint64_t id) { subscribers_.remove(key, id); }
  bool is_empty() const { return subscribers_.is_empty(); }

  void emit(DocDiff batch);
  // Whether the batch was delivered (false: queued for the outer emission).
  bool emit_inner(DocDiff batch, DeferredPanic& failure);

 private:
  SubscriberSet<Key, Callback> subscribers_;
  std::shared_ptr<sync::Mutex<std::deque<DocDiff>>> queue_;
  SharedArena arena_;
};

}  // namespace vesk_internal
