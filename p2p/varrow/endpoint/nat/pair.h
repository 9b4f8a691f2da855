// Two lab endpoints connected through the relay (the dialer knows only the
// accepting one's id and the relay), and a patterned transfer between them
// that runs on both threads while the caller watches.
//
// Thread-safety: one owner thread; the connections are used on their
// peers' threads.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "varrow/endpoint/nat/peer.h"

namespace varrow::endpoint::nat {

struct ConnectedPair {
  std::unique_ptr<NatPeer> accepting, dialing;
  std::optional<Connection> at_accepting, at_dialing;
  ConnectedPair() = default;
  ConnectedPair(const ConnectedPair&) = delete;
  ConnectedPair& operator=(const ConnectedPair&) = delete;
  ~ConnectedPair();  // closes the connections on their threads, then the endpoints

  std::optional<TransportAddr> selected_at_dialing();
  std::optional<TransportAddr> selected_at_accepting();
};

support::Result<std::unique_ptr<ConnectedPair>> connect_pair(const Side& accepting, const Side& dialing,
                                                             const LabRelay& relay, PeerOptions accepting_options = {},
                                                             PeerOptions dialing_options = {});

// The dialer writes the pattern on a new stream, `n` bytes or until `stop`;
// the accepting side checks it. Wait on both futures.
struct Transfer {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::future<support::Result<std::uint64_t>> written, read;
};
// The transfer's coroutines hold it too, so dropping it early is safe.
std::shared_ptr<Transfer> start_transfer(ConnectedPair& pair, std::uint64_t n, std::uint8_t seed);

}  // namespace varrow::endpoint::nat
