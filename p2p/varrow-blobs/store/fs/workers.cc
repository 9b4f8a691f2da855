#include "varrow-blobs/store/fs/workers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>

namespace varrow_blobs::store::fs {

void mark_as_bulk_work() {
#if defined(__linux__)
  // Same share of the processor, but a thread that wakes up (the store's
  // own, answering a request) is not kept waiting behind this one.
  sched_param param{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
#endif
}

Workers::Workers(std::size_t threads)
    : guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ioc_.get_executor())) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this, i] {
      const std::string name = "varrow-blob-io" + std::to_string(i);
#if defined(__APPLE__)
      ::pthread_setname_np(name.c_str());
#else
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
      mark_as_bulk_work();
      ioc_.run();
    });
  }
}

Workers::~Workers() {
  guard_.reset();
  for (auto& t : threads_) t.join();
}

std::size_t default_worker_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 4);
}

}  // namespace varrow_blobs::store::fs
