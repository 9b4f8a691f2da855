/*
 * Produces a report by merging address discovery probes with the results of a generator task until
 * enough relays have been measured or the generator ends. The finished report is then weighed
 * against recent history to choose the preferred relay. What carries over between calls is the
 * report history, the last report and the discovery connections; the last report is dropped before
 * a full run, so a full run starts without earlier findings.
 */
#include "varrow/net_report/client.h"

#include <fmt/format.h>

#include "support/async/select.h"
#include "support/log.h"
#include "varrow/net_report/reportgen.h"

namespace varrow::net_report {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::net_report";

using ObserverWatch = support::async::Watcher<std::optional<QadProbeReport>>;

// Stands in for a watch that does not exist, so that the select in get_report() keeps the same
// number and types of branches. There is no T to return, hence the abort after the wait.
template <class T>
asio::awaitable<T> never() {
  co_await support::async::wait_forever();
  std::abort();  // wait_forever ends only by the cancellation's exception
}

// Time since `then`; a future instant counts as no time passed.
std::chrono::nanoseconds since(Client::Instant now, Client::Instant then) {
  return now > then ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - then) : std::chrono::nanoseconds(0);
}

}  // namespace

std::set<Probe> Options::as_protocols() const {
  std::set<Probe> out;
  if (quic_config && quic_config->ipv4) out.insert(Probe::QadIpv4);
  if (quic_config && quic_config->ipv6) out.insert(Probe::QadIpv6);
  if (enable_https) out.insert(Probe::Https);
  return out;
}

// A null metrics pointer is replaced by a fresh object, so get_report() can count without
// checking.
Client::Client(asio::any_io_executor ex, std::shared_ptr<dns::DnsResolver> resolver, RelayMap relay_map, Options options,
               std::shared_ptr<socket::NetReportMetrics> metrics, Clock clock)
    : ex_(std::move(ex)),
      relay_map_(std::move(relay_map)),
      protocols_(options.as_protocols()),
      metrics_(metrics ? std::move(metrics) : std::make_shared<socket::NetReportMetrics>()),
      tls_config_(options.tls_config),
      captive_portal_check_(options.captive_portal_check),
      clock_(std::move(clock)) {
  socket_state_.proxy_url = options.proxy_url;
  socket_state_.dns_resolver = std::move(resolver);
  if (options.quic_config) {
    socket_state_.quic_client = QuicClient{options.quic_config->endpoint, options.quic_config->client_config};
  }
  reports_.last_full = clock_();
}

// HTTPS latencies for as many relays as the map holds settle it, and an empty map passes at once
// because 0 >= 0. Otherwise the IPv4 and IPv6 latencies count. With one address family a full
// report needs two and a partial one needs one. With both, a full report needs three spread over
// the two families: two IPv4 and one IPv6 suffice, three IPv4 and no IPv6 do not.
bool Client::have_enough_reports(IfStateDetails if_state, bool do_full, std::size_t num_relays, const Report& report) {
  const auto& l = report.relay_latency;
  if (l.https.size() >= num_relays) return true;
  const std::size_t c4 = l.ipv4.size(), c6 = l.ipv6.size();
  if (!if_state.have_v4 && !if_state.have_v6) return false;
  if (!if_state.have_v4) return c6 >= (do_full ? 2u : 1u);
  if (!if_state.have_v6) return c4 >= (do_full ? 2u : 1u);
  if (!do_full) return c4 >= 1 && c6 >= 1;
  return (c4 >= 2 && c6 >= 1) || (c4 >= 1 && c6 >= 2);
}

void Client::add_report_history_and_set_preferred_relay(Report& r) {
  std::optional<RelayUrl> prev_relay;
  if (reports_.last) {
    prev_relay = reports_.last->preferred_relay;
    // A finding missing from this report is filled in from the last one. After a full run's reset
    // there is no last one, so nothing is carried over and no previous relay is favoured.
    if (!r.mapping_varies_by_dest_ipv4) r.mapping_varies_by_dest_ipv4 = reports_.last->mapping_varies_by_dest_ipv4;
    if (!r.mapping_varies_by_dest_ipv6) r.mapping_varies_by_dest_ipv6 = reports_.last->mapping_varies_by_dest_ipv6;
  }
  const Instant now = clock_();
  RelayLatencies best_recent;
  // Old entries are collected first and erased afterwards, since erasing inside the loop would
  // invalidate its iterator.
  std::vector<Instant> to_remove;
  for (const auto& [at, past] : reports_.history) {
    if (since(now, at) > kReportHistoryAge) {
      to_remove.push_back(at);
    } else {
      best_recent.merge(past.relay_latency);
    }
  }
  best_recent.merge(r.relay_latency);
  for (const auto& at : to_remove) reports_.history.erase(at);

  std::optional<Duration> best_any, prev_latency;
  // Only relays measured in this report can be chosen, though they are ranked by their latency in
  // best_recent, which includes the history.
  for (const auto* m : {&r.relay_latency.https, &r.relay_latency.ipv4, &r.relay_latency.ipv6}) {
    for (const auto& [relay, latency] : *m) {
      // The previous relay's latency comes from this report alone. If several maps list it, the
      // last one visited counts, in the order HTTPS, IPv4, IPv6.
      if (prev_relay && relay == *prev_relay) prev_latency = latency;
      auto best = best_recent.get(relay);
      // The report must arrive without a preferred relay: best_any is set together with it, and
      // the comparison dereferences best_any as soon as a relay is present. On a tie the relay
      // seen first stays.
      if (best && (!r.preferred_relay || *best < *best_any)) {
        r.preferred_relay = relay;
        best_any = *best;
      }
    }
  }
  // Stickiness: another relay wins only at two thirds of the previous one.
  if (prev_relay && r.preferred_relay != prev_relay && prev_latency && prev_latency->count() != 0 && best_any &&
      *best_any > (*prev_latency / 3) * 2) {
    // With the previous relay at 90 ms the limit is 60 ms: a rival at 70 ms is turned down, one at
    // 60 ms takes over.
    r.preferred_relay = prev_relay;
  }
  // Stored after the choice, so the copies carry the preferred relay. A second report at the same
  // instant replaces the first.
  reports_.history.insert_or_assign(now, r);
  reports_.last = r;
}

asio::awaitable<Report> Client::get_report(IfStateDetails if_state, bool is_major,
                                           support::async::CancellationToken cancel) {
  const Instant start = clock_();
  bool do_full = is_major || reports_.next_full || since(start, reports_.last_full) > kFullReportInterval;
  QIV_DEBUG(kTarget, "net_report starting do_full={}", do_full);
  // An unanswered portal check is an empty optional, which does not equal true, so it does not
  // force a full run.
  if (!do_full && reports_.last && !reports_.last->udp_v4 && !reports_.last->udp_v6 &&
      reports_.last->captive_portal == true) {
    do_full = true;
  }
  if (do_full) {
    // Must come before the generator starts, because the generator is handed reports_.last.
    reports_.last.reset();
    reports_.next_full = false;
    reports_.last_full = start;
    metrics_->reports_full.inc();
  }
  metrics_->reports.inc();

  const std::size_t num_relays = relay_map_.size();
  // Started before the discovery probes are awaited, so both kinds can progress together.
  auto gen = start_reportgen(ex_, ReportGenArgs{reports_.last, relay_map_, protocols_, captive_portal_check_,
                                                if_state.have_v4, if_state.have_v6, cancel.child(), socket_state_,
                                                tls_config_});
  Report report;
  auto qad = co_await spawn_qad_probes(qad_conns_, socket_state_, relay_map_, if_state, std::min<std::size_t>(num_relays, 3),
                                       do_full, cancel.child());
  for (const auto& p : qad) report.update(p);

  if (have_enough_reports(if_state, do_full, num_relays, report)) {
    QIV_TRACE(kTarget, "have enough probe reports, aborting further probes");
    gen.task.abort();
  } else {
    // Changes from now on; the current value was read by the probes.
    std::optional<ObserverWatch> w4, w6;
    if (qad_conns_.v4_conn) w4 = qad_conns_.v4_conn->second.observer;
    if (qad_conns_.v6_conn) w6 = qad_conns_.v6_conn->second.observer;
    for (auto* w : {&w4, &w6}) {
      // Without the has_changed() test this would wait for a future change and hold up the report
      // while nothing is pending.
      if (*w && (*w)->has_changed()) (void)co_await (*w)->changed();
    }
    for (;;) {
      auto s4 = w4 ? w4->changed() : never<support::Result<std::optional<QadProbeReport>>>();
      auto s6 = w6 ? w6->changed() : never<support::Result<std::optional<QadProbeReport>>>();
      auto [r4, r6, rg] = co_await support::async::select(std::move(s4), std::move(s6), gen.results.recv());
      bool leave = false;
      // A watch that has ended yields nothing more: it is no longer polled.
      auto take = [](auto& slot, std::optional<ObserverWatch>& w) -> std::optional<QadProbeReport> {
        if (!slot) return std::nullopt;
        if (!*slot) {
          // A Cancelled error keeps the watch for the next round; any other error drops it, and
          // never() takes its branch from then on.
          if (!slot->error().is(support::CommonError::Cancelled)) w.reset();
          return std::nullopt;
        }
        return **slot;
      };
      if (auto r = take(r4, w4)) {
        QIV_TRACE(kTarget, "new report from QAD V4 r={}", r->debug());
        // A discovery update does not itself end the loop. Only a result from the generator
        // triggers the check for enough reports, and otherwise the loop runs until the generator
        // finishes.
        report.update(ProbeReport{ProbeReport::QadIpv4{*r}});
      }
      if (auto r = take(r6, w6)) {
        QIV_TRACE(kTarget, "new report from QAD V6 r={}", r->debug());
        report.update(ProbeReport{ProbeReport::QadIpv6{*r}});
      }
      if (rg) {
        if (!*rg) {
          if (!rg->error().is(support::CommonError::Cancelled)) break;  // the generator has finished
        } else if (auto* c = std::get_if<ProbeFinished::CaptivePortal>(&(*rg)->v)) {
          // An empty answer leaves the field as it was, so a failed check is not recorded as "no
          // portal".
          if (c->answer) report.captive_portal = c->answer;
        } else {
          auto& reg = std::get<ProbeFinished::Regular>((*rg)->v);
          if (!reg.result) {
            QIV_TRACE(kTarget, "probe failed: {}", reg.result.error());
          } else {
            report.update(*reg.result);
            if (have_enough_reports(if_state, do_full, num_relays, report)) {
              QIV_TRACE(kTarget, "have enough probe reports, aborting further probes");
              gen.task.abort();
              leave = true;
            }
          }
        }
      }
      if (leave) break;
    }
  }
  // Changes the report in place, so it has to run before the report is logged and returned.
  add_report_history_and_set_preferred_relay(report);
  QIV_DEBUG(kTarget, "net_report generated report={} duration={}", report.debug(),
            debug_duration(since(clock_(), start)));
  gen.results.close();
  gen.task.abort();
  co_return report;
}

}  // namespace varrow::net_report
