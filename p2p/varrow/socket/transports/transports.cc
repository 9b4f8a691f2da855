/*
 * Joins IP sockets and relay transports into one set that binds, receives, sends and reports
 * addresses as a unit. Binding fixes the members; everything later walks them as IPv4, then IPv6,
 * then relays, except that receive passes alternate which end goes first. Receiving runs through
 * poll_recv, which keeps a pass counter and a run of total failures between calls, so it belongs
 * to one task. Sending and network changes go through separate sender values made from the set,
 * which pick a member by path or tell every relay actor.
 */
#include "varrow/socket/transports/transports.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow::socket::transports {

namespace {
constexpr std::string_view kTarget = "varrow::socket::transports";

// Owns the token for as long as the wait on it runs.
boost::asio::awaitable<void> until_cancelled(support::async::CancellationToken stop, boost::asio::awaitable<void> op) {
  (void)co_await stop.run_until_cancelled(std::move(op));
}
}  // namespace

std::vector<TransportConfig> default_transport_configs() {
  // After the network come the scope id, the port, is_required and is_default, so IPv4 must bind
  // while IPv6 may be missing on a host without it.
  ip::Config v4{{IpAddr::v4({0, 0, 0, 0}), 0}, 0, 0, true, false};
  ip::Config v6{{IpAddr::v6(Ipv6Bytes{}), 0}, 0, 0, false, false};
  return {TransportConfig{v4, false}, TransportConfig{v6, false}};
}

support::Result<Transports> Transports::bind(const std::vector<TransportConfig>& configs,
                                             std::shared_ptr<SocketMetrics> metrics, std::vector<RelayMap> relay_maps,
                                             std::optional<RelaySetup> relay) {
  // True when the caller supplied its own default for that family. Presets are judged per family:
  // a user-defined IPv4 default removes the IPv4 preset and leaves the IPv6 one.
  auto user_default = [&](bool v4) {
    return std::any_of(configs.begin(), configs.end(), [&](const TransportConfig& c) {
      return c.is_user_defined && c.ip.is_v4() == v4 && c.ip.is_default;
    });
  };
  const bool v4_default = user_default(true), v6_default = user_default(false);
  std::vector<ip::Config> chosen;
  for (const auto& c : configs) {
    if (c.is_user_defined || !(c.ip.is_v4() ? v4_default : v6_default)) chosen.push_back(c.ip);
  }
  // The sockets come first, so a failed bind returns before any relay transport has been made.
  QIV_TRY(auto ips, ip::IpTransports::bind(chosen, std::move(metrics)));
  std::vector<std::unique_ptr<relay::RelayTransport>> relays;
  for (auto& map : relay_maps) {
    if (!relay) {
      std::fputs("Transports::bind: relay maps without a relay set-up\n", stderr);
      std::abort();
    }
    // A copy for each map, since the shared set-up is needed again by the next one. Each transport
    // also gets its own child token, so cancelling the set-up's token reaches them all.
    relay::Config config = relay->config;
    config.relay_map = std::move(map);
    relays.push_back(std::make_unique<relay::RelayTransport>(std::move(config), relay->cancel.child()));
  }
  return Transports(std::move(ips), std::move(relays));
}

SocketAddr placeholder_local_addr() {
  return SocketAddr::v6(Ipv6Bytes{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                        12345);
}

support::async::Watcher<std::vector<Addr>> Transports::local_addrs_watch() const {
  // Each transport's part as a list, joined in transport order and flattened.
  std::vector<support::async::Watcher<std::vector<Addr>>> parts;
  auto one_ip = [](const SocketAddr& a) { return std::vector<Addr>{Addr::from(a)}; };
  for (auto& t : ip_.v4) parts.push_back(t->local_addr_watch().map(one_ip));
  for (auto& t : ip_.v6) parts.push_back(t->local_addr_watch().map(one_ip));
  for (auto& r : relay_) {
    parts.push_back(r->local_addr_watch().map([](const relay::RelayLocalAddr& a) {
      std::vector<Addr> out;
      // A relay transport without a home relay adds an empty list, so it takes no slot in the
      // flattened result.
      if (a) out.push_back(Addr::relay(a->first, a->second));
      return out;
    }));
  }
  return support::async::join(parts).map([](const std::vector<std::vector<Addr>>& lists) {
    std::vector<Addr> out;
    for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
  });
}

support::async::Watcher<std::vector<RelayStatus>> Transports::home_relay_watch() const {
  std::vector<support::async::Watcher<std::optional<RelayStatus>>> parts;
  for (auto& r : relay_) parts.push_back(r->home_relay_watch());
  // Transports without a home relay are dropped, so a position in the result is not an index into
  // the relay transports.
  return support::async::join(parts).map([](const std::vector<std::optional<RelayStatus>>& all) {
    std::vector<RelayStatus> out;
    for (const auto& s : all)
      if (s) out.push_back(*s);
    return out;
  });
}

std::vector<SocketAddr> Transports::ip_bind_addrs() const {
  std::vector<SocketAddr> out;
  for (auto& t : ip_.v4) out.push_back(t->config().bind_addr());
  for (auto& t : ip_.v6) out.push_back(t->config().bind_addr());
  return out;
}

NetworkChangeSender Transports::create_network_change_sender() {
  std::vector<ip::IpNetworkChangeSender> senders;
  for (auto& t : ip_.v4) senders.emplace_back(*t);
  for (auto& t : ip_.v6) senders.emplace_back(*t);
  std::vector<relay::RelayNetworkChangeSender> relays;
  for (auto& r : relay_) relays.push_back(r->create_network_change_sender());
  return NetworkChangeSender(std::move(senders), std::move(relays));
}

TransportsSender Transports::create_sender() const {
  std::vector<relay::RelaySender> relays;
  for (auto& r : relay_) relays.push_back(r->create_sender());
  return TransportsSender(ip_.create_sender(), std::move(relays));
}

boost::asio::awaitable<void> Transports::relay_actors_ended() {
  // Waiting one after another still ends only with the last actor, whatever order they end in. The
  // coroutine holds just `this`, so the set must stay alive and in place until it completes.
  for (auto& r : relay_) co_await r->actor_ended();
}

void Transports::spawn_relay_recv_waits(std::shared_ptr<Transports> self, boost::asio::any_io_executor ex,
                                        support::async::CancellationToken stop, std::function<void()> on_ready) {
  // One detached loop per relay transport, each with its own copy of on_ready; the callback must
  // therefore expect calls from several loops.
  for (auto& r : self->relay_) {
    // Everything the loop needs is passed as a parameter, which the coroutine frame keeps.
    // Captures would live in the lambda object, which is gone at the end of this iteration while
    // the coroutine still runs.
    auto loop = [](std::shared_ptr<Transports> owner, relay::RelayTransport* t, std::function<void()> ready,
                   support::async::CancellationToken stop) -> boost::asio::awaitable<void> {
      (void)owner;  // kept in the frame for the loop's life
      while (!stop.is_cancelled()) {
        co_await t->recv_ready();
        // The token may have been cancelled during the wait, and on_ready must not be called after
        // that.
        if (stop.is_cancelled()) co_return;
        ready();
        // What was ready but not taken (the receiver has stopped taking)
        // would wake this loop at once again: give it a moment.
        if (t->has_pending()) {
          boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
          co_await pause.async_wait(boost::asio::use_awaitable);
        }
      }
    };
    // The token ends the loop's wait when cancelled; the loop holds the set
    // (and so the transport) until it has returned.
    boost::asio::co_spawn(ex, until_cancelled(stop, loop(self, r.get(), on_ready, stop)), boost::asio::detached);
  }
}

support::Status NetworkChangeSender::rebind() {
  std::optional<support::Error> last;
  for (auto& s : ip_) {
    if (auto st = s.rebind(); !st) {
      QIV_WARN(kTarget, "failed to rebind {}", st.error());
      last = st.error();
    }
  }
  // Runs even when a socket failed to rebind, because the error is returned only afterwards.
  for (auto& r : relay_) r.send_relay_actor(relay::Rebind{});
  if (last) return std::unexpected(*last);
  return {};
}

void NetworkChangeSender::on_network_change(const relay::NetworkChange& report) {
  for (auto& r : relay_) r.send_relay_actor(report);
}

void NetworkChangeSender::check_relay_connections() {
  // The IP sockets are left as they are here; only rebind touches them.
  for (auto& r : relay_) r.send_relay_actor(relay::MajorLinkChange{});
}

support::Result<std::optional<std::size_t>> Transports::poll_recv(std::span<std::span<std::uint8_t>> bufs,
                                                                  std::span<RecvMeta> metas) {
  if (bufs.size() != metas.size()) {
    std::fputs("non matching bufs & metas\n", stderr);
    std::abort();
  }
  if (bufs.size() > recv_infos_.size()) {
    std::fputs("too many buffers\n", stderr);
    std::abort();
  }
  // The pass counter picks which end of the list goes first, so both ends
  // get served first in turn: odd passes IPv4, IPv6, relays; even ones (the
  // first included) the relays from last to first, then IPv4 and IPv6.
  const bool odd = (poll_recv_counter_++ & 1) != 0;
  // Cut to the buffers' length so that bufs, metas and infos share one index. Entries beyond the
  // returned count do not belong to this pass.
  auto infos = std::span(recv_infos_).first(bufs.size());
  std::size_t failures = 0, polled = 0;
  bool some_ready = false;
  std::optional<std::size_t> received;
  // Polls one transport and returns true only when it delivered datagrams, which ends the pass. An
  // error is counted, pending leaves no trace, and ready without data sets some_ready; in all
  // three cases the next transport gets its turn.
  auto poll_one = [&](auto& t) {
    ++polled;
    auto r = t.poll_recv(bufs, metas, infos);
    if (!r) {
      QIV_DEBUG(kTarget, "recv error: {} transport={}", r.error(), t.display());
      ++failures;
      return false;
    }
    if (!*r) return false;  // pending
    if (**r > 0) {
      received = **r;
      return true;
    }
    some_ready = true;
    return false;
  };
  auto poll_ip = [&] {
    for (auto& t : ip_.v4)
      if (poll_one(*t)) return true;
    for (auto& t : ip_.v6)
      if (poll_one(*t)) return true;
    return false;
  };
  auto poll_relays = [&](bool forward) {
    for (std::size_t i = 0; i < relay_.size(); ++i)
      if (poll_one(*relay_[forward ? i : relay_.size() - 1 - i])) return true;
    return false;
  };
  // The short circuit stops at the first transport with data, so one pass never mixes datagrams of
  // two transports and the rest wait for a later pass.
  const bool done = odd ? (poll_ip() || poll_relays(true)) : (poll_relays(false) || poll_ip());
  if (done) {
    consecutive_total_recv_failures_ = 0;
    return received;
  }
  // An empty set also lands here, as 0 failures equal 0 polled.
  if (failures == polled) {
    // The first failing pass logs 7 remaining and the eighth logs 0 and returns the error. The min
    // keeps the unsigned subtraction from wrapping if polling goes on after that.
    ++consecutive_total_recv_failures_;
    QIV_DEBUG(kTarget, "All transports failed to receive ({} remaining)",
              8 - std::min<std::size_t>(8, consecutive_total_recv_failures_));
    if (consecutive_total_recv_failures_ > 7) {
      QIV_WARN(kTarget, "All transports failed to receive. QUIC endpoint will be shutdown.");
      return support::fail(support::Error(std::error_code(ENETDOWN, std::system_category()),
                                          "All transports failed to receive"));
    }
    // Reported as ready without data rather than pending, though nothing was received.
    return std::optional<std::size_t>(0);
  }
  // At least one transport did not fail, which breaks the run: seven failed passes followed by a
  // pending one start again from zero.
  consecutive_total_recv_failures_ = 0;
  if (some_ready) return std::optional<std::size_t>(0);
  return std::optional<std::size_t>{};
}

support::Result<SocketAddr> Transports::local_addr() const {
  std::optional<SocketAddr> first_v4;
  // The list is ordered IPv4, IPv6, relays, so a relay entry is reached only when there is no IPv6
  // address. It then wins over a remembered IPv4 one: gaining a home relay turns an IPv4-only
  // set's answer into the placeholder.
  for (const auto& a : local_addrs_watch().get()) {
    if (!a.is_ip()) return placeholder_local_addr();  // a relay's stands as IPv6
    if (a.ip().is_v6()) return a.ip();
    if (!first_v4) first_v4 = a.ip();
  }
  if (first_v4) {
    Ipv6Bytes b{};
    b[10] = b[11] = 0xff;
    auto o = first_v4->ip().v4_octets();
    std::copy(o.begin(), o.end(), b.begin() + 12);
    return SocketAddr::v6(b, first_v4->port());
  }
  // Reached with no IP address and no home relay yet; a relay transport alone is enough for an
  // address.
  if (!relay_.empty()) return placeholder_local_addr();
  return support::fail(support::io_error(support::IoKind::Other, "no valid address available"));
}

support::Result<bool> TransportsSender::poll_send(const FourTuple& path, const Transmit& t, RelayTraffic what) {
  if (path.is_ip()) {
    const auto& p = path.ip_path();
    auto& senders = p.remote.is_v6() ? ip_.v6 : ip_.v4;
    // The first socket that accepts the pair is used, so list order decides between overlapping
    // networks.
    for (auto& s : senders) {
      if (s.is_valid_send_addr(p.local, p.remote)) return s.poll_send(p.remote, p.local, t);
    }
    // No socket matched, so the family's default is tried. The family follows the source address
    // when there is one, otherwise the destination.
    const bool v6 = p.local ? p.local->is_v6() : p.remote.is_v6();
    const auto& index = v6 ? ip_.default_v6_index : ip_.default_v4_index;
    auto& family = v6 ? ip_.v6 : ip_.v4;
    if (index && *index < family.size() && family[*index].config().is_default) {
      return family[*index].poll_send(p.remote, p.local, t);
    }
  } else if (path.is_relay()) {
    const auto& p = path.relay_path();
    // An error returns from here. Any outcome other than Sent or Pending falls through to the drop
    // below.
    QIV_TRY(auto sent, relay::send_on_relay_path(relay_, p.url, p.endpoint_id, t, what));
    if (sent == relay::RelayPathSend::Sent) return true;
    if (sent == relay::RelayPathSend::Pending) return false;
  }
  QIV_TRACE(kTarget, "no valid transport available network_path={}", path.to_string());
  // Dropping counts as sent because false means pending, and a caller would then wait for room on
  // a path that nothing serves.
  return true;
}

std::size_t TransportsSender::max_transmit_segments() const {
  // Zero marks that no socket has been seen. The result is the smallest limit over all IP sockets,
  // so a batch of that size suits whichever is chosen: limits 64 and 1 give 1. Relays are not
  // asked, and a set without IP sockets gives 1.
  std::size_t m = 0;
  for (auto* list : {&ip_.v4, &ip_.v6}) {
    for (auto& s : *list) m = m == 0 ? s.max_transmit_segments() : std::min(m, s.max_transmit_segments());
  }
  return m == 0 ? 1 : m;
}

}  // namespace varrow::socket::transports
