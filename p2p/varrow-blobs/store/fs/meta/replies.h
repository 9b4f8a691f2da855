// Answers of the metadata actor's handlers, held until they may go out. A
// write batch's answers wait for the batch's commit, so that whoever is told
// that a change is done finds it on disk after a crash at any later moment;
// a read batch sends each answer at once. Dropping a Replies unsent drops
// the reply channels, which the requesters see as a failed call: that is
// what a batch that is never committed must tell them.
//
// Thread-safety: owned by the metadata actor's thread.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "varrow-blobs/store/fs/meta/proto.h"

namespace varrow_blobs::store::fs::meta {

class Replies {
 public:
  // Takes the reply channel out of the command with the answer for it.
  template <class T>
  void add(Reply<T>& tx, T value) {
    pending_.emplace_back([tx = std::move(tx), value = std::move(value)]() mutable {
      // A requester that has gone away loses the answer; the change stands.
      (void)tx.send(std::move(value));
    });
  }
  // Moves the answers of `other` behind these.
  void append(Replies&& other) {
    for (auto& r : other.pending_) pending_.push_back(std::move(r));
    other.pending_.clear();
  }
  // Sends every held answer, in the order they were made.
  void send_all() {
    auto now = std::exchange(pending_, {});
    for (auto& r : now) r();
  }
  bool empty() const { return pending_.empty(); }

 private:
  std::vector<std::move_only_function<void()>> pending_;
};

}  // namespace varrow_blobs::store::fs::meta
