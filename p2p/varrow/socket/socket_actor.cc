/*
 * Runs the endpoint's socket actor: one coroutine that reacts to messages, network reports,
 * timers, port mapping and interface changes. Most triggers end in re_stun, which either
 * recomputes the direct addresses from local sources or has the updater request a network report.
 * That report runs as a separate task, stores its result in the socket's net_report, and returns
 * to the loop through the watcher. A lock allows one report at a time, and a reason that arrives
 * meanwhile waits for the done signal. Link changes also rebind the transports when major, and are
 * passed to QUIC and the remote map once a default route exists or the wait runs out.
 */
#include "varrow/socket/socket_actor.h"

#include <sodium.h>

#include <array>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/async/pump.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/socket/mapped_addr.h"

namespace varrow::socket {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::socket::actor";
constexpr auto kDefaultRouteFirstWait = std::chrono::milliseconds(100);
// Compared only when a retry deadline falls due, so the real wait can run past this value.
constexpr auto kDefaultRouteGiveUp = std::chrono::seconds(5);

}  // namespace

// Tells whether a path may survive a network change. Relay paths always may and custom paths never
// do. An IP path depends on whether its local address still exists in this hint.
bool Hint::is_path_recoverable(const SocketAddr& remote, const std::optional<IpAddr>& local) const {
  switch (MultipathMappedAddr::from(remote).kind()) {
    case MultipathMappedAddr::Kind::Relay:
      return true;
    case MultipathMappedAddr::Kind::Mixed:
      QIV_ERROR(kTarget, "A mixed address can not be used for network changes");
      return false;
    case MultipathMappedAddr::Kind::Ip:
      // A path whose local address is unknown gets the benefit of the doubt, since nothing shows
      // that its address has gone.
      return !local || local_addrs.contains(*local);
    case MultipathMappedAddr::Kind::Custom:
      return false;
  }
  return false;
}

std::string Hint::debug() const {
  std::vector<std::string> items;
  for (const auto& a : local_addrs) items.push_back(a.to_string());
  return fmt::format("Hint {{ local_addrs: [{}] }}", fmt::join(items, ", "));
}

void DirectAddrUpdateState::run(UpdateReason why, bool have_v4, bool have_v6) {
  auto guard = lock_->try_lock();
  if (!guard) {
    // There is one slot, not a queue. If two reasons arrive during a report, only the later one is
    // run afterwards, by try_run.
    want_update = why;
    return;
  }
  start(std::move(*guard), why, have_v4, have_v6);
}

// Owns the lock guard from here on. The early returns destroy it and so free the lock at once,
// while a real report carries it into its task.
void DirectAddrUpdateState::start(support::async::Mutex::Guard guard, UpdateReason why, bool have_v4, bool have_v6) {
  QIV_DEBUG(kTarget, "starting direct addr update ({})", debug(why));
  if (shutdown_.is_cancelled()) {
    QIV_DEBUG(kTarget, "skipping net_report, socket is shutting down");
    port_mapper_.deactivate();
    return;
  }
  // re_stun makes the same test, but a postponed update arrives through try_run, by which time the
  // relays may have been removed.
  if (sock_->relay_map.empty()) {
    QIV_DEBUG(kTarget, "skipping net_report, empty RelayMap");
    // Setting an empty report still wakes the loop's report branch, which then recomputes the
    // direct addresses from local sources and rearms the timer.
    sock_->net_report.set(NetReportUpdate{std::nullopt, why});
    return;
  }
  if (!client_) {
    // Relays were inserted, but this socket was bound without a report
    // client: the update goes on from local sources, as with an empty map.
    QIV_DEBUG(kTarget, "skipping net_report, no report client");
    sock_->net_report.set(NetReportUpdate{std::nullopt, why});
    return;
  }
  sock_->metrics.net_report->portmap_attempts.inc();
  // The report does not wait for a mapping. A change of the external address reaches the loop
  // through its own watcher and triggers another update.
  port_mapper_.procure_mapping();
  QIV_TRACE(kTarget, "requesting net_report report");
  // Everything is passed as a parameter and nothing is captured. Parameters live in the coroutine
  // frame, whereas the lambda object is destroyed when start returns, with the task still running.
  auto task = [](std::shared_ptr<Socket> sock, std::shared_ptr<net_report::Client> client,
                 support::async::Mutex::Guard guard, support::async::Sender<Unit> done,
                 support::async::CancellationToken shutdown, UpdateReason why, bool have_v4,
                 bool have_v6) -> asio::awaitable<void> {
    support::async::CancellationToken report_token;
    auto bounded = support::async::timeout(
        kNetReportTimeout, client->get_report({have_v4, have_v6}, is_major(why), report_token));
    // Two limits apply: the timeout ends a slow report, and the shutdown token ends it early. In
    // both cases net_report is not set, so the last recorded report stays in place.
    auto r = co_await shutdown.run_until_cancelled(std::move(bounded));
    if (r) {
      sock->net_report.set(NetReportUpdate{std::move(*r), why});
    } else if (r.error().is(support::CommonError::TimedOut)) {
      QIV_WARN(kTarget, "net_report report timed out");
    } else {
      QIV_TRACE(kTarget, "net_report cancelled");
    }
    // Success, timeout and cancellation all reach this point, so the done signal is sent after a
    // failed report too and a waiting reason gets its turn.
    QIV_DEBUG(kTarget, "direct addr update done ({})", debug(why));
    (void)co_await done.send(Unit{});
    (void)guard;  // released as the task ends: the next report may start
  };
  // The task is detached, so nobody joins it. It holds its own shared pointers to the socket and
  // client, and stops through a child of the shutdown token.
  asio::co_spawn(sock_->strand(),
                 task(sock_, client_, std::move(guard), done_, shutdown_.child(), why, have_v4, have_v6),
                 asio::detached);
}

// Called by the loop on each done signal. The IPv4 and IPv6 flags are those of the present moment,
// not of when the waiting reason was recorded.
void DirectAddrUpdateState::try_run(bool have_v4, bool have_v6) {
  auto guard = lock_->try_lock();
  if (!guard) return;  // the running update signals again when it ends
  if (!want_update) return;
  auto why = *want_update;
  // Cleared before the new run starts, so that a reason recorded during that run is not wiped out.
  want_update.reset();
  start(std::move(*guard), why, have_v4, have_v6);
}

// Gives a period from 20 s to 26 s, both ends included, which keeps endpoints from falling into
// step with each other.
std::chrono::nanoseconds draw_re_stun_period() {
  // Uniform over [0, 6 s] in nanoseconds, by rejection of the biased tail.
  constexpr std::uint64_t kSpan = 6'000'000'001ull;
  // The largest multiple of kSpan that fits the limit. In small numbers, an 8-bit draw with a span
  // of 10 has the limit 255 - 255 % 10 = 250, and draws of 250 to 255 are repeated. Otherwise the
  // remainders 0 to 5 would come up slightly more often.
  constexpr std::uint64_t kLimit = UINT64_MAX - UINT64_MAX % kSpan;
  std::uint64_t r;
  do {
    randombytes_buf(&r, sizeof r);
  } while (r >= kLimit);
  return std::chrono::seconds(20) + std::chrono::nanoseconds(r % kSpan);
}

// Members are initialised in declaration order, whatever the order written here. network_monitor_
// must therefore be declared before the two members that query it, and sock_ before updater_,
// which copies it after p.sock has been moved from.
Actor::Actor(ActorParts p)
    : quic_endpoint_(std::move(p.quic_endpoint)),
      sock_(std::move(p.sock)),
      remote_map_(std::move(p.remote_map)),
      network_monitor_(std::move(p.network_monitor)),
      interface_watch_(network_monitor_->interface_state()),
      current_state_(network_monitor_->current()),
      network_change_sender_(std::move(p.network_change_sender)),
      updater_(sock_, std::move(p.update_done_sender), std::move(p.updater_shutdown), std::move(p.net_report),
               std::move(p.port_mapper)),
      update_done_(std::move(p.update_done)),
      quic_network_change_(std::move(p.quic_network_change)) {}

// Collects every source of addresses, lets compute_direct_addrs merge them, and publishes only if
// the stored set changed. Without a report, the port mapping, local sockets and configured
// addresses still contribute.
void Actor::update_direct_addresses(const std::optional<net_report::Report>& report) {
  sock_->metrics.socket->update_direct_addrs.inc();
  DirectAddrSources sources;
  if (auto mapped = updater_.port_mapper().external_address()) {
    sources.portmapped = SocketAddr(*IpAddr::parse(mapped->address().to_string()), mapped->port());
  }
  if (report) sources.take_report(*report);
  sources.ip_local_addrs = sock_->ip_local_addrs();
  sources.ip_bind_addrs = sock_->ip_bind_addrs;
  sources.configured = sock_->configured_addrs();
  auto addrs = compute_direct_addrs(sources, network_monitor_->current());
  // The texts are made before the update because the addresses are moved into it.
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.debug());
  if (sock_->direct_addrs.update(std::move(addrs))) {
    QIV_DEBUG("varrow::_events::direct_addrs", "addrs=[{}]", fmt::join(texts, ", "));
    sock_->publish_my_addr();
  }
}

void Actor::handle_net_report_report(std::optional<net_report::Report> report) {
  if (report) {
    // The flag is shared with the relay transport. When there is no report, it and the relay
    // choice keep their last values.
    sock_->ipv6_reported->store(report->udp_v6);
    // A report that names no relay keeps the current one, so a single inconclusive report does not
    // drop the home relay.
    if (!report->preferred_relay) report->preferred_relay = sock_->my_relay();
    network_change_sender_.on_network_change(transports::relay::NetworkChange{report->preferred_relay});
  }
  update_direct_addresses(report);
}

void Actor::re_stun(UpdateReason why) {
  const auto state = network_monitor_->current();
  // With no relays there is nothing to probe, so the addresses are refreshed on the spot. The
  // timer is rearmed here because no report will arrive to do it.
  if (sock_->relay_map.empty()) {
    update_direct_addresses();
    new_re_stun_timer(true);
    return;
  }
  // Starts at once when no report runs, else waits as the pending reason
  // (a later one replaces it) for the running update's done signal.
  updater_.run(why, state.have_v4, state.have_v6);
}

// Draws a fresh period and keeps it, since the periodic branch reuses it to set its next deadline.
// Without the initial delay the deadline is already due and fires on the next turn.
void Actor::new_re_stun_timer(bool initial_delay) {
  re_stun_period_ = draw_re_stun_period();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(re_stun_period_).count();
  if (initial_delay) {
    QIV_DEBUG(kTarget, "scheduling periodic_stun to run in {}s", secs);
    re_stun_at_ = std::chrono::steady_clock::now() + re_stun_period_;
  } else {
    QIV_DEBUG(kTarget, "scheduling periodic_stun to run immediately and in {}s", secs);
    re_stun_at_ = std::chrono::steady_clock::now();
  }
}

void Actor::handle_network_change(bool is_major) {
  QIV_DEBUG(kTarget, "link change detected is_major={}", is_major);
  if (!is_major) {
    re_stun(UpdateReason::LinkChangeMinor);
  } else {
    // A failed rebind is only logged; the relay check, resolver reset and new report still go
    // ahead.
    if (auto st = network_change_sender_.rebind(); !st) {
      QIV_WARN(kTarget, "failed to rebind transports: {}", st.error());
    }
    network_change_sender_.check_relay_connections();
    // The system's name servers may have changed with the network.
    if (sock_->dns_resolver) sock_->dns_resolver->reset();
    re_stun(UpdateReason::LinkChangeMajor);
  }
  const auto state = network_monitor_->current();
  // Without a default route QUIC is not told yet, because its paths could not be re-established
  // over a network that is still coming up.
  if (state.has_default_route()) {
    pending_network_change_.reset();
    notify_quic_network_change(is_major);
  } else if (pending_network_change_) {
    // Major is sticky: a minor change after a major one does not downgrade the waiting notice. The
    // deadline and start time also stay, so frequent changes cannot postpone it for ever.
    pending_network_change_->is_major = pending_network_change_->is_major || is_major;
  } else {
    const auto now = std::chrono::steady_clock::now();
    pending_network_change_ = PendingNetworkChange{now + kDefaultRouteFirstWait, kDefaultRouteFirstWait, now, is_major};
  }
}

void Actor::on_pending_network_change_deadline() {
  if (!pending_network_change_) return;
  const auto state = network_monitor_->current();
  const auto now = std::chrono::steady_clock::now();
  auto& p = *pending_network_change_;
  // The notice goes out even when no route ever appeared, so that QUIC and the remote map are not
  // left uninformed.
  if (state.has_default_route() || now - p.started >= kDefaultRouteGiveUp) {
    // Copied first, because p refers into the optional that the next line empties.
    const bool is_major = p.is_major;
    pending_network_change_.reset();
    notify_quic_network_change(is_major);
    return;
  }
  QIV_TRACE(kTarget, "no default route yet, retrying interval={}ms elapsed={}ms", p.interval.count(),
            std::chrono::duration_cast<std::chrono::milliseconds>(now - p.started).count());
  // The wait doubles each time. Starting at 100 ms, the checks fall at about 100, 300, 700, 1500,
  // 3100 and 6300 ms, and the last one is the first to exceed the 5 s limit.
  p.interval *= 2;
  p.deadline = now + p.interval;
}

void Actor::notify_quic_network_change(bool is_major) {
  const auto state = network_monitor_->current();
  Hint hint;
  hint.local_addrs.insert(state.local_addrs_regular.begin(), state.local_addrs_regular.end());
  // Loopback addresses are included so that is_path_recoverable also accepts paths bound to them.
  hint.local_addrs.insert(state.local_addrs_loopback.begin(), state.local_addrs_loopback.end());
  QIV_DEBUG(kTarget, "network change is_major={} hint={}", is_major, hint.debug());
  if (quic_network_change_) quic_network_change_(hint);
  // The remote state actors ping their paths and, after a major change,
  // holepunch again, which replaces the paths that no longer work.
  remote_map_->on_network_change(is_major);
}

asio::awaitable<void> Actor::handle_message(ActorMessage msg) {
  struct Visitor {
    Actor& a;
    // Only asks the monitor to look again. A change that it finds comes back through the interface
    // branch of the loop.
    asio::awaitable<void> operator()(ActorMessage::NetworkChange&) {
      a.network_monitor_->check_now();
      co_return;
    }
    asio::awaitable<void> operator()(ActorMessage::RelayMapChange&) {
      a.re_stun(UpdateReason::RelayMapChange);
      co_return;
    }
    asio::awaitable<void> operator()(ActorMessage::ResolveRemote& m) {
      co_await a.remote_map_->resolve_remote(m.addr, std::move(m.reply));
    }
    asio::awaitable<void> operator()(ActorMessage::AddConnection& m) {
      co_await a.remote_map_->add_connection(m.remote, std::move(m.connection), std::move(m.reply));
    }
  };
  // The visitor and msg both live in this frame until the await below ends, which the handlers
  // need because they hold references to them.
  Visitor visitor{*this};
  co_await std::visit(visitor, msg.v);
}

// Takes ownership of the actor, so it lives exactly as long as this coroutine. The inbox and
// watchers are moved into the pumps, so an actor can be run only once.
asio::awaitable<void> Actor::run(std::unique_ptr<Actor> actor, support::async::Receiver<ActorMessage> inbox,
                                 support::async::Watcher<std::vector<transports::Addr>> local_addrs,
                                 support::async::CancellationToken cancel) {
  auto& a = *actor;
  auto& m = *a.sock_->metrics.socket;
  // Refreshed because the network may have changed since construction, and the next interface
  // change is judged against this state.
  a.current_state_ = a.network_monitor_->current();
  auto portmap = a.updater_.port_mapper().watch_external_address();
  auto net_report = a.sock_->net_report.watch();
  a.sock_->publish_my_addr();

  // The loop's sources are each awaited by a pump of its own that lives as
  // long as the loop: starting every source afresh on every turn and
  // cancelling all but one (a select of ten) cost each message hundreds of
  // microseconds, twice on every dial.
  const auto ex = a.sock_->strand();
  auto wake = support::async::Wake::make(ex);
  support::async::Pumps pumps(ex, wake);
  // Held by shared pointer so that the receiver keeps one address while a recv() is in progress,
  // wherever the callable is moved.
  auto rx = std::make_shared<support::async::Receiver<ActorMessage>>(std::move(inbox));
  auto s_cancel = pumps.start<bool>(support::async::once_cancelled(cancel));
  auto s_inbox = pumps.start<support::Result<ActorMessage>>([rx] { return rx->recv(); });
  auto s_local = pumps.start<support::Result<std::vector<transports::Addr>>>(
      [w = std::make_shared<decltype(local_addrs)>(std::move(local_addrs))] { return w->changed(); });
  auto s_report = pumps.start<support::Result<NetReportUpdate>>(
      [w = std::make_shared<decltype(net_report)>(std::move(net_report))] { return w->changed(); });
  auto s_done = pumps.start<support::Result<Unit>>(
      [r = std::make_shared<support::async::Receiver<Unit>>(std::move(a.update_done_))] { return r->recv(); });
  auto s_portmap = pumps.start<support::Result<std::optional<portmapper::ExternalAddr>>>(
      [w = std::make_shared<decltype(portmap)>(std::move(portmap))] { return w->changed(); });
  auto s_interfaces = pumps.start<support::Result<netmon::InterfaceState>>(
      [w = std::make_shared<decltype(a.interface_watch_)>(std::move(a.interface_watch_))] { return w->changed(); });
  // The map's join keeps the task set it waits on alive by itself.
  auto s_joined = pumps.start<support::Result<ActorExit>>([map = a.remote_map_.get()] { return map->join_next(); });

  // Used only to vary the starting branch, so a small, fast generator is enough.
  std::minstd_rand fair(std::random_device{}());
  // Must equal the number of case labels below. A case numbered 10 would never be reached.
  constexpr int kBranches = 10;

  while (!cancel.is_cancelled()) {
    std::optional<std::chrono::steady_clock::time_point> pending_at;
    if (a.pending_network_change_) pending_at = a.pending_network_change_->deadline;
    // Read once per turn, so the readiness test and the timer branches judge deadlines by the same
    // instant.
    const auto now = std::chrono::steady_clock::now();
    const bool b2 = a.re_stun_at_ && *a.re_stun_at_ <= now;
    const bool b9 = pending_at && *pending_at <= now;
    if (!b2 && !b9 && !pumps.any_ready()) {
      auto at = a.re_stun_at_;
      // Sleeps until the earlier deadline. With the periodic update 23 s away and a route check
      // 100 ms away, it wakes after 100 ms. With neither set, only a pump can wake it.
      if (pending_at && (!at || *pending_at < *at)) at = pending_at;
      co_await wake->sleep_until(at.value_or(std::chrono::steady_clock::time_point::max()));
      continue;
    }
    m.actor_tick_main.inc();

    // Every branch that is ready is served, starting at a random one.
    const int start = static_cast<int>(fair() % kBranches);
    bool leave = false;
    // The order wraps around: a start of 7 visits 7, 8, 9, 0 and on to 6. Each branch takes at
    // most one item per turn, so a busy inbox cannot starve the others.
    for (int k = 0; k < kBranches && !leave; ++k) {
      switch ((start + k) % kBranches) {
        case 0:
          if (s_cancel.take() && cancel.is_cancelled()) {
            QIV_DEBUG(kTarget, "tick: shutting down");
            // Ends both loops. Branches not yet visited this turn are left unserved.
            leave = true;
          }
          break;
        case 1: {
          auto b1 = s_inbox.take();
          if (!b1) break;
          if (!*b1) {
            QIV_TRACE(kTarget, "tick: socket receiver closed");
            m.actor_tick_other.inc();
            // A closed inbox does not end the actor, only cancellation does. The source is stopped
            // so that it does not keep reporting itself ready.
            s_inbox.stop();
            break;
          }
          QIV_TRACE(kTarget, "tick: msg msg={}", (*b1)->debug());
          m.actor_tick_msg.inc();
          // Awaited in place, so no other branch is served until the message is handled.
          co_await a.handle_message(std::move(**b1));
          break;
        }
        case 2:
          if (!a.re_stun_at_ || *a.re_stun_at_ > now) break;
          QIV_TRACE(kTarget, "tick: re_stun {}ns", a.re_stun_at_->time_since_epoch().count());
          m.actor_tick_re_stun.inc();
          // Set before re_stun, which with an empty relay map draws a new deadline that must win.
          // With relays, this one ensures another attempt if the report fails and never rearms the
          // timer.
          a.re_stun_at_ = std::chrono::steady_clock::now() + a.re_stun_period_;
          a.re_stun(UpdateReason::Periodic);
          break;
        case 3: {
          // A change to an empty address list is ignored and publishes nothing.
          auto b3 = s_local.take();
          if (!b3) break;
          if (!*b3) {
            QIV_WARN(kTarget, "local addr watcher stopped");
            s_local.stop();
          } else if (!(*b3)->empty()) {
            std::vector<std::string> texts;
            for (const auto& x : **b3) texts.push_back(x.debug());
            QIV_TRACE(kTarget, "local addrs addrs=[{}]", fmt::join(texts, ", "));
            a.sock_->publish_my_addr();
          }
          break;
        }
        case 4: {
          auto b4 = s_report.take();
          if (!b4) break;
          if (!*b4) {
            QIV_WARN(kTarget, "net report watcher stopped");
            s_report.stop();
            break;
          }
          a.handle_net_report_report(std::move((*b4)->report));
          // Counts the next periodic update from this report, whatever triggered it, and replaces
          // the deadline set by the periodic branch.
          a.new_re_stun_timer(true);
          break;
        }
        case 5: {
          auto b5 = s_done.take();
          if (!b5) break;
          if (!*b5) {
            QIV_WARN(kTarget, "direct addr watcher died");
            s_done.stop();
            break;
          }
          const auto st = a.network_monitor_->current();
          a.updater_.try_run(st.have_v4, st.have_v6);
          break;
        }
        case 6: {
          auto b6 = s_portmap.take();
          if (!b6) break;
          if (!*b6) {
            QIV_TRACE(kTarget, "tick: portmap watcher closed");
            m.actor_tick_other.inc();
            s_portmap.stop();
            break;
          }
          QIV_TRACE(kTarget, "tick: portmap changed");
          m.actor_tick_portmap_changed.inc();
          if (const auto& ext = **b6) {
            a.sock_->metrics.net_report->portmap_external_address_updated.inc();
            QIV_DEBUG(kTarget, "external address updated: Some({}:{})", ext->address().to_string(), ext->port());
          } else {
            QIV_DEBUG(kTarget, "external address updated: None");
          }
          // Losing the mapping matters as much as gaining one, so both cases start an update.
          a.re_stun(UpdateReason::PortmapUpdated);
          break;
        }
        case 7: {
          auto b7 = s_interfaces.take();
          if (!b7) break;
          if (!*b7) {
            QIV_TRACE(kTarget, "tick: link change receiver closed");
            m.actor_tick_other.inc();
            s_interfaces.stop();
            break;
          }
          auto next = std::move(**b7);
          // Compared before current_state_ is overwritten below; afterwards the old state would be
          // gone.
          const bool major = next.is_major_change(a.current_state_);
          QIV_DEBUG("varrow::_events::link_change", "state={} is_major={}", next.debug(), major);
          a.current_state_ = std::move(next);
          m.actor_link_change.inc();
          a.handle_network_change(major);
          break;
        }
        case 8: {
          auto b8 = s_joined.take();
          if (!b8) break;
          if (*b8) {
            auto exit = std::move(**b8);
            // Messages the ended actor never handled go back to the remote map with its id, so
            // they are not lost with the actor.
            a.remote_map_->remove_or_restart_actor(exit.endpoint_id, std::move(exit.undelivered));
          } else {
            s_joined.stop();  // the task set is gone: nothing more will end
          }
          break;
        }
        case 9:
          // A change recorded earlier in this same turn has a deadline after now, so it is not
          // checked before its first wait is over.
          if (a.pending_network_change_ && a.pending_network_change_->deadline <= now)
            a.on_pending_network_change_deadline();
          break;
      }
    }
    if (leave) break;
  }
  // The join pump uses a raw pointer to the remote map, so the pumps are stopped while the actor
  // is still alive.
  co_await pumps.stop_all();
}

}  // namespace varrow::socket
