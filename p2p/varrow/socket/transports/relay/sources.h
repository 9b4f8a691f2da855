// Waiting on several queues in a fixed order of preference, as the relay
// actors do: each pass first looks at every source without waiting
// (`Source::poll`, in the caller's order), and only when none is ready
// sleeps on the loop's Wake until one of them (or a deadline) rings it.
//
// Every queue is awaited by a pump of its own (support/async/pump.h). A
// pump costs nothing while its queue is busy, as the loop takes straight
// from the queue behind the value the pump kept, and one wake-up when it
// was idle. A kept value is handed out by the next poll, before anything
// still queued behind it, so nothing is lost or reordered.
//
// Thread-safety: one actor coroutine on one strand uses its sources and
// their wake; the pumps run on that strand too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "support/async/channel.h"
#include "support/async/pump.h"
#include "support/async/wake.h"
#include "support/error.h"

namespace varrow::socket::transports::relay {

using Clock = std::chrono::steady_clock;
using support::async::Wake;

// A queue's receiving end with its pump.
template <class T>
class Source {
 public:
  // The pump starts at once on `ex` and rings `wake` for every value it keeps.
  Source(support::async::Receiver<T> rx, const boost::asio::any_io_executor& ex, std::shared_ptr<Wake> wake)
      : rx_(std::make_shared<support::async::Receiver<T>>(std::move(rx))),
        pump_(support::async::start_pump<support::Result<T>>(ex, std::move(wake), [rx = rx_] { return rx->recv(); })) {}
  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) = delete;
  Source(const Source&) = delete;
  // Closes the queue at once (its senders see it closed); the pump ends
  // with its handle.
  ~Source() {
    if (rx_) rx_->close();
  }

  // A value, the Closed error once the queue is closed and drained, or none
  // when nothing is waiting.
  std::optional<support::Result<T>> poll() {
    if (auto kept = pump_.take()) {
      // A closed queue has nothing more to give: its end is all.
      if (!*kept) pump_.stop();
      return kept;
    }
    auto r = rx_->try_recv();
    if (!r && r.error().is(support::async::ChannelError::Empty)) return std::nullopt;
    return r;
  }

 private:
  std::shared_ptr<support::async::Receiver<T>> rx_;
  support::async::Pump<support::Result<T>> pump_;
};

}  // namespace varrow::socket::transports::relay
