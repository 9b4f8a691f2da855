// The store's worker threads: the long blocking file work of imports and
// exports (hashing, copying, flushing to the device) runs here, so that the
// store's own thread keeps answering every other request while a large file
// is worked on. A job owns everything it touches, so it stays sound even
// when the task that waits for it is gone.
//
// Thread-safety: `off_thread` may be awaited from any executor; the pool is
// destroyed only once no task waits for it (the store's runtime ends after
// its last task).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/async/oneshot.h"
#include "support/error.h"
#include "support/io_error.h"

namespace varrow_blobs::store::fs {

class Workers {
 public:
  // Starts `threads` threads, named "varrow-blob-io" and their number.
  explicit Workers(std::size_t threads);
  // Lets the threads finish what is queued and joins them.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Marks the calling thread as one doing long bulk work (hashing, copying).
void mark_as_bulk_work();

// How many worker threads a store starts: enough for a few large imports
// side by side, never more than the machine has cores.
std::size_t default_worker_threads();

// A job for the workers. Name it in a local before awaiting `off_thread`:
// g++ 12 destroys a lambda converted inside a co_await expression twice.
template <class T>
using Job = std::move_only_function<support::Result<T>()>;

// Runs `job` on `pool` and resumes the caller on its own executor with the
// job's result. Fails only when the pool has stopped before running it.
template <class T>
boost::asio::awaitable<support::Result<T>> off_thread(boost::asio::any_io_executor pool, Job<T> job) {
  auto [tx, rx] = support::async::oneshot<support::Result<T>>();
  boost::asio::post(pool, [job = std::move(job), tx = std::move(tx)]() mutable {
    (void)tx.send(job());
  });
  auto r = co_await rx.recv();
  if (!r) co_return support::fail(support::io_error(support::IoKind::Other, "the store's worker threads have stopped"));
  co_return std::move(*r);
}

}  // namespace varrow_blobs::store::fs
