// Beside the soak's nodes: a CPU hog of its own process, and the sampler
// that times the `id` command on each running node's control socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>
#include <vector>

#include "soak/fleet.h"

namespace qiv_soak {

// Forks a process of `threads` threads that spin until it is killed (it
// also dies with this one); its pid, or -1. Call it before this process
// starts threads of its own.
pid_t start_cpu_hog(unsigned threads);

// Times `id` on every node that is up, one after the other, every 100 ms,
// from the connect to the answer's end; a node that does not take the
// connection (it is being started again) is passed over.
class IdSampler {
 public:
  explicit IdSampler(const Fleet& fleet);
  ~IdSampler();
  // The milliseconds measured so far; call after stop().
  void stop();
  const std::vector<double>& millis() const { return millis_; }
  std::size_t failures() const { return failures_; }

 private:
  const Fleet& fleet_;
  std::atomic<bool> going_{true};
  std::vector<double> millis_;
  std::size_t failures_ = 0;
  std::thread thread_;
};

// The `p`-th percentile (0-100) of `values`, 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace qiv_soak
