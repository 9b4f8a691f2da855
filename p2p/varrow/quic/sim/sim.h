// A deterministic two-node network on virtual time for testing connection
// cores: a client and a server, each with one or more addresses, joined by
// a link with one-way delay, random loss, reordering (random extra delay)
// and a seed. Addresses can be cut to simulate a path that dies, or limited
// to a UDP payload size (larger datagrams to or from them vanish, as behind
// a link with a smaller MTU and no fragmentation). Everything
// runs on the caller's thread; the same seed gives the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "varrow/quic/connection_core.h"

namespace varrow::quic::sim {

using Nanos = detail::Nanos;
inline constexpr Nanos kMs = 1'000'000;

struct LinkConfig {
  Nanos delay = 0;
  double loss = 0.0;
  Nanos jitter = 0;  // extra random delay in [0, jitter]: reorders packets
  std::uint64_t seed = 1;
  // False: the link is a reliable byte stream (a relay's), where a sender
  // writes what its window allows in one burst and pays its pacer after.
  bool paced = true;
  // Bytes a second each way, 0 for no limit; what exceeds it waits in a
  // queue with no bound, as on a relay's byte stream.
  std::uint64_t rate = 0;
};

class Sim {
 public:
  Sim(LinkConfig link, std::vector<UdpAddr> client_addrs, std::vector<UdpAddr> server_addrs);

  // The client dials the server's first address.
  void dial(const QuicTransportConfig& cc, const tls::ClientConfig& ctls, std::string_view server_name,
            const QuicTransportConfig& sc, const tls::ServerConfig& stls);

  ConnectionCore* client() { return client_.get(); }
  ConnectionCore* server() { return server_.get(); }
  Nanos now() const { return now_; }

  // Runs until `done` holds or virtual time passes `limit`; true if done.
  bool run_until(const std::function<bool()>& done, Nanos limit);
  // Drops everything sent from or to `addr` from now on.
  void cut(const UdpAddr& addr) { cut_.insert(addr); }
  // Drops datagrams larger than `max` sent from or to `addr` from now on.
  void limit(const UdpAddr& addr, std::size_t max) { limits_[addr] = max; }
  void unlimit(const UdpAddr& addr) { limits_.erase(addr); }
  // Drops every datagram for which `drop` holds (from, to, bytes).
  using Filter = std::function<bool(const UdpAddr&, const UdpAddr&, std::span<const std::uint8_t>)>;
  void set_filter(Filter drop) { filter_ = std::move(drop); }
  // QUIC datagrams (not the path layer's) a size limit dropped: a sender
  // that keeps to what each path proved makes none.
  std::uint64_t oversized_quic() const { return oversized_quic_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t dropped() const { return dropped_; }
  // Changes the link's kind mid-run (a connection moving between a relay
  // and a direct path) and starts the figure below afresh.
  void set_paced(bool paced);
  // Since the start or the last set_paced: the longest time between two of
  // the client's sends.
  Nanos client_longest_gap() const { return client_longest_gap_; }

 private:
  struct InFlight {
    Nanos at;
    std::uint64_t seq;
    bool to_server;
    UdpAddr from, to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  void flush(ConnectionCore& c, bool from_client);
  void deliver(InFlight& p);
  UdpAddr source_for(bool from_client, const NetworkPath& path) const;
  bool too_big(const UdpAddr& addr, std::size_t n) const;

  LinkConfig link_;
  std::mt19937_64 rng_;
  std::vector<UdpAddr> client_addrs_, server_addrs_;
  std::unique_ptr<ConnectionCore> client_, server_;
  QuicTransportConfig server_config_;
  std::optional<tls::ServerConfig> server_tls_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
  std::set<UdpAddr> cut_;
  std::map<UdpAddr, std::size_t> limits_;
  Filter filter_;
  std::uint64_t oversized_quic_ = 0;
  Nanos now_ = 1'000'000'000;
  std::uint64_t seq_ = 0, delivered_ = 0, dropped_ = 0;
  Nanos client_last_send_ = 0, client_longest_gap_ = 0;
  Nanos link_free_[2] = {};  // when each direction's queue empties
  tls::Blake3HmacKey reset_key_ = tls::Blake3HmacKey::from_bytes({});
  std::vector<std::uint8_t> buf_;
};

}  // namespace varrow::quic::sim
