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
// Its end does not wait: the owner's drop (on an endpoint's event loop,
// which must keep turning) hands the rest to the thread itself, which lets
// its tasks end within a bound and then drops what is left, the loop and
// the tasks' frames with it, on its own. The process joins such threads
// before it ends.
//
// Thread-safety: made and dropped on any one thread; the executor may be
// used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace varrow::socket::transports::relay {

class RelayThread {
 public:
  RelayThread();
  // Returns at once. The tasks still on the thread get `drain` to end (the
  // actor's own shutdown bound, once it was told to end); what is left then
  // is stopped and dropped, and the thread ends.
  ~RelayThread();
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  boost::asio::any_io_executor executor() { return loop_->io.get_executor(); }
  // REQUIRES: before the drop.
  void set_drain_bound(std::chrono::steady_clock::duration d) { loop_->drain = d; }

 private:
  // Shared by the owner and the thread, which keeps it to its end.
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::chrono::steady_clock::duration drain = std::chrono::seconds(3);
  };
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  std::shared_ptr<std::atomic<bool>> ended_;
  std::thread thread_;
};

}  // namespace varrow::socket::transports::relay
