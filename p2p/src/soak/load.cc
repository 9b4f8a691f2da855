/*
 * Runs two things beside the nodes: a forked process that burns CPU, and one thread that times
 * `id` on the nodes in turn. That thread alone writes the samples and the failure count, with no
 * lock, so they may be read only once stop() has joined it. The percentile helper turns the
 * samples into figures.
 */
#include "soak/load.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qiv_soak {

using namespace std::chrono_literals;

pid_t start_cpu_hog(unsigned threads) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent ended between the fork and the prctl, no death signal would come, so the child
  // checks for itself.
  if (::getppid() != parent) ::_exit(0);
  std::vector<std::thread> spinning;
  for (unsigned i = 0; i < threads; ++i) {
    spinning.emplace_back([] {
      volatile std::uint64_t x = 0;
      for (;;) x = x + 1;
    });
  }
  for (auto& t : spinning) t.join();
  ::_exit(0);
}

IdSampler::IdSampler(const Fleet& fleet) : fleet_(fleet) {
  thread_ = std::thread([this] {
    while (going_) {
      for (std::size_t who = 0; who < kNodes && going_; ++who) {
        if (!fleet_.up(who)) continue;
        const auto began = Clock::now();
        auto answer = qiv_p2p::serve::testing::control_request(fleet_.node(who), {{"cmd", "id"}}, 30s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (text(answer, "ev") == "done") {
          millis_.push_back(ms);
          continue;
        }
        // The node went down meanwhile, or its socket stays stale until it
        // starts again; otherwise a node that is up did not answer, which
        // counts, with the time it took.
        if (!fleet_.up(who)) continue;
        ++failures_;
        millis_.push_back(ms);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
}

IdSampler::~IdSampler() { stop(); }

void IdSampler::stop() {
  going_ = false;
  if (thread_.joinable()) thread_.join();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, counted from 1: for 5 values and p 50, 2.5 rounds up to rank 3, which is index
  // 2. Rank 0 is held to the first value.
  const auto at = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size()))) ;
  return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

}  // namespace qiv_soak
