/*
 * Implements waiting on a movable deadline, and the starting of tasks that can be counted and
 * cancelled together. A spawned body passes through a wrapper coroutine that ties it to the token,
 * and the tracker owns that wrapper. Closing the tracker refuses new work, while cancelling the
 * token ends work already accepted.
 */
#include "varrow/runtime/runtime.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.h"

namespace varrow::runtime {

namespace {
constexpr std::string_view kTarget = "varrow::runtime";
}

boost::asio::awaitable<void> Timer::wait() {
  boost::system::error_code ec;
  // A reset cancels the pending wait; keep waiting for the new deadline.
  for (;;) {
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec != boost::asio::error::operation_aborted || std::chrono::steady_clock::now() >= deadline_) co_return;
    if (timer_.expiry() != deadline_) co_return;  // cancelled from outside, not reset
  }
}

void Timer::reset(Instant deadline) {
  deadline_ = deadline;
  // Changing the expiry aborts a pending wait, which then finds expiry and deadline_ equal and
  // waits again. The two must therefore change together.
  timer_.expires_at(deadline);
}

void Runtime::spawn(boost::asio::awaitable<void> body) {
  if (tasks_.is_closed()) {
    QIV_DEBUG(kTarget, "runtime closed, dropping spawned task me={}", id_.fmt_short());
    return;
  }
  // fetch_add returns the old value: the first task is number 0 and the counter then reads 1.
  const std::uint64_t task_id = task_counter_.fetch_add(1);
  auto cancel = cancel_;
  QIV_TRACE(kTarget, "runtime me={} task_id={}", id_.fmt_short(), task_id);
  // Token and body are parameters, not captures, because the lambda object is gone once spawn
  // returns, while parameters live in the coroutine frame.
  auto task = [](support::async::CancellationToken cancel, boost::asio::awaitable<void> body) -> boost::asio::awaitable<void> {
    // A cancelled token releases the body without polling it.
    (void)co_await cancel.run_until_cancelled(std::move(body));
  };
  tasks_.spawn(ex_, task(std::move(cancel), std::move(body)));
}

support::Result<std::unique_ptr<boost::asio::ip::udp::socket>> Runtime::wrap_udp_socket(int fd, bool v6) const {
  auto s = std::make_unique<boost::asio::ip::udp::socket>(ex_);
  boost::system::error_code ec;
  // If assign fails, the caller still owns fd. After it succeeds, s owns it and closes it on a
  // later failure.
  s->assign(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), fd, ec);
  if (ec) return support::fail(support::Error::from_errno(ec.value()));
  s->non_blocking(true, ec);
  if (ec) return support::fail(support::Error::from_errno(ec.value()));
  return s;
}

std::string Runtime::debug() const {
  return fmt::format("Runtime {{ id: {}, tasks: TaskTracker({}), cancel: CancellationToken({}), task_counter: {} }}",
                     id_.fmt_short(), tasks_.size(), cancel_.is_cancelled() ? "cancelled" : "live",
                     task_counter_.load());
}

}  // namespace varrow::runtime
