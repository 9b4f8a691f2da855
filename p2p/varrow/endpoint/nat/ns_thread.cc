/*
 * Starts a thread that moves itself into a network namespace before it runs its io_context, and
 * reports through a promise whether that worked. The starter blocks on that promise, so an object
 * it returns is already inside.
 */
#include "varrow/endpoint/nat/ns_thread.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace varrow::endpoint::nat {

support::Result<std::unique_ptr<NsThread>> NsThread::start(const std::string& ns) {
  std::unique_ptr<NsThread> t(new NsThread());
  t->ns_ = ns;
  t->ran_out_seen_ = t->ran_out_.get_future().share();
  std::promise<support::Status> entered;
  auto entered_f = entered.get_future();
  t->thread_ = std::thread([self = t.get(), ns, &entered] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      entered.set_value(support::fail(support::Error::from_errno(errno).context("opening namespace " + ns)));
      return;
    }
    // This switches the calling thread alone, so it has to happen in here, before the context runs
    // anything.
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      entered.set_value(support::fail(support::Error::from_errno(err).context("entering namespace " + ns)));
      return;
    }
    entered.set_value(support::Status{});
    self->io_.run();
    self->ran_out_.set_value();
  });
  auto st = entered_f.get();
  if (!st) {
    t->thread_.join();
    t->guard_.reset();
    return support::fail(std::move(st).error());
  }
  return t;
}

NsThread::~NsThread() {
  if (!thread_.joinable()) return;
  // What is left after an endpoint closed ends by itself soon; whatever
  // still waits after that is dropped.
  guard_.reset();
  // Without the guard, run() returns once no work is left; stop() keeps a long timer from holding
  // up the join.
  if (ran_out_seen_.wait_for(std::chrono::seconds(3)) != std::future_status::ready) io_.stop();
  thread_.join();
}

}  // namespace varrow::endpoint::nat
