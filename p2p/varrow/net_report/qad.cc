/*
 * Learns from relays, over QUIC, which public address they see us at and how long the round trip
 * takes. spawn_qad_probes first reports from the connections kept in QadConns, then runs
 * run_qad_probe per relay and missing address family in two task sets and gathers results until
 * there are enough. The first connection of a family to succeed is stored in QadConns, where a
 * later call finds it again; further ones are closed. Each successful probe also starts an
 * observer task, which publishes new addresses through a Watchable that the stored entry reads.
 */
#include "varrow/net_report/qad.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "support/async/join_set.h"
#include "support/async/select.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/net_report/relay_addr.h"

namespace varrow::net_report {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::net_report::qad";

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "QadProbeError"; }
  std::string message(int c) const override {
    switch (static_cast<QadProbeError>(c)) {
      case QadProbeError::GetRelayAddr: return "Failed to resolve relay address";
      case QadProbeError::MissingHost: return "Missing host in relay URL";
      case QadProbeError::Quic: return "QUIC connection failed";
      case QadProbeError::ReceiverDropped: return "Receiver dropped";
    }
    return "QAD probe error";
  }
};

support::Error qad_error(QadProbeError e, support::Error cause) {
  return support::Error(make_error_code(e)).caused_by(std::move(cause));
}

// Zero stands for "not measured yet", so a report can carry a latency of 0 without the relay being
// that fast.
Duration rtt_of(const quic::Connection& conn) {
  auto stats = conn.path_stats(0);
  return stats && stats->rtt_known ? stats->rtt : Duration(0);
}

// The next address the relay reports seeing us at (path 0), or none once
// the connection can report no more.
asio::awaitable<std::optional<SocketAddr>> next_observed(quic::Connection& conn,
                                                         support::async::BroadcastReceiver<quic::PathEvent>& rx) {
  for (;;) {
    // Checked in each round, because the `continue` statements below come back here and a closed
    // connection must end the loop.
    if (conn.close_reason()) co_return std::nullopt;
    auto [event, closed] = co_await support::async::select(rx.recv(), conn.closed());
    // The close wins even if an event became ready in the same round.
    if (closed) co_return std::nullopt;
    if (!event || !*event) {
      // A cancelled receive says nothing about the connection, so it is tried again; another
      // receive error means no more events will come.
      if (event && event->error().is(support::CommonError::Cancelled)) continue;
      co_return std::nullopt;
    }
    // Events were missed, perhaps the one with the address, so the connection's current value is
    // read instead. If it has none yet, the wait goes on.
    if (std::holds_alternative<support::async::Lagged>(**event)) {
      if (auto a = conn.observed_addr()) co_return canonical(a->to_socket_addr());
      continue;
    }
    const auto& e = std::get<quic::PathEvent>(**event);
    if (e.kind == quic::PathEvent::Kind::ObservedAddr && e.path_id == 0) co_return canonical(e.addr.to_socket_addr());
  }
}

// Takes the connection, receiver and Watchable by value, since this task goes on after
// run_qad_probe has returned. It ends when the connection can report no more or the token is
// cancelled.
asio::awaitable<void> observe(quic::Connection conn, support::async::BroadcastReceiver<quic::PathEvent> rx,
                              support::async::Watchable<std::optional<QadProbeReport>> value, RelayUrl relay,
                              support::async::CancellationToken token) {
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto addr = co_await next_observed(conn, rx);
      if (!addr) co_return;
      // The round trip time is sampled only when an address arrives, so it ages between events;
      // spawn_qad_probes refreshes it before reusing the report.
      value.set_if_changed(QadProbeReport{relay, rtt_of(conn), *addr});
    }
  };
  (void)co_await token.run_until_cancelled(loop());
}

// What one probe task ends with; never an error of its own, so that a
// cancelled wait for the set is told apart from a finished task.
struct ProbeOutcome {
  // Kept beside the result because it becomes the key of the stored connection.
  RelayUrl relay;
  support::Result<std::pair<QadProbeReport, QadConn>> result;
};

void close_finished(QadConn& c) { c.conn.close(1, "finished"); }

// A source with nothing to offer: an empty task set.
template <class T>
asio::awaitable<T> never() {
  co_await support::async::wait_forever();
  std::abort();  // wait_forever ends only by the cancellation's exception
}

}  // namespace

const std::error_category& qad_probe_category() {
  static const Category c;
  return c;
}

void QadConns::clear() {
  for (auto* entry : {&v4_conn, &v6_conn}) {
    if (!*entry) continue;
    // The entry is moved out and its slot emptied before the close, so the slot never holds a
    // connection that was closed here.
    auto taken = std::move(**entry);
    entry->reset();
    close_finished(taken.second);
  }
}

std::optional<std::string> relay_tls_server_name(const RelayUrl& url) {
  std::string host(url.host());
  if (host.empty()) return std::nullopt;
  // An IPv6 host is written in brackets, which do not belong in a TLS name: "[::1]" has 5
  // characters, and the 3 from index 1 give "::1".
  if (url.host_kind() == RelayUrl::HostKind::Ipv6) return host.substr(1, host.size() - 2);
  return host;
}

asio::awaitable<support::Result<std::pair<QadProbeReport, QadConn>>> run_qad_probe(
    SharedRelayConfig relay, IpFamily family, std::shared_ptr<dns::DnsResolver> resolver, QuicClient quic,
    support::async::CancellationToken observer_token) {
  auto addr = co_await get_relay_addr(std::move(resolver), *relay, family);
  if (!addr) co_return support::fail(qad_error(QadProbeError::GetRelayAddr, std::move(addr).error()));
  QIV_TRACE(kTarget, "resolved relay server address relay_addr={}", *addr);
  auto name = relay_tls_server_name(relay->url);
  if (!name) co_return support::fail(QadProbeError::MissingHost);
  // The endpoint is held weakly by the client and locked only here, after the address lookup, so
  // an endpoint that went away meanwhile is reported as an error.
  auto ep = quic.endpoint.lock();
  if (!ep) co_return support::fail(qad_error(QadProbeError::Quic, support::Error("the QUIC endpoint is gone")));
  auto conn = co_await ep->connect(quic.client_config, quic::to_endpoint(quic::UdpAddr::from(*addr)), *name);
  if (!conn) co_return support::fail(qad_error(QadProbeError::Quic, std::move(conn).error()));
  // Subscribed before the current address is read, so that an address arriving in between is not
  // lost.
  auto rx = conn->subscribe_path_events();
  std::optional<SocketAddr> first;
  if (auto a = conn->observed_addr()) {
    first = canonical(a->to_socket_addr());
  } else {
    first = co_await next_observed(*conn, rx);
  }
  // No address means that the connection closed or its event stream ended before the relay
  // reported one.
  if (!first) co_return support::fail(QadProbeError::ReceiverDropped);
  QadProbeReport report{relay->url, rtt_of(*conn), *first};
  // Starts with the first report, so a reader of the observer finds a value at once. The watch has
  // to be taken before the Watchable is moved into the observer task.
  support::async::Watchable<std::optional<QadProbeReport>> value(report);
  QadConn out{*conn, value.watch(), std::nullopt};
  auto ex = co_await asio::this_coro::executor;
  out.observer_task.emplace(
      support::async::spawn_task(ex, observe(*conn, std::move(rx), std::move(value), relay->url, observer_token)));
  co_return std::pair{std::move(report), std::move(out)};
}

// `conns`, `state` and `relay_map` are references used by a coroutine, so the caller must keep
// them alive until it finishes. Without a QUIC client the result is empty and `conns` stays
// untouched.
asio::awaitable<std::vector<ProbeReport>> spawn_qad_probes(QadConns& conns, const SocketState& state,
                                                           const RelayMap& relay_map, IfStateDetails if_state,
                                                           std::size_t enough_relays, bool do_full,
                                                           support::async::CancellationToken cancel) {
  std::vector<ProbeReport> reports;
  if (!state.quic_client) co_return reports;
  // A full report gives up the kept connections, so the families in use are probed anew.
  if (do_full) conns.clear();
  for (auto [entry, name] : {std::pair{&conns.v4_conn, "v4"}, std::pair{&conns.v6_conn, "v6"}}) {
    if (!*entry) continue;
    if (auto reason = (*entry)->second.conn.close_reason()) {
      QIV_TRACE(kTarget, "QAD {} conn closed: {} url={}", name, reason->to_error(), (*entry)->first);
      // Emptying the slot makes the family count as missing below, which leads to a new probe.
      entry->reset();
    }
  }
  auto has = [&](bool v4) {
    return std::any_of(reports.begin(), reports.end(), [&](const ProbeReport& r) {
      return v4 ? std::holds_alternative<ProbeReport::QadIpv4>(r.v) : std::holds_alternative<ProbeReport::QadIpv6>(r.v);
    });
  };
  for (auto [entry, v4] : {std::pair{&conns.v4_conn, true}, std::pair{&conns.v6_conn, false}}) {
    if (!*entry) continue;
    auto latest = (*entry)->second.observer.get();
    if (!latest) continue;
    // Changes only the local copy of the report; the observer's value stays as it was.
    if (auto stats = (*entry)->second.conn.path_stats(0); stats && stats->rtt_known) latest->latency = stats->rtt;
    if (v4) {
      reports.push_back(ProbeReport{ProbeReport::QadIpv4{*latest}});
    } else {
      reports.push_back(ProbeReport{ProbeReport::QadIpv6{*latest}});
    }
  }
  // Done if IPv4 is covered and IPv6 is covered exactly when the host has it. With a v4 report and
  // no IPv6 this reads true && (false == false) and returns; with IPv6 present but unreported it
  // goes on to probe.
  if (has(true) && has(false) == if_state.have_v6) co_return reports;

  QIV_TRACE(kTarget, "spawning QAD probes");
  auto ex = co_await asio::this_coro::executor;
  support::async::JoinSet<ProbeOutcome> v4_set, v6_set;
  auto v4_token = cancel.child(), v6_token = cancel.child();
  auto relays = relay_map.relays();
  if (relays.size() > kMaxQadRelays) relays.resize(kMaxQadRelays);
  // A family is probed only if the host has it and no kept connection supplied a report. If
  // neither is needed, no task starts and the loop below ends at once.
  const bool need_v4 = if_state.have_v4 && !has(true), need_v6 = if_state.have_v6 && !has(false);
  for (const auto& relay : relays) {
    for (auto [need, family] : {std::pair{need_v4, IpFamily::V4}, std::pair{need_v6, IpFamily::V6}}) {
      if (!need) continue;
      const bool v4 = family == IpFamily::V4;
      QIV_TRACE(kTarget, "{} QAD probe starting relay.url={}", v4 ? "v4" : "v6", relay->url);
      auto& token = v4 ? v4_token : v6_token;
      // Both tokens descend from the family's token and through it from `cancel`, so cancelling
      // either of those reaches the probe and its observer alike.
      auto task_token = token.child(), observer_token = token.child();
      // Captures nothing and takes its data as parameters: these are stored in the coroutine
      // frame, whereas captures would die with the lambda object at the end of the loop body.
      auto task = [](SharedRelayConfig relay, IpFamily family, SocketState state,
                     support::async::CancellationToken task_token,
                     support::async::CancellationToken observer_token) -> asio::awaitable<ProbeOutcome> {
        // The timeout bounds each probe separately. Expiry and cancellation both come back as
        // errors inside the outcome, which `handle` tells apart.
        auto r = co_await task_token.run_until_cancelled(support::async::timeout(
            kQadProbeTimeout,
            run_qad_probe(relay, family, state.dns_resolver, *state.quic_client, std::move(observer_token))));
        co_return ProbeOutcome{relay->url, std::move(r)};
      };
      (v4 ? v4_set : v6_set).spawn(ex, task(relay, family, state, task_token, observer_token));
    }
  }
  // True while a family has tasks but none has finished. A family without tasks starts as false
  // and so cannot hold up the early exit.
  bool waiting_v4 = !v4_set.empty(), waiting_v6 = !v6_set.empty();

  auto handle = [&](support::Result<ProbeOutcome> finished, bool v4) {
    const char* span = v4 ? "QADv4" : "QADv6";
    if (!finished) {
      // Only an escaped exception ends a probe task with an error here.
      std::fprintf(stderr, "probe panicked: %s\n", finished.error().to_string().c_str());
      std::abort();
    }
    auto& r = finished->result;
    if (r) {
      QIV_DEBUG(kTarget, "{}: probe report r={}", span, r->first.debug());
      if (v4) {
        reports.push_back(ProbeReport{ProbeReport::QadIpv4{r->first}});
      } else {
        reports.push_back(ProbeReport{ProbeReport::QadIpv6{r->first}});
      }
      auto& entry = v4 ? conns.v4_conn : conns.v6_conn;
      // The report above counts even if its connection is closed here: two relays answering over
      // IPv4 give two reports but one stored connection.
      if (!entry) {
        entry.emplace(finished->relay, std::move(r->second));
      } else {
        // The first connection of a family stays; later ones close.
        close_finished(r->second);
      }
    } else if (r.error().is(support::CommonError::TimedOut)) {
      QIV_DEBUG(kTarget, "{}: probe timed out", span);
    } else if (r.error().is(support::CommonError::Cancelled)) {
      QIV_DEBUG(kTarget, "{}: probe canceled", span);
    } else {
      QIV_DEBUG(kTarget, "{}: probe failed: {}", span, r.error());
    }
  };

  for (;;) {
    if (v4_set.empty() && v6_set.empty()) break;
    // Reports from kept connections count too. With enough_relays 1 and a v4 report in, the loop
    // still waits for the first v6 probe to finish, be it by success, failure or timeout.
    if (reports.size() >= enough_relays && !waiting_v4 && !waiting_v6) {
      QIV_DEBUG(kTarget, "enough probes: {}", reports.size());
      v4_token.cancel();
      v6_token.cancel();
      break;
    }
    // An empty set is replaced by a wait that does not end by itself, so the select sleeps until
    // the other set or the cancellation has something.
    auto w4 = v4_set.empty() ? never<std::optional<support::Result<ProbeOutcome>>>()
                             : v4_set.join_next();
    auto w6 = v6_set.empty() ? never<std::optional<support::Result<ProbeOutcome>>>()
                             : v6_set.join_next();
    auto [c, r4, r6] = co_await support::async::select(cancel.cancelled(), std::move(w4), std::move(w6));
    // The finished branch alone is not taken as proof; the token itself must say it is cancelled.
    // The reports gathered so far are still returned.
    if (c && cancel.is_cancelled()) {
      QIV_TRACE(kTarget, "qad report cancelled");
      break;
    }
    auto ready = [](const auto& slot) {
      // Three layers are checked: the branch finished, the set had a task to give, and the wait
      // itself was not cancelled. A cancelled probe still passes, as its error sits inside
      // ProbeOutcome.
      return slot && *slot && !(!**slot && (*slot)->error().is(support::CommonError::Cancelled));
    };
    if (ready(r4)) {
      waiting_v4 = false;
      handle(std::move(**r4), true);
    }
    // Not an `else`: both families can finish in the same round, and a skipped result would be
    // lost.
    if (ready(r6)) {
      waiting_v6 = false;
      handle(std::move(**r6), false);
    }
  }
  // After an early exit this stops the probes still running; if the loop ran dry, both sets are
  // already empty.
  v4_set.abort_all();
  v6_set.abort_all();
  co_return reports;
}

}  // namespace varrow::net_report
