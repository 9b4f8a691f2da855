#include "support/async/wait_queue.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "support/error.h"

namespace asio = boost::asio;

namespace support::async::detail {
namespace {

// Runs the handler on its own executor (captured from it when it parked).
// A plain lambda, as asio::append copies the handler through the same
// recursing assignment.
void deliver(const asio::any_io_executor& executor, WaitQueue::Handler handler,
             std::error_code code) {
  asio::post(executor,
             [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
}

}  // namespace

struct WaitQueue::Node {
  // Optional because any_completion_handler's move assignment recurses in
  // this Asio version; emplace() uses its move constructor.
  std::optional<Handler> handler;
  // Holds the waiter's executor busy while it is parked, so run() does not
  // return under a coroutine that is still waiting.
  asio::any_io_executor work;
  bool queued = false;
  std::list<std::shared_ptr<Node>>::iterator pos;
};

// Installed in the waiter's cancellation slot. It may run on any thread and
// after the waiter was woken, so it only acts on a node still in the queue.
struct WaitQueue::CancelHandler {
  std::shared_ptr<void> owner;
  std::mutex* mutex;
  WaitQueue* queue;
  std::weak_ptr<Node> node;

  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    std::lock_guard lock(*mutex);
    auto n = node.lock();
    if (!n || !n->queued) return;
    queue->nodes_.erase(n->pos);
    complete(*n, CommonError::Cancelled);
  }
};

WaitQueue::~WaitQueue() {
  // Owners hold their queues until no waiter can reference them; a waiter
  // still parked here would never resume.
  for (auto& n : nodes_) complete(*n, CommonError::Closed);
}

void WaitQueue::park(std::shared_ptr<void> owner, std::mutex& mutex, ReadyFn ready_fn, void* ready,
                     asio::any_io_executor executor, Handler handler) {
  auto node = std::make_shared<Node>();
  // The slot is filled before the node becomes visible to wakers: once it is
  // queued, the waiter may resume on another thread and reuse its slot. This
  // also runs the destructor of whatever the slot held before outside our
  // mutex.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected())
    slot.template emplace<CancelHandler>(std::move(owner), &mutex, this, node);

  std::unique_lock lock(mutex);
  if (auto code = ready_fn(ready)) {
    lock.unlock();
    deliver(executor, std::move(handler), *code);
    return;
  }
  node->work = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
  node->handler.emplace(std::move(handler));
  node->queued = true;
  node->pos = nodes_.insert(nodes_.end(), node);
}

void WaitQueue::complete(Node& node, std::error_code code) {
  node.queued = false;
  deliver(node.work, std::move(*node.handler), code);
  node.handler.reset();
  node.work = asio::any_io_executor();
}

bool WaitQueue::wake_one(std::error_code code) {
  if (nodes_.empty()) return false;
  auto node = std::move(nodes_.front());
  nodes_.pop_front();
  complete(*node, code);
  return true;
}

void WaitQueue::wake_all(std::error_code code) {
  auto nodes = std::move(nodes_);
  nodes_.clear();
  for (auto& n : nodes) complete(*n, code);
}

}  // namespace support::async::detail
