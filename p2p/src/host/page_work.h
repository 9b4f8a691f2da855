// The page host's own workers for blocking file and store work, so that a
// slow disk, a system permission prompt or a git walk holds no thread of
// the node's runtime. Any thread.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <utility>

#include "support/async/oneshot.h"

namespace qiv_p2p::host {

// Two threads, for the life of the process.
boost::asio::thread_pool& page_workers();

// Runs `work` on the page workers; its result comes on the receiver (closed
// without a value when the work could not run).
template <class T>
support::async::OneshotReceiver<T> on_page_workers(std::function<T()> work) {
  auto [tell, told] = support::async::oneshot<T>();
  boost::asio::post(page_workers(), [work = std::move(work), tell = std::move(tell)]() mutable {
    (void)tell.send(work());
  });
  return std::move(told);
}

}  // namespace qiv_p2p::host
