#include "support/async/cancellation_token.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "support/async/wait_queue.h"

namespace support::async {

struct CancellationToken::Node {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  // Children are held weakly and parents strongly: a node lives while a
  // token of it or of any descendant does, and no cycle forms.
  std::shared_ptr<Node> parent;
  std::vector<std::weak_ptr<Node>> children;
  std::size_t prune_at = 8;
  detail::WaitQueue waiters;
};

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  std::lock_guard lock(node_->mutex);
  if (node_->cancelled.load()) {
    node->cancelled.store(true);
  } else {
    // Dropped children leave expired entries; sweep them now and then so a
    // long-lived parent that hands out many short-lived children stays small.
    if (node_->children.size() >= node_->prune_at) {
      std::erase_if(node_->children, [](const std::weak_ptr<Node>& c) { return c.expired(); });
      node_->prune_at = std::max<std::size_t>(8, node_->children.size() * 2);
    }
    node_->children.push_back(node);
  }
  return CancellationToken(std::move(node));
}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<Node>> children;
  {
    std::lock_guard lock(node_->mutex);
    if (node_->cancelled.exchange(true)) return;
    node_->waiters.wake_all();
    children.swap(node_->children);
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  return node_->cancelled.load();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto code = co_await wait();
  (void)code;  // either way the wait is over; callers check is_cancelled()
}

boost::asio::awaitable<std::error_code> CancellationToken::wait() const {
  auto node = node_;
  if (node->cancelled.load()) co_return std::error_code();
  auto code =
      co_await node->waiters.wait(node, node->mutex, [&node]() -> std::optional<std::error_code> {
        if (node->cancelled.load()) return std::error_code();
        return std::nullopt;
      });
  co_return code;
}

}  // namespace support::async
