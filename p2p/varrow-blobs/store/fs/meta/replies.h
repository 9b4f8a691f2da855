// Answers of the metadata actor's handlers, held until they may go out. A
// write batch's answers wait for the batch's commit, so that whoever is told
// that a change is done finds it on disk after a crash at any later moment;
// a read batch sends each answer at once. A batch that is never committed
// refuses them all with why; dropping a Replies unsent drops the reply
// channels, which the requesters see as a failed call.
//
// Thread-safety: owned by the metadata actor's thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "varrow-blobs/store/fs/meta/proto.h"

namespace varrow_blobs::store::fs::meta {

// Answers `tx` with `error` when its answer can carry one; else drops it,
// which its requester sees as a failed call.
template <class T>
void refuse(Reply<T>& tx, const support::Error& error) {
  if constexpr (std::is_constructible_v<T, std::unexpected<support::Error>>) {
    (void)tx.send(T(std::unexpected(error)));
  } else {
    auto dropped = std::move(tx);
  }
}

// Answers a command that was not carried out with `error`.
inline void refuse(Command& cmd, const support::Error& error) {
  std::visit(
      [&](auto& group) {
        std::visit(
            [&](auto& c) {
              if constexpr (requires { c.tx.reset(); *c.tx; }) {
                if (c.tx) refuse(*c.tx, error);
              } else {
                refuse(c.tx, error);
              }
            },
            group);
      },
      cmd);
}

class Replies {
 public:
  // Takes the reply channel out of the command with the answer for it.
  template <class T>
  void add(Reply<T>& tx, T value) {
    pending_.emplace_back([tx = std::move(tx), value = std::move(value)](const support::Error* refused) mutable {
      // A requester that has gone away loses the answer; the change stands.
      if (refused) {
        refuse(tx, *refused);
      } else {
        (void)tx.send(std::move(value));
      }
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
    for (auto& r : now) r(nullptr);
  }
  // Tells every held answer's requester that its change was not kept.
  void refuse_all(const support::Error& error) {
    auto now = std::exchange(pending_, {});
    for (auto& r : now) r(&error);
  }
  bool empty() const { return pending_.empty(); }

 private:
  std::vector<std::move_only_function<void(const support::Error*)>> pending_;
};

}  // namespace varrow_blobs::store::fs::meta
