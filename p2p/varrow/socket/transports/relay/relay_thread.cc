#include "varrow/socket/transports/relay/relay_thread.h"

#include <cstdio>
#include <cstdlib>

namespace varrow::socket::transports::relay {

RelayThread::RelayThread()
    : thread_([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        done_ = true;
        ran_out_.notify_all();
      }) {}

RelayThread::~RelayThread() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    std::fputs("RelayThread: destroyed on its own thread\n", stderr);
    std::abort();
  }
  work_.reset();
  {
    std::unique_lock lock(mutex_);
    // A task that never ends (a read nobody cancels) must not hold the
    // endpoint's close for ever: what is left is stopped and dropped.
    if (!ran_out_.wait_for(lock, drain_, [this] { return done_; })) io_.stop();
  }
  thread_.join();
}

}  // namespace varrow::socket::transports::relay
