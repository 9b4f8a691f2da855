#include "varrow/socket/transports/relay/relay_thread.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace varrow::socket::transports::relay {
namespace {

// Dropped relay threads still ending their tasks. A drop must not wait
// (it runs on an endpoint's loop), but the process must: a thread still
// running while the process exits meets statics already destroyed and
// leaves what it holds behind. The reaper joins them when the process
// ends, and joins the ones that already ended whenever one more comes, so
// it holds no more than the threads still within their bound.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper reaper;
    return reaper;
  }

  void keep(std::thread t, std::shared_ptr<std::atomic<bool>> ended) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      auto it = std::partition(threads_.begin(), threads_.end(), [](const Kept& k) { return !*k.ended; });
      for (auto i = it; i != threads_.end(); ++i) done.push_back(std::move(i->thread));
      threads_.erase(it, threads_.end());
      threads_.push_back(Kept{std::move(t), std::move(ended)});
    }
    for (auto& d : done) d.join();
  }

  ~Reaper() {
    std::vector<Kept> left;
    {
      std::lock_guard lock(mu_);
      left.swap(threads_);
    }
    for (auto& k : left) k.thread.join();
  }

 private:
  struct Kept {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Kept> threads_;
};

}  // namespace

RelayThread::RelayThread() : ended_(std::make_shared<std::atomic<bool>>(false)) {
  // Made before the thread, so it is destroyed (and joins) before anything
  // the thread's work made first.
  (void)Reaper::get();
  thread_ = std::thread([loop = loop_, ended = ended_]() mutable {
    // Until the owner's drop stops it; then what is still under way gets
    // the bound to end.
    loop->io.run();
    loop->io.restart();
    loop->io.run_for(loop->drain);
    // A task that never ends (a read nobody cancels) is dropped here with
    // the loop, on this thread.
    loop.reset();
    *ended = true;
  });
}

RelayThread::~RelayThread() {
  // The work guard is let go on the thread itself; the drain bound, set
  // before, is read there after this.
  boost::asio::post(loop_->io, [loop = loop_.get()] {
    loop->work.reset();
    loop->io.stop();
  });
  loop_.reset();
  Reaper::get().keep(std::move(thread_), std::move(ended_));
}

}  // namespace varrow::socket::transports::relay
