// Threads of the door's own for its TCP connections, each running an event
// loop of its own; connections are handed to them in turn. A connection's
// reads, answers and writes then stay on one thread: on a loop shared by
// several threads every completion may wake another thread to run it,
// which costs more than a small answer.
//
// Thread-safety: `next` from any thread. `stop` ends the loops (what
// still waits on them is never resumed) and joins their threads; the
// destructor stops them and drops what waited. Neither may run on one of
// the loops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace qiv_p2p_host::door {

class Workers {
 public:
  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The loop for the next connection.
  boost::asio::any_io_executor next();
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace qiv_p2p_host::door
