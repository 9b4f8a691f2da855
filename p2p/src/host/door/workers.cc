#include "host/door/workers.h"

#include <algorithm>

namespace qiv_p2p_host::door {

Workers::Workers(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
}

void Workers::stop() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

Workers::~Workers() {
  stop();
  // The connections still suspended on a loop end with it, before
  // anything they hold is gone.
  loops_.clear();
}

boost::asio::any_io_executor Workers::next() {
  std::size_t at = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[at]->get_executor();
}

}  // namespace qiv_p2p_host::door
