// Ending an endpoint: the graceful close and the abort of an endpoint
// released without one.

#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/socket/socket.h"

namespace varrow::socket {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::socket";
constexpr auto kActorStopBound = std::chrono::milliseconds(100);
// Time for the relay actors to close their connections to the relays.
constexpr auto kRelayStopBound = std::chrono::seconds(1);

}  // namespace

asio::awaitable<void> EndpointInner::close() {
  auto& shutdown = socket_->shutdown;
  if (shutdown.closed.load() || shutdown.at_close_start.is_cancelled()) co_return;
  QIV_TRACE(kTarget, "socket closing...");
  shutdown.at_close_start.cancel();
  socket_->address_lookup->clear();
  quic_endpoint_->close(0, "");
  QIV_TRACE(kTarget, "wait_all_draining start");
  co_await quic_endpoint_->wait_idle();
  QIV_TRACE(kTarget, "wait_all_draining done");
  shutdown.at_endpoint_closed.cancel();

  std::optional<support::async::TaskHandle<void>> task;
  {
    std::lock_guard lock(actor_task_mutex_);
    task.swap(actor_task_);
  }
  if (task) {
    auto ended = co_await support::async::timeout(kActorStopBound, task->join());
    if (!ended && ended.error().is(support::CommonError::TimedOut)) {
      QIV_WARN(kTarget, "tasks didn't finish in time, aborting");
      task.reset();  // aborts the task
    } else {
      if (!ended) QIV_WARN(kTarget, "unexpected error in task shutdown: {}", ended.error());
      QIV_TRACE(kTarget, "tasks finished in time, shutdown complete");
    }
  }

  if (transports_) {
    auto relays = co_await support::async::timeout(kRelayStopBound, transports_->relay_actors_ended());
    if (!relays) QIV_DEBUG(kTarget, "relay actors did not end within {}ms", kRelayStopBound.count() * 1000);
  }

  runtime_->cancel().cancel();
  runtime_->tasks().close();
  co_await runtime_->tasks().wait();

  shutdown.closed.store(true);
  QIV_TRACE(kTarget, "socket closed");
}

EndpointInner::~EndpointInner() {
  auto& shutdown = socket_->shutdown;
  if (shutdown.closed.load()) return;
  QIV_ERROR(kTarget, "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  if (shutdown.at_close_start.is_cancelled()) return;  // an abandoned close ran; releasing the task aborts it
  QIV_TRACE(kTarget, "socket aborting...");
  shutdown.at_close_start.cancel();
  socket_->address_lookup->clear();
  shutdown.at_endpoint_closed.cancel();
  runtime_->cancel().cancel();
  runtime_->tasks().close();
  {
    std::lock_guard lock(actor_task_mutex_);
    if (actor_task_) actor_task_->abort();
    actor_task_.reset();
  }
  shutdown.closed.store(true);
  QIV_TRACE(kTarget, "socket closed");
}

}  // namespace varrow::socket
