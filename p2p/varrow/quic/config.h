// The QUIC transport's settings. The member defaults are the transport's
// own; `endpoint_default` is what an endpoint uses. A plain value: copy it,
// share it read-only between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace varrow::quic {

using std::chrono::milliseconds;

struct QuicTransportConfig {
  milliseconds idle_timeout{30'000};
  std::optional<milliseconds> keep_alive_interval;  // of the connection
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = (1ull << 62) - 1;
  std::uint64_t send_window = 10'000'000;
  // Of a stream's buffer, what QUIC has not yet taken to send. Bytes that
  // wait behind the peer's flow control or the congestion window only cost
  // memory; a writer is woken as QUIC takes them, so this much keeps the
  // stream fed.
  std::uint64_t send_ahead = 1'048'576;
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'048'576;
  std::size_t crypto_buffer = 16'384;
  milliseconds initial_rtt{333};
  // The UDP payload size every real path starts at and falls back to: what
  // any path is taken to carry unproven. QUIC sees one virtual path and
  // cannot learn sizes per path, so the path layer does: each path proves
  // larger sizes, up to `max_udp_payload_size`, with padded probes, again
  // every `mtu_probe_interval`; a path that stops carrying its proven size
  // (a black hole) falls back and is not probed for `mtu_black_hole_cooldown`.
  // Steps smaller than `mtu_min_change` are not worth a probe. A maximum
  // not above `udp_payload_size` turns discovery off.
  std::size_t udp_payload_size = 1200;
  std::size_t max_udp_payload_size = 1452;
  std::chrono::seconds mtu_probe_interval{600};
  std::chrono::seconds mtu_black_hole_cooldown{60};
  std::size_t mtu_min_change = 20;

  // The path layer.
  std::optional<milliseconds> path_idle_timeout;
  std::optional<milliseconds> path_keep_alive_interval;
  std::uint32_t max_concurrent_multipath_paths = 0;  // 0: multipath off
  std::uint32_t max_nat_traversal_candidates = 0;    // 0: NAT traversal off
  // A client accepts packets from another server address during the
  // handshake as the server having moved there.
  bool client_accepts_server_address_change = false;
  // The server's side of NAT-traversal rounds probes addresses the peer
  // named: at most this many probes a second for a whole endpoint (each
  // connection alone when it has no endpoint), one round answered per
  // `min_round_interval` per connection, and toward addresses no path has
  // validated at most `unvalidated_amplification` times the bytes the peer
  // sent.
  std::uint32_t max_probes_per_second = 256;
  milliseconds min_round_interval{5'000};
  std::uint32_t unvalidated_amplification = 3;
  // Incoming connections held before the application takes them, their
  // handshakes included: a first Initial beyond them is dropped (its client
  // sends it again), so a flood of Initials holds bounded memory.
  std::size_t max_incoming = 256;
  // A handshake not finished within this long is given up.
  milliseconds handshake_timeout{10'000};
  // Server handshakes in progress (made, not yet established): from
  // `retry_threshold` of them on, a first Initial gets a stateless Retry,
  // so only a source that receives at its address makes state, and a
  // spoofed one gets a packet smaller than it sent. One source (an IPv4
  // address, an IPv6 /64, a remote behind a relay: source_key.h) holds at
  // most `max_handshakes_per_source` of them, and gets a Retry once it
  // holds that many; a validated Initial past its share gives up that
  // source's oldest handshake, and one past `max_handshakes` the oldest of
  // the source holding most, so no one source can keep newcomers out.
  // Below the threshold a dial pays nothing. A handshake made past a Retry
  // while the threshold is passed has `pressured_handshake_timeout` to
  // finish: its client has shown one round trip, and one that goes silent
  // then holds its place for less.
  std::size_t retry_threshold = 32;
  std::size_t max_handshakes = 256;
  std::size_t max_handshakes_per_source = 16;
  milliseconds pressured_handshake_timeout{3'000};
  // Retry packets a second, in all and to one source: a first Initial past
  // them is dropped before any crypto. A Retry costs no state and is
  // smaller than the Initial it answers, so the endpoint's budget is what
  // its one thread can send while its connections keep their round trips.
  // Measured with bench-flood's forged flood (2,048 sources, 60,000 first
  // Initials a second; Release, on a 15-core machine loaded about twice
  // over): an endpoint with no budget sends at most about 73,000 Retries a
  // second, and an established connection's longest round trip then
  // passes 3 s; sending about 19,500 a second kept it near 40 ms, 27,000 took it to
  // 60 ms and 35,000 past 120 ms. The budget is split between the sources
  // heard from (retry_budget.h), whose shares take three quarters of it:
  // this one sends about 19,500 a second under that flood, and leaves each
  // of 2,048 sources 9 a second, more than a host that dials a few times a
  // second needs. The per-source limit is what one source gets when it is
  // alone.
  //
  // The remotes reached through one relay share its one connection, whose
  // stream carries their connections' packets too: Retries toward them in
  // all take at most `max_retries_per_link_per_second`, so a flood of
  // first Initials through one relay, from however many identities there,
  // cannot fill that connection with Retries (its queue is bounded, and
  // what waits there delays every packet behind it). Measured with
  // bench-flood's relayed flood (64 identities, 60,000 first Initials a
  // second through the lab relay): the relay connection carried about
  // 7,000 Retries a second, and its connections' packets waited up to
  // seconds behind the thousands queued; this is under a third of that,
  // and still a Retry for a thousand relayed dials a second.
  std::uint32_t max_retries_per_second = 24576;
  std::uint32_t max_retries_per_source_per_second = 1024;
  std::uint32_t max_retries_per_link_per_second = 2048;

  static QuicTransportConfig endpoint_default() {
    QuicTransportConfig c;
    c.keep_alive_interval = milliseconds(5'000);
    c.path_idle_timeout = milliseconds(15'000);
    c.path_keep_alive_interval = milliseconds(5'000);
    c.max_concurrent_multipath_paths = 8;
    c.max_nat_traversal_candidates = 32;
    c.client_accepts_server_address_change = true;
    return c;
  }
};

}  // namespace varrow::quic
