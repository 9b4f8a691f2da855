// An endpoint on one side of a NAT lab: bound on the side's client address
// (the pinned port, which the cone NATs need), with the lab's relay and its
// certificate authority, and run on a thread inside the side's namespace.
// Plus what the lab's tests and benchmark do with two of them: wait for the
// home relay, watch which path a connection uses, and move patterned bytes
// that the reader checks.
//
// Thread-safety: the endpoint and its connections are used on `thread()`
// only (through `thread().call`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "support/error.h"
#include "varrow/endpoint/connection.h"
#include "varrow/endpoint/endpoint.h"
#include "varrow/endpoint/nat/lab.h"
#include "varrow/endpoint/nat/lab_relay.h"
#include "varrow/endpoint/nat/ns_thread.h"

namespace varrow::endpoint::nat {

inline constexpr const char* kLabAlpn = "qiv/nat-lab/1";

struct PeerOptions {
  bool port_mapping = false;
};

class NatPeer {
 public:
  // Binds and waits (30 s at most) until the home relay is connected.
  static support::Result<std::unique_ptr<NatPeer>> bind(const Side& side, const LabRelay& relay,
                                                        PeerOptions options = {});
  ~NatPeer();  // closes the endpoint on its thread
  NatPeer(const NatPeer&) = delete;
  NatPeer& operator=(const NatPeer&) = delete;

  NsThread& thread() { return *thread_; }
  const Endpoint& endpoint() const { return *endpoint_; }
  const Side& side() const { return side_; }
  // What a peer that knows only the id and the relay dials.
  EndpointAddr relay_addr() const;

 private:
  NatPeer() = default;
  Side side_;
  std::optional<RelayUrl> relay_;
  std::unique_ptr<NsThread> thread_;
  std::optional<Endpoint> endpoint_;
};

// The remote of the connection's selected path, if one is selected.
std::optional<TransportAddr> selected_remote(const Connection& conn);
inline bool is_direct(const std::optional<TransportAddr>& a) { return a && a->is_ip(); }

// Waits until `pred(selected remote)` holds; the time it took, none when
// `limit` passed first or the connection closed.
template <class Pred>
boost::asio::awaitable<std::optional<std::chrono::steady_clock::duration>> wait_path(
    Connection conn, Pred pred, std::chrono::steady_clock::duration limit);

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Writes `n` bytes of the pattern of `seed` on `stream` (fewer when `stop`
// turns true first) and finishes it; the count written.
boost::asio::awaitable<support::Result<std::uint64_t>> write_pattern(Connection conn, std::int64_t stream,
                                                                     std::uint64_t n, std::uint8_t seed,
                                                                     const std::atomic<bool>* stop = nullptr);
// Reads the stream to its end, counting into `progress` if given; the
// count read. Errors: a byte off the pattern, a read error.
boost::asio::awaitable<support::Result<std::uint64_t>> read_pattern(Connection conn, std::int64_t stream,
                                                                    std::uint8_t seed,
                                                                    std::atomic<std::uint64_t>* progress = nullptr);

// Accepts one connection (30 s at most).
boost::asio::awaitable<support::Result<Connection>> accept_one(Endpoint ep);

}  // namespace varrow::endpoint::nat

#include "varrow/endpoint/nat/peer_inl.h"
