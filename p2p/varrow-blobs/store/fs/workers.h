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
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/async/on_pool.h"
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

namespace detail {

template <class T>
using Job = std::move_only_function<support::Result<T>()>;

template <class T>
boost::asio::awaitable<support::Result<T>> run_job(boost::asio::any_io_executor pool, Job<T> job) {
  auto [tx, rx] = support::async::oneshot<support::Result<T>>();
  boost::asio::post(pool, [job = std::move(job), tx = std::move(tx)]() mutable {
    (void)tx.send(job());
  });
  auto r = co_await rx.recv();
  if (!r) co_return support::fail(support::io_error(support::IoKind::Other, "the store's worker threads have stopped"));
  co_return std::move(*r);
}

}  // namespace detail

// Runs `fn(args...)` on `pool` and resumes the caller on its own executor
// with its result (a `support::Result`). As with `support::async::on_pool`,
// `fn` holds nothing and what it works on comes as `args`, moved or copied
// into the job before anything is awaited, so the job owns everything it
// touches even when the task that waits for it is gone; `fn` gets them as
// lvalues it may move from. Fails only when the pool has stopped before
// running it.
template <class Fn, class... Args>
auto off_thread(boost::asio::any_io_executor pool, Fn fn, Args&&... args) {
  static_assert(support::async::kHoldsNothing<Fn>,
                "off_thread takes a lambda without captures (or a function); pass what it needs as arguments");
  using Out = std::invoke_result_t<Fn&, std::decay_t<Args>&...>;
  detail::Job<typename Out::value_type> job =
      [fn, held = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
        return std::apply(fn, held);
      };
  return detail::run_job<typename Out::value_type>(std::move(pool), std::move(job));
}

}  // namespace varrow_blobs::store::fs
