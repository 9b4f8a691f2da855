// Cancellation tokens: a shared "stop" signal arranged in a tree.
//
// Copies of a token share one signal. `child()` makes a token that is
// cancelled together with its parent (and the parent's ancestors) but can be
// cancelled alone, leaving the parent running. A child made from a cancelled
// token starts cancelled. A token stays in the tree while any copy of it or
// of one of its descendants exists, so cancelling a root reaches
// grandchildren whose middle token was dropped.
//
// A coroutine learns of cancellation by awaiting `cancelled()`, by polling
// `is_cancelled()`, or by running its work under `run_until_cancelled`,
// which cancels the work's pending wait through Asio's per-operation
// cancellation.
//
// Thread-safety: tokens may be copied, cancelled and awaited from any thread.
// `run_until_cancelled` is awaited from a strand (see race.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <system_error>

#include "support/async/race.h"

namespace support::async {

class CancellationToken {
 public:
  // A new root token.
  CancellationToken();

  // A token cancelled with this one; cancelling it does not cancel this one.
  CancellationToken child() const;

  // Cancels this token and every descendant; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it already is), or
  // early when the awaiting operation itself is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  // Runs `op` until it ends or the token is cancelled. When the token was
  // cancelled already, `op` is dropped without running. Otherwise a
  // cancellation cancels `op`'s pending wait and, once `op` has ended, gives
  // CommonError::Cancelled unless `op` still succeeded. The result type is
  // flattened as with `timeout`.
  template <class T>
  boost::asio::awaitable<detail::SettledT<T>> run_until_cancelled(
      boost::asio::awaitable<T> op) const {
    if (is_cancelled()) co_return fail(CommonError::Cancelled);
    auto outcome = co_await detail::race(std::move(op), wait());
    co_return detail::settle<T>(std::move(outcome), CommonError::Cancelled);
  }

  // Whether both handles share one signal.
  bool operator==(const CancellationToken& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit CancellationToken(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  // Success once cancelled; Cancelled when the wait itself was cancelled.
  boost::asio::awaitable<std::error_code> wait() const;

  std::shared_ptr<Node> node_;
};

}  // namespace support::async
