/*
 * Moves datagrams between two connection cores on a virtual clock that advances only in run_until.
 * Each step there jumps to the earliest arrival or connection timer, delivers what is due, runs
 * expired timers and then flushes both cores. flush turns a core's output into queued datagrams
 * with an arrival time, or drops them; deliver hands them to the other side. dial has to come
 * first, since it creates the client and stores the configuration from which deliver builds the
 * server.
 */
#include "varrow/quic/sim/sim.h"

#include <algorithm>

#include "support/log.h"
#include "varrow/quic/path_packet.h"

namespace varrow::quic::sim {

Sim::Sim(LinkConfig link, std::vector<UdpAddr> client_addrs, std::vector<UdpAddr> server_addrs)
    : link_(link), rng_(link.seed), client_addrs_(std::move(client_addrs)), server_addrs_(std::move(server_addrs)),
      buf_(64 * 1500) {}

void Sim::dial(const QuicTransportConfig& cc, const tls::ClientConfig& ctls, std::string_view server_name,
               const QuicTransportConfig& sc, const tls::ServerConfig& stls) {
  // Kept because the server core is built only when deliver sees the first acceptable Initial.
  server_config_ = sc;
  server_tls_ = stls;
  auto c = ConnectionCore::client(cc, ctls, server_name, NetworkPath{server_addrs_.front(), std::nullopt},
                                  reset_key_, now_);
  if (!c) {
    support::log::print_err("sim: client failed: {}\n", c.error());
    std::abort();
  }
  client_ = std::move(*c);
  flush(*client_, true);
}

UdpAddr Sim::source_for(bool from_client, const NetworkPath& path) const {
  const auto& mine = from_client ? client_addrs_ : server_addrs_;
  if (path.local) {
    for (auto& a : mine)
      if (a.ip == *path.local) return a;
  }
  // The first own address of the destination's family.
  for (auto& a : mine)
    if (a.is_v4_mapped() == path.remote.is_v4_mapped()) return a;
  return mine.front();
}

void Sim::set_paced(bool paced) {
  link_.paced = paced;
  client_longest_gap_ = 0;
  // Zero means no send yet, so the pause across the switch is not counted as a gap.
  client_last_send_ = 0;
}

void Sim::flush(ConnectionCore& c, bool from_client) {
  bool sent = false;
  while (auto t = c.write_into(buf_, 64, now_, link_.paced)) {
    sent = true;
    const UdpAddr from = source_for(from_client, t->path);
    // One write may hold several datagrams, with only the last shorter: 3000 bytes in segments of
    // 1452 give 1452, 1452 and 96.
    for (std::size_t off = 0; off < t->len; off += t->segment_size) {
      const std::size_t n = std::min(t->segment_size, t->len - off);
      const std::span<const std::uint8_t> bytes(buf_.data() + off, n);
      if (too_big(from, n) || too_big(t->path.remote, n)) {
        if (!wire::is_path_packet(bytes)) ++oversized_quic_;
        ++dropped_;
        continue;
      }
      // The loss draw comes last, so a cut or filtered datagram uses no random number; reordering
      // these tests changes what a seed replays.
      if (cut_.count(from) || cut_.count(t->path.remote) || (filter_ && filter_(from, t->path.remote, bytes)) ||
          std::uniform_real_distribution<double>(0, 1)(rng_) < link_.loss) {
        ++dropped_;
        continue;
      }
      const Nanos extra = link_.jitter ? std::uniform_int_distribution<Nanos>(0, link_.jitter)(rng_) : 0;
      Nanos leaves = now_;
      // At 50,000,000 bytes a second, 1250 bytes occupy the link for 25,000 ns, so a second
      // datagram sent at the same instant leaves that much later. Dropped datagrams take no link
      // time.
      if (link_.rate) {
        Nanos& free = link_free_[from_client];
        leaves = std::max(now_, free);
        free = leaves + static_cast<Nanos>(n * 1'000'000'000ull / link_.rate);
      }
      // The sequence number breaks ties, so datagrams due at the same time arrive in send order.
      queue_.push(InFlight{leaves + link_.delay + extra, ++seq_, from_client, from, t->path.remote,
                           std::vector<std::uint8_t>(buf_.begin() + off, buf_.begin() + off + n)});
    }
  }
  if (!link_.paced) c.charge_pacer(now_);
  if (!sent || !from_client) return;
  if (client_last_send_ != 0) client_longest_gap_ = std::max(client_longest_gap_, now_ - client_last_send_);
  client_last_send_ = now_;
}

bool Sim::too_big(const UdpAddr& addr, std::size_t n) const {
  auto it = limits_.find(addr);
  return it != limits_.end() && n > it->second;
}

void Sim::deliver(InFlight& p) {
  const auto& owners = p.to_server ? server_addrs_ : client_addrs_;
  if (std::find(owners.begin(), owners.end(), p.to) == owners.end()) {
    ++dropped_;
    return;
  }
  ++delivered_;
  // The path as the receiver sees it: the sender is remote, its own address local.
  NetworkPath from{p.from, p.to.ip};
  if (p.to_server) {
    if (!server_) {
      auto initial = detail::accept_initial(p.bytes);
      if (!initial) return;
      auto s = ConnectionCore::server(server_config_, *server_tls_, *initial, from,
                                      reset_key_, now_);
      if (!s) return;
      server_ = std::move(*s);
    }
    server_->receive(from, p.bytes, false, now_);
  } else if (client_) {
    client_->receive(from, p.bytes, false, now_);
  }
}

bool Sim::run_until(const std::function<bool()>& done, Nanos limit) {
  const Nanos end = now_ + limit;
  while (!done()) {
    Nanos next = end;
    if (!queue_.empty()) next = std::min(next, queue_.top().at);
    if (client_) next = std::min(next, client_->next_expiry());
    if (server_) next = std::min(next, server_->next_expiry());
    // An event due exactly at the end stays pending for the next call.
    if (next >= end) {
      now_ = end;
      return done();
    }
    // An expiry already past must not turn the clock back.
    now_ = std::max(now_, next);
    while (!queue_.empty() && queue_.top().at <= now_) {
      auto p = queue_.top();
      queue_.pop();
      deliver(p);
    }
    if (client_ && client_->next_expiry() <= now_) client_->on_expiry(now_);
    if (server_ && server_->next_expiry() <= now_) server_->on_expiry(now_);
    if (client_) flush(*client_, true);
    if (server_) flush(*server_, false);
  }
  return true;
}

}  // namespace varrow::quic::sim
