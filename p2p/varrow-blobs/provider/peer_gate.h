// What one peer may hold of the provider at once, over all its
// connections: its streams, the answers sending to it, and how long a
// stream may take to bring its request. A peer that opens streams and
// sends nothing, or asks for much and reads nothing, holds this much and no
// more.
//
// Thread-safety: one gate is shared by every connection's tasks; any
// thread. A Place and a Turn belong to the stream task holding them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/mutex.h"
#include "support/error.h"

namespace varrow_blobs::provider {

struct Limits {
  // Streams of one peer open at once; one more is refused with the limit
  // code.
  std::size_t streams = 16;
  // Gets of one peer sending at once; the others wait their turn. Each
  // leaves at most the transport's send window queued when the peer stops
  // reading, so this bounds the bytes queued for a peer.
  std::size_t sending = 4;
  // How long a stream may take from its opening to its whole request.
  std::chrono::steady_clock::duration request_time = std::chrono::seconds(10);
};

class PeerGate {
  struct Peer;
  struct State;

 public:
  using PeerId = std::array<std::uint8_t, 32>;

  // One stream's place; given back when destroyed.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

    // Waits for one of the peer's sending turns; held while the guard
    // lives. Fails only when cancelled.
    boost::asio::awaitable<support::Result<support::async::Mutex::Guard>> turn() const;

   private:
    friend class PeerGate;
    Place(std::shared_ptr<State> state, PeerId peer, std::shared_ptr<Peer> held)
        : state_(std::move(state)), peer_(peer), held_(std::move(held)) {}
    void leave();
    std::shared_ptr<State> state_;
    PeerId peer_{};
    std::shared_ptr<Peer> held_;
  };

  explicit PeerGate(Limits limits = {});

  const Limits& limits() const;
  // A place for one more stream of `peer`, or none when it has its
  // streams' worth open.
  std::optional<Place> enter(const PeerId& peer) const;
  // Peers with a stream open (the table holds no other).
  std::size_t peers() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varrow_blobs::provider
