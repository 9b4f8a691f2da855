// The thread a relay transport's actor and connections run on. A relayed
// byte costs TLS in each direction and a TCP stream's system calls beside
// QUIC's own work; on the endpoint's thread, which also runs every QUIC
// connection, that work made the relay path about half as fast as a direct
// one. On a thread of its own it runs beside QUIC, reached through the
// transport's queues (which are safe across threads).
//
// The thread is started by the constructor and inherits the network
// namespace of the thread that made it, so the relay connections it dials
// belong where the endpoint's sockets do.
//
// Thread-safety: made and destroyed on one thread other than its own; the
// executor may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace varrow::socket::transports::relay {

class RelayThread {
 public:
  RelayThread();
  // Lets the tasks still on it end for at most `drain` (the actor's own
  // shutdown bound, once it was told to end), then stops the rest and joins.
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  void set_drain_bound(std::chrono::steady_clock::duration d) { drain_ = d; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::chrono::steady_clock::duration drain_ = std::chrono::seconds(3);
  std::mutex mutex_;
  std::condition_variable ran_out_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace varrow::socket::transports::relay
