/*
 * Keeps a table of peers with open streams, shared by copies of a gate and by the places it gives
 * out. Entering counts a stream in under the table's lock; leaving counts it out and drops the
 * peer's record with its last stream. A place then competes for one of its peer's sending mutexes.
 */
#include "varrow-blobs/provider/peer_gate.h"

#include <algorithm>

namespace varrow_blobs::provider {

struct PeerGate::Peer {
  // At least one turn exists even if `sending` is 0, so the modulo in turn() never has a zero
  // divisor.
  explicit Peer(std::size_t sending) : turns(std::max<std::size_t>(sending, 1)) {}
  std::size_t streams = 0;  // under State::mutex
  std::size_t next = 0;     // under State::mutex
  std::vector<support::async::Mutex> turns;
};

struct PeerGate::State {
  Limits limits;
  mutable std::mutex mutex;
  std::map<PeerId, std::shared_ptr<Peer>> peers;
};

PeerGate::PeerGate(Limits limits) : state_(std::make_shared<State>()) { state_->limits = limits; }

const Limits& PeerGate::limits() const { return state_->limits; }

std::optional<PeerGate::Place> PeerGate::enter(const PeerId& peer) const {
  std::lock_guard lock(state_->mutex);
  auto& held = state_->peers[peer];
  if (!held) held = std::make_shared<Peer>(state_->limits.sending);
  if (held->streams >= state_->limits.streams) return std::nullopt;
  ++held->streams;
  return Place(state_, peer, held);
}

std::size_t PeerGate::peers() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers.size();
}

PeerGate::Place& PeerGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The old place goes back first; otherwise its stream would stay counted.
    leave();
    state_ = std::move(other.state_);
    peer_ = other.peer_;
    held_ = std::move(other.held_);
  }
  return *this;
}

void PeerGate::Place::leave() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (--held_->streams == 0) state_->peers.erase(peer_);
  }
  // Done after the lock is released, since this may be the last reference to the state that owns
  // the mutex.
  state_.reset();
  held_.reset();
}

boost::asio::awaitable<support::Result<support::async::Mutex::Guard>> PeerGate::Place::turn() const {
  // A free turn if there is one; else the queue of the next in rotation,
  // so the waiters spread over the turns.
  std::size_t first = 0;
  {
    std::lock_guard lock(state_->mutex);
    first = held_->next;
    held_->next = (held_->next + 1) % held_->turns.size();
  }
  // With 4 turns and first = 2 this tries 2, 3, 0, 1 and then queues on 2. The table's lock is
  // already released, so waiting here does not block other peers.
  for (std::size_t i = 0; i < held_->turns.size(); ++i) {
    if (auto guard = held_->turns[(first + i) % held_->turns.size()].try_lock()) co_return std::move(*guard);
  }
  co_return co_await held_->turns[first].lock();
}

}  // namespace varrow_blobs::provider
