#include "varrow/net_report/reportgen.h"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "support/async/join_set.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/net_report/captive_portal.h"
#include "varrow/net_report/probes.h"

namespace varrow::net_report {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "varrow::net_report::reportgen";

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "ProbesError"; }
  std::string message(int c) const override {
    switch (static_cast<ProbesError>(c)) {
      case ProbesError::ProbeFailure: return "Probe failed";
      case ProbesError::AllProbesFailed: return "All probes failed";
      case ProbesError::Cancelled: return "Probe cancelled";
      case ProbesError::Timeout: return "Probe timed out";
    }
    return "probes error";
  }
};

using Join = support::async::JoinSet<ProbeFinished>;

struct Actor {
  ReportGenArgs a;
  support::async::Sender<ProbeFinished> out;

  // Spawns one task per probe of the plan; returns the plan's token.
  support::async::CancellationToken spawn_probes_task(const asio::any_io_executor& ex, Join& set) {
    QIV_TRACE(kTarget, "local interface details if_state={}", IfStateDetails{a.have_v4, a.have_v6}.debug());
    const bool skip = a.last_report && !a.last_report->relay_latency.empty();
    ProbePlan plan = skip ? ProbePlan{} : ProbePlan::initial(a.relay_map, a.protocols);
    QIV_TRACE(kTarget, "probe plan plan={}", plan.display());
    support::async::CancellationToken plan_token;
    for (const auto& set_of : plan.sets) {
      auto set_token = plan_token.child();
      for (const auto& [delay, relay] : set_of.probes) {
        QIV_TRACE(kTarget, "run-probe proto={} delay={} relay={}", to_string(set_of.proto),
                  debug_duration(delay), relay->url);
        set.spawn(ex, probe_task(set_token.child(), set_of.proto, delay, relay));
      }
    }
    return plan_token;
  }

  asio::awaitable<ProbeFinished> probe_task(support::async::CancellationToken token, Probe proto,
                                            std::chrono::milliseconds delay, SharedRelayConfig relay) {
    if (token.is_cancelled()) co_return ProbeFinished{ProbeFinished::Regular{support::fail(ProbesError::Cancelled)}};
    auto r = co_await token.run_until_cancelled(
        support::async::timeout(kProbeTimeout, run_probe(proto, delay, relay, a.socket_state, a.tls_config)));
    if (r) co_return ProbeFinished{ProbeFinished::Regular{std::move(*r)}};
    auto& e = r.error();
    if (e.is(support::CommonError::TimedOut)) co_return ProbeFinished{ProbeFinished::Regular{support::fail(ProbesError::Timeout)}};
    if (e.is(support::CommonError::Cancelled)) {
      co_return ProbeFinished{ProbeFinished::Regular{support::fail(ProbesError::Cancelled)}};
    }
    QIV_DEBUG(kTarget, "probe failed: {}", e.message());
    co_return ProbeFinished{ProbeFinished::Regular{
        support::fail(support::Error(make_error_code(ProbesError::ProbeFailure)).caused_by(std::move(e)))}};
  }

  support::async::CancellationToken prepare_captive_portal_task(const asio::any_io_executor& ex, Join& set) {
    support::async::CancellationToken token;
    if (!a.captive_portal_check || a.last_report) return token;
    set.spawn(ex, [](support::async::CancellationToken t, SocketState st, RelayMap m,
                     std::shared_ptr<const TlsClientConfig> tls) -> asio::awaitable<ProbeFinished> {
      auto answer = co_await captive_portal_task(std::move(t), std::move(st), std::move(m), std::move(tls));
      co_return ProbeFinished{ProbeFinished::CaptivePortal{answer}};
    }(token, a.socket_state, a.relay_map, a.tls_config));
    return token;
  }

  asio::awaitable<void> body() {
    QIV_TRACE(kTarget, "reportgen actor starting");
    auto ex = co_await asio::this_coro::executor;
    Join set;
    auto probe_token = spawn_probes_task(ex, set);
    std::size_t regular = set.size();
    auto portal_token = prepare_captive_portal_task(ex, set);
    for (;;) {
      auto next = co_await set.join_next();
      if (!next) break;
      if (!*next) {
        if (next->error().is(support::CommonError::Cancelled)) {
          QIV_WARN(kTarget, "probes task join error: {}", next->error());
          continue;
        }
        QIV_ERROR(kTarget, "Task panicked {}", next->error());
        break;
      }
      auto finished = std::move(**next);
      QIV_TRACE(kTarget, "processing finished probe probe_result={} num_probes={}", finished.debug(), regular);
      if (std::holds_alternative<ProbeFinished::Regular>(finished.v) && regular > 0) {
        if (--regular == 0) QIV_TRACE(kTarget, "all regular probes done");
      }
      // A report that has gone away drops what comes after.
      (void)co_await out.send(std::move(finished));
    }
    (void)probe_token;
    (void)portal_token;
  }

  static asio::awaitable<void> run(std::unique_ptr<Actor> self) {
    auto token = self->a.cancel;
    auto r = co_await token.run_until_cancelled(support::async::timeout(kActorTimeout, self->body()));
    if (r) {
      QIV_TRACE(kTarget, "reportgen actor finished");
    } else if (r.error().is(support::CommonError::TimedOut)) {
      QIV_DEBUG(kTarget, "reportgen timed out");
    }
  }
};

}  // namespace

const std::error_category& probes_error_category() {
  static const Category c;
  return c;
}

std::string ProbeFinished::debug() const {
  if (const auto* r = std::get_if<Regular>(&v)) {
    return r->result ? fmt::format("Regular(Ok({}))", r->result->debug())
                     : fmt::format("Regular(Err({}))", r->result.error());
  }
  const auto& c = std::get<CaptivePortal>(v).answer;
  return c ? fmt::format("CaptivePortal(Some({}))", *c) : std::string("CaptivePortal(None)");
}

ProbePlan ProbePlan::initial(const RelayMap& relays, const std::set<Probe>& protocols) {
  ProbePlan plan;
  if (!protocols.contains(Probe::Https)) return plan;
  for (const auto& relay : relays.relays()) {
    ProbeSet set{Probe::Https, {}};
    for (int ms : {200, 300, 400}) set.probes.emplace_back(std::chrono::milliseconds(ms), relay);
    plan.sets.push_back(std::move(set));
  }
  return plan;
}

std::size_t ProbePlan::probe_count() const {
  std::size_t n = 0;
  for (const auto& s : sets) n += s.probes.size();
  return n;
}

std::string ProbePlan::display() const {
  std::string out = "ProbePlan {\n";
  for (const auto& s : sets) {
    out += fmt::format("    ProbeSet(\"{}\") {{\n", to_string(s.proto));
    for (const auto& [delay, relay] : s.probes) {
      out += fmt::format("        {} to {},\n", debug_duration(delay), relay->url);
    }
    out += "    }\n";
  }
  out += "}\n";
  return out;
}

ReportGen start_reportgen(const asio::any_io_executor& ex, ReportGenArgs args) {
  auto [tx, rx] = support::async::channel<ProbeFinished>(kReportChannelCapacity);
  auto actor = std::make_unique<Actor>(Actor{std::move(args), std::move(tx)});
  QIV_TRACE(kTarget, "reportgen-actor");
  return ReportGen{support::async::spawn_task(ex, Actor::run(std::move(actor))), std::move(rx)};
}

}  // namespace varrow::net_report
