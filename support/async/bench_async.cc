// Throughput of the async helpers on a Release build. Prints
// "figure: value unit" lines.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/async/broadcast.h"
#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/async/timeout.h"

namespace asio = boost::asio;
using namespace support::async;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The calling thread runs the context as well, so 4 threads means three spawned plus the caller.
// run() returns once the context is out of work, so coroutines have to be spawned before this
// call.
void run_threads(asio::io_context& ioc, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

// `producers` senders on their own strands, one receiver; messages per second.
double channel_rate(int producers, int threads, int each, std::size_t capacity) {
  asio::io_context ioc(threads);
  auto [tx, rx] = channel<int>(capacity);
  for (int p = 0; p < producers; ++p) {
    // The closure is a temporary that dies after this statement. Passing tx and each as parameters
    // copies them into the coroutine frame, where they live as long as the coroutine does.
    asio::co_spawn(
        asio::make_strand(ioc),
        [](Sender<int> tx, int each) -> asio::awaitable<void> {
          for (int i = 0; i < each; ++i) {
            auto r = co_await tx.send(i);
            if (!r) break;
          }
        }(tx, each),
        asio::detached);
  }
  { auto drop = std::move(tx); }
  // The local sender was moved out and destroyed above, so the producers hold the last ones and
  // the channel closes when they finish. With one left here, recv would never report Closed and
  // the receiver's loop would not end. No producer has run yet, since nothing runs the context
  // before run_threads.
  auto t0 = Clock::now();
  asio::co_spawn(
      asio::make_strand(ioc),
      [](Receiver<int> rx) -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          if (!r) break;
        }
      }(std::move(rx)),
      asio::detached);
  run_threads(ioc, threads);
  return producers * static_cast<double>(each) / seconds_since(t0);
}

// Request/reply pairs per second: a client sends a oneshot sender through a
// channel and waits for the answer.
double oneshot_rate(int rounds) {
  asio::io_context ioc(1);
  // The client waits for each answer before its next request, so at most one request is queued and
  // the 16 slots never fill.
  auto [tx, rx] = channel<OneshotSender<int>>(16);
  asio::co_spawn(
      ioc,
      [](Receiver<OneshotSender<int>> rx) -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          if (!r) break;
          (void)r->send(1);
        }
      }(std::move(rx)),
      asio::detached);
  auto t0 = Clock::now();
  // The only sender moves into the client, so the client's end closes the channel. That ends the
  // server's loop and lets run() return.
  asio::co_spawn(
      ioc,
      [](Sender<OneshotSender<int>> tx, int rounds) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
          auto [reply, wait] = oneshot<int>();
          auto sent = co_await tx.send(std::move(reply));
          if (!sent) break;
          auto answer = co_await wait.recv();
          (void)answer;
        }
      }(std::move(tx), rounds),
      asio::detached);
  ioc.run();
  return rounds / seconds_since(t0);
}

// Receives that each run under a deadline that does not fire.
double timeout_rate(int rounds) {
  asio::io_context ioc(1);
  auto [tx, rx] = channel<int>(1);
  auto t0 = Clock::now();
  asio::co_spawn(
      ioc,
      [](Sender<int> tx, Receiver<int> rx, int rounds) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
          (void)tx.try_send(i);
          // The value is already buffered, so the receive has nothing to wait for and the figure
          // reflects the cost of the wrapper. Taking it also frees the single slot for the next
          // round's try_send.
          auto r = co_await timeout(std::chrono::seconds(5), rx.recv());
          (void)r;
        }
      }(std::move(tx), std::move(rx), rounds),
      asio::detached);
  ioc.run();
  return rounds / seconds_since(t0);
}

// One sender, `receivers` subscribers on their own strands; deliveries per
// second (values times receivers), with the capacity large enough that
// nobody lags.
double broadcast_rate(int receivers, int threads, int values) {
  asio::io_context ioc(threads);
  // The optional lets the sending thread destroy the handle at a chosen moment with reset(). With
  // as many places as values, no send evicts anything.
  std::optional<Broadcast<int>> tx(std::in_place, static_cast<std::size_t>(values));
  std::atomic<long> delivered{0};
  for (int r = 0; r < receivers; ++r) {
    // subscribe() is evaluated here, not when the coroutine first runs, so every receiver is
    // registered before the sender thread starts and no value is dropped for lack of a listener.
    asio::co_spawn(
        asio::make_strand(ioc),
        [](BroadcastReceiver<int> rx, std::atomic<long>& delivered) -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await rx.recv();
            if (!r) break;
            // Receivers on different strands can run at the same time, so the shared counter has
            // to be atomic.
            ++delivered;
          }
        }(tx->subscribe(), delivered),
        asio::detached);
  }
  auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < values; ++i) tx->send(i);
    tx.reset();
  });
  run_threads(ioc, threads);
  // The thread uses tx and values by reference, so it must end before this function returns.
  sender.join();
  return delivered.load() / seconds_since(t0);
}

}  // namespace

int main() {
  fmt::print("channel 1 producer, 1 thread, capacity 256: {:.0f} msg/s\n",
             channel_rate(1, 1, 500000, 256));
  fmt::print("channel 4 producers, 4 threads, capacity 256: {:.0f} msg/s\n",
             channel_rate(4, 4, 200000, 256));
  // With one slot, a sender finds room only after the previous value was taken, so this case
  // stresses parking and waking. It passes 4 * 50000 = 200000 messages.
  fmt::print("channel 4 producers, 4 threads, capacity 1: {:.0f} msg/s\n",
             channel_rate(4, 4, 50000, 1));
  fmt::print("oneshot request/reply over a channel, 1 thread: {:.0f} round trips/s\n",
             oneshot_rate(200000));
  fmt::print("receive under timeout, 1 thread: {:.0f} calls/s\n", timeout_rate(100000));
  fmt::print("broadcast 8 receivers, 4 threads: {:.0f} deliveries/s\n",
             broadcast_rate(8, 4, 200000));
}
