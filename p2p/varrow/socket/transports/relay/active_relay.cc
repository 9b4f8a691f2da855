#include "varrow/socket/transports/relay/active_relay.h"

#include <algorithm>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "support/async/timeout.h"
#include "support/crypto/ed25519.h"
#include "support/log.h"
#include "varrow/socket/transports/relay/sources.h"

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;
using support::async::CancellationToken;

namespace {

constexpr std::string_view kTarget = "varrow::socket::transports::relay::actor::active_relay";
constexpr std::string_view kConnectedEvent = "varrow::_events::relay::connected";
constexpr std::string_view kHomeChangedEvent = "varrow::_events::relay::home_changed";
constexpr std::size_t kSendBatch = 20;

template <class E>
class FixedCategory : public std::error_category {
 public:
  FixedCategory(const char* name, std::string (*text)(E)) : name_(name), text_(text) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int c) const override { return text_(static_cast<E>(c)); }

 private:
  const char* name_;
  std::string (*text_)(E);
};

std::string run_error_text(RunError e) {
  switch (e) {
    case RunError::SendTimeout: return "Send timeout";
    case RunError::PingTimeout: return "Ping timeout";
    case RunError::LocalIpInvalid: return "Local IP no longer valid";
    case RunError::LocalAddrMissing: return "No local address";
    case RunError::StreamClosedServer: return "Stream closed by server.";
    case RunError::ClientStreamRead: return "Client stream read failed";
    case RunError::ClientStreamWrite: return "Client stream write failed";
  }
  return "relay run error";
}
std::string dial_error_text(DialError e) {
  switch (e) {
    case DialError::Connect: return "unable to connect";
    case DialError::Timeout: return "timeout trying to establish a connection";
  }
  return "relay dial error";
}
std::string relay_connection_error_text(RelayConnectionError e) {
  switch (e) {
    case RelayConnectionError::Dial: return "Failed to connect to relay server";
    case RelayConnectionError::Handshake: return "Failed to handshake with relay server";
    case RelayConnectionError::Established: return "Lost connection to relay server";
  }
  return "relay connection error";
}

support::Error run_error(RunError e) { return support::Error(make_error_code(e)); }
support::Error run_error(RunError e, support::Error cause) {
  return support::Error(make_error_code(e)).caused_by(std::move(cause));
}

// The exponential back-off between failed attempts: each base delay twice
// the last, capped, plus a random extra below the delay itself.
class Backoff {
 public:
  Backoff(Clock::duration first, Clock::duration max) : next_(first), first_(first), max_(max), rng_(seed()) {}
  Clock::duration next() {
    auto base = std::min(next_, max_);
    next_ = std::min(next_ * 2, max_);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base).count();
    std::uniform_int_distribution<std::int64_t> extra(0, ns > 0 ? ns - 1 : 0);
    return base + std::chrono::nanoseconds(extra(rng_));
  }
  void reset() { next_ = first_; }

 private:
  static std::uint64_t seed() {
    std::uint64_t s;
    support::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&s), sizeof s));
    return s;
  }
  Clock::duration next_, first_, max_;
  std::mt19937_64 rng_;
};

// At most one outstanding ping, and the last measured round trip.
class PingTracker {
 public:
  explicit PingTracker(Clock::duration default_timeout) : default_timeout_(default_timeout) {}
  PingData new_ping() {
    PingData d;
    support::random_bytes(d);
    auto now = Clock::now();
    outstanding_ = Outstanding{d, now, now + timeout()};
    return d;
  }
  void pong_received(const PingData& d) {
    if (!outstanding_ || outstanding_->data != d) return;
    rtt_ = Clock::now() - outstanding_->sent;
    outstanding_.reset();
  }
  std::optional<Clock::time_point> deadline() const {
    if (!outstanding_) return std::nullopt;
    return outstanding_->deadline;
  }

 private:
  Clock::duration timeout() const {
    if (!rtt_) return default_timeout_;
    return std::clamp<Clock::duration>(*rtt_ * 3, milliseconds(500), default_timeout_);
  }
  struct Outstanding {
    PingData data;
    Clock::time_point sent, deadline;
  };
  Clock::duration default_timeout_;
  std::optional<Outstanding> outstanding_;
  std::optional<Clock::duration> rtt_;
};

struct ConnectionRecord {
  explicit ConnectionRecord(Clock::duration ping_timeout) : ping_tracker(ping_timeout) {}
  std::set<EndpointId> seen_endpoints;
  std::optional<EndpointId> last_src;
  PingTracker ping_tracker;
  std::optional<PingData> pending_pong;
  bool pong_seen = false;
  bool rate_limit_counted = false;
};

using FrameItem = support::Result<Frame>;
using DialResult = support::Result<RelayClient>;

Clock::time_point earliest(std::initializer_list<std::optional<Clock::time_point>> ts) {
  auto best = Clock::time_point::max();
  for (const auto& t : ts)
    if (t && *t < best) best = *t;
  return best;
}

class Actor {
 public:
  explicit Actor(ActiveRelayActorOptions o)
      : url_(o.url),
        builder_(std::move(o.client_builder)),
        prio_(std::move(o.priority_inbox)),
        inbox_(std::move(o.inbox)),
        datagrams_(std::move(o.datagram_inbox)),
        received_(std::move(o.received_datagrams)),
        stop_(std::move(o.stop_token)),
        watch_(std::move(o.home_relay_watch)),
        metrics_(std::move(o.metrics)),
        t_(o.timings),
        inactive_(Clock::now() + t_.inactive_cleanup) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<support::Status> run_once();
  asio::awaitable<std::optional<DialResult>> run_dialing();
  asio::awaitable<support::Status> run_connected(RelayClient client);
  asio::awaitable<support::Status> connected_loop(RelayClient& client, ConnectionRecord& rec);
  asio::awaitable<support::Status> run_sending(const RelayClient::Sink& sink, std::vector<Frame> frames,
                                               ConnectionRecord& rec, Source<FrameItem>& frames_in);
  asio::awaitable<void> run_closing(const RelayClient::Sink& sink);
  asio::awaitable<support::Status> close_connection(const RelayClient::Sink& sink) {
    co_await run_closing(sink);
    co_return support::Status{};
  }
  asio::awaitable<support::Status> send_ping(const RelayClient::Sink& sink, ConnectionRecord& rec,
                                             Source<FrameItem>& frames_in) {
    std::vector<Frame> frames;
    frames.emplace_back(frame::Ping{rec.ping_tracker.new_ping()});
    co_return co_await run_sending(sink, std::move(frames), rec, frames_in);
  }
  asio::awaitable<bool> sleep_backoff(Clock::duration delay);
  void handle_relay_msg(Frame f, ConnectionRecord& rec);
  void set_home_relay(bool home);
  std::optional<Clock::time_point> idle_deadline() const {
    if (is_home_relay_) return std::nullopt;
    return inactive_;
  }
  bool idle_passed() const { return !is_home_relay_ && Clock::now() >= inactive_; }
  static void answer(const QueryRoute& q, bool yes) { (void)q.reply->send(std::move(yes)); }

  RelayUrl url_;
  ClientBuilder builder_;
  Source<ActiveRelayPrioMessage> prio_;
  Source<ActiveRelayMessage> inbox_;
  Source<RelaySendItem> datagrams_;
  support::async::Sender<RelayRecvDatagram> received_;
  CancellationToken stop_;
  HomeRelayWatch watch_;
  std::shared_ptr<SocketMetrics> metrics_;
  ActiveRelayTimings t_;
  Clock::time_point inactive_;
  bool is_home_relay_ = false;
};

void Actor::set_home_relay(bool home) {
  bool changed = home != is_home_relay_;
  is_home_relay_ = home;
  if (changed) QIV_DEBUG(kHomeChangedEvent, "url={} home_relay={}", url_, home);
}

asio::awaitable<void> Actor::run() {
  Backoff backoff(t_.backoff_first, t_.backoff_max);
  for (;;) {
    auto r = co_await run_once();
    if (r) break;
    auto err = std::move(r).error();
    QIV_DEBUG(kTarget, "{}", err.to_string());
    bool established = err.is(RelayConnectionError::Established);
    watch_.set_status(url_, RelayDisconnected{make_connection_failure(std::move(err))});
    if (established) {
      backoff.reset();
      continue;
    }
    auto delay = backoff.next();
    QIV_DEBUG(kTarget, "retry in {}", duration_debug(delay));
    if (!co_await sleep_backoff(delay)) break;
  }
  QIV_DEBUG(kTarget, "exiting");
}

asio::awaitable<support::Status> Actor::run_once() {
  watch_.set_status(url_, RelayConnecting{});
  auto dialed = co_await run_dialing();
  if (!dialed) co_return support::Status{};
  if (!*dialed) {
    metrics_->relay_conns_failed.inc();
    co_return support::fail(
        support::Error(make_error_code(RelayConnectionError::Dial)).caused_by(std::move(*dialed).error()));
  }
  watch_.set_status(url_, RelayConnected{});
  metrics_->relay_conns_success.inc();
  auto r = co_await run_connected(std::move(**dialed));
  metrics_->relay_conns_closed.inc();
  co_return r;
}

asio::awaitable<std::optional<DialResult>> Actor::run_dialing() {
  QIV_TRACE(kTarget, "Actor loop: connecting to relay.");
  auto ex = co_await asio::this_coro::executor;
  auto tick = Clock::now() + t_.undeliverable;
  auto dial_pair = support::async::channel<DialResult>(1);
  auto dial_tx = std::move(dial_pair.first);
  auto dial_rx = std::move(dial_pair.second);
  Source<DialResult> dial(std::move(dial_rx));
  CancellationToken dial_stop = stop_.child();
  auto bound = t_.dial_timeout;
  asio::co_spawn(
      ex,
      [](ClientBuilder b, Clock::duration bound, CancellationToken stop,
         support::async::Sender<DialResult> tx) -> asio::awaitable<void> {
        auto connect = RelayClient::connect(std::move(b));
        auto bounded = support::async::timeout(bound, std::move(connect));
        auto r = co_await stop.run_until_cancelled(std::move(bounded));
        DialResult out = [&]() -> DialResult {
          if (r) return std::move(*r);
          if (r.error().is(support::CommonError::TimedOut))
            return support::fail(support::Error(make_error_code(DialError::Timeout),
                                                fmt::format("timeout (>{}) trying to establish a connection",
                                                            duration_debug(bound))));
          return support::fail(support::Error(make_error_code(DialError::Connect)).caused_by(std::move(r).error()));
        }();
        (void)tx.try_send(std::move(out));
      }(builder_, bound, dial_stop, std::move(dial_tx)),
      asio::detached);
  struct Leave {
    CancellationToken t;
    ~Leave() { t.cancel(); }
  } leave{dial_stop};

  for (;;) {
    if (stop_.is_cancelled()) {
      QIV_DEBUG(kTarget, "Shutdown.");
      co_return std::nullopt;
    }
    if (auto m = prio_.poll()) {
      if (!*m) {
        QIV_WARN(kTarget, "Priority inbox closed, shutdown.");
        co_return std::nullopt;
      }
      answer(**m, false);
      continue;
    }
    if (auto d = dial.poll()) {
      // The dial task reports once; a queue closed without a report means
      // it was torn down, which counts as a failed connect.
      if (!*d) co_return DialResult(support::fail(support::Error(make_error_code(DialError::Connect))));
      co_return std::move(**d);
    }
    if (auto m = inbox_.poll()) {
      if (!*m) {
        QIV_DEBUG(kTarget, "Inbox closed, shutdown.");
        co_return std::nullopt;
      }
      if (auto* h = std::get_if<SetHomeRelay>(&**m)) set_home_relay(h->home);
      continue;
    }
    auto now = Clock::now();
    if (now >= tick) {
      tick = now + t_.undeliverable;
      inactive_ = now + t_.inactive_cleanup;
      bool dropped = false;
      while (auto item = datagrams_.poll()) {
        if (!*item) break;
        dropped = true;
      }
      if (dropped)
        QIV_DEBUG(kTarget, "Dropping datagrams to send. UNDELIVERABLE_DATAGRAM_TIMEOUT={}",
                  duration_debug(t_.undeliverable));
      continue;
    }
    if (idle_passed()) {
      QIV_DEBUG(kTarget, "Inactive, exiting. RELAY_INACTIVE_CLEANUP_TIME={}", duration_debug(t_.inactive_cleanup));
      co_return std::nullopt;
    }
    std::vector<asio::awaitable<void>> arms;
    arms.push_back(arm_cancelled(stop_));
    arms.push_back(prio_.arm());
    arms.push_back(dial.arm());
    arms.push_back(inbox_.arm());
    arms.push_back(arm_deadline(earliest({tick, idle_deadline()})));
    co_await wait_any(std::move(arms));
  }
}

void Actor::handle_relay_msg(Frame f, ConnectionRecord& rec) {
  if (auto* d = std::get_if<frame::RecvDatagrams>(&f)) {
    QIV_TRACE(kTarget, "received msg len={}", d->datagrams.contents.size());
    if (!rec.last_src || *rec.last_src != d->peer) {
      rec.last_src = d->peer;
      rec.seen_endpoints.insert(d->peer);
    }
    auto st = received_.try_send(RelayRecvDatagram{url_, d->peer, std::move(d->datagrams)});
    if (!st) QIV_WARN(kTarget, "Dropping received relay packet: {}", st.error().to_string());
  } else if (auto* g = std::get_if<frame::EndpointGone>(&f)) {
    rec.seen_endpoints.erase(g->peer);
  } else if (auto* s = std::get_if<frame::Status>(&f)) {
    if (s->code == static_cast<std::uint8_t>(StatusCode::Healthy)) {
      QIV_INFO(kTarget, "Relay server reports: {}", status_text(s->code));
    } else if (s->code == static_cast<std::uint8_t>(StatusCode::RateLimited)) {
      QIV_WARN(kTarget, "{}", status_text(s->code));
      if (!rec.rate_limit_counted) {
        rec.rate_limit_counted = true;
        metrics_->relay_conns_ratelimited.inc();
      }
    } else {
      QIV_WARN(kTarget, "Relay server reports problem: {}", status_text(s->code));
    }
  } else if (std::holds_alternative<frame::Restarting>(f)) {
    QIV_TRACE(kTarget, "Ignoring {}", debug(f));
  } else if (auto* p = std::get_if<frame::Ping>(&f)) {
    rec.pending_pong = p->data;
  } else if (auto* p = std::get_if<frame::Pong>(&f)) {
    rec.ping_tracker.pong_received(p->data);
    rec.pong_seen = true;
  } else if (auto* h = std::get_if<frame::Health>(&f)) {
    QIV_WARN(kTarget, "Relay server reports problem: {}", h->problem);
  } else {
    QIV_DEBUG(kTarget, "unexpected frame from the relay: {}", debug(f));
  }
}

// A frame from the relay, or the RunError that ends the connection.
std::optional<support::Result<Frame>> take_frame(Source<FrameItem>& in) {
  auto item = in.poll();
  if (!item) return std::nullopt;
  if (!*item) return support::fail(run_error(RunError::StreamClosedServer));
  if (!**item) return support::fail(run_error(RunError::ClientStreamRead, std::move(**item).error()));
  return std::move(**item);
}

asio::awaitable<support::Status> Actor::run_connected(RelayClient client) {
  QIV_TRACE(kTarget, "Actor loop: connected to relay");
  QIV_DEBUG(kConnectedEvent, "url={} home_relay={}", url_, is_home_relay_);
  ConnectionRecord rec(t_.ping_timeout);
  auto r = co_await connected_loop(client, rec);
  if (r) co_return r;
  auto kind = rec.pong_seen ? RelayConnectionError::Established : RelayConnectionError::Handshake;
  co_return support::fail(support::Error(make_error_code(kind)).caused_by(std::move(r).error()));
}

asio::awaitable<support::Status> Actor::connected_loop(RelayClient& client, ConnectionRecord& rec) {
  auto sink = client.sink();
  Source<FrameItem> frames_in(std::move(client.frames()));
  auto ping_at = Clock::now();  // the first tick is immediate

  for (;;) {
    if (rec.pending_pong) {
      auto data = *rec.pending_pong;
      rec.pending_pong.reset();
      std::vector<Frame> pong;
      pong.emplace_back(frame::Pong{data});
      QIV_CO_TRY_VOID(co_await run_sending(sink, std::move(pong), rec, frames_in));
      continue;
    }
    if (stop_.is_cancelled()) {
      QIV_DEBUG(kTarget, "Shutdown.");
      co_return co_await close_connection(sink);
    }
    if (auto m = prio_.poll()) {
      if (!*m) {
        QIV_WARN(kTarget, "Priority inbox closed, shutdown.");
        co_return co_await close_connection(sink);
      }
      answer(**m, rec.seen_endpoints.contains((*m)->endpoint));
      continue;
    }
    auto now = Clock::now();
    if (auto dl = rec.ping_tracker.deadline(); dl && now >= *dl) co_return support::fail(run_error(RunError::PingTimeout));
    if (now >= ping_at) {
      ping_at = now + t_.ping_period;
      QIV_CO_TRY_VOID(co_await send_ping(sink, rec, frames_in));
      continue;
    }
    if (auto m = inbox_.poll()) {
      if (!*m) {
        QIV_WARN(kTarget, "Inbox closed, shutdown.");
        co_return co_await close_connection(sink);
      }
      if (auto* h = std::get_if<SetHomeRelay>(&**m)) {
        set_home_relay(h->home);
        if (h->home) watch_.set_status(url_, RelayConnected{});
      } else {
        const auto& check = std::get<CheckConnection>(**m);
        auto local = client.local_addr();
        if (!local) co_return support::fail(run_error(RunError::LocalAddrMissing));
        if (std::find(check.local_ips.begin(), check.local_ips.end(), local->ip()) == check.local_ips.end())
          co_return support::fail(run_error(RunError::LocalIpInvalid));
        QIV_CO_TRY_VOID(co_await send_ping(sink, rec, frames_in));
      }
      continue;
    }
    if (auto first = datagrams_.poll()) {
      if (!*first) {
        QIV_WARN(kTarget, "Datagram inbox closed, shutdown");
        co_return co_await close_connection(sink);
      }
      std::vector<Frame> batch;
      std::size_t bytes = 0;
      auto add = [&](RelaySendItem item) {
        bytes += item.datagrams.contents.size();
        batch.push_back(frame::SendDatagrams{item.dest, std::move(item.datagrams)});
      };
      add(std::move(**first));
      while (batch.size() < kSendBatch) {
        auto more = datagrams_.poll();
        if (!more || !*more) break;
        add(std::move(**more));
      }
      inactive_ = Clock::now() + t_.inactive_cleanup;
      metrics_->send_relay.add(bytes);
      QIV_CO_TRY_VOID(co_await run_sending(sink, std::move(batch), rec, frames_in));
      continue;
    }
    if (auto f = take_frame(frames_in)) {
      if (!*f) co_return std::unexpected(std::move(*f).error());
      handle_relay_msg(std::move(**f), rec);
      ping_at = Clock::now() + t_.ping_period;
      continue;
    }
    if (idle_passed()) {
      QIV_DEBUG(kTarget, "Inactive for {}, exiting (running).", duration_debug(t_.inactive_cleanup));
      co_return co_await close_connection(sink);
    }
    std::vector<asio::awaitable<void>> arms;
    arms.push_back(arm_cancelled(stop_));
    arms.push_back(prio_.arm());
    arms.push_back(inbox_.arm());
    arms.push_back(datagrams_.arm());
    arms.push_back(frames_in.arm());
    arms.push_back(arm_deadline(earliest({ping_at, rec.ping_tracker.deadline(), idle_deadline()})));
    co_await wait_any(std::move(arms));
  }
}

asio::awaitable<support::Status> Actor::run_sending(const RelayClient::Sink& sink, std::vector<Frame> frames,
                                                    ConnectionRecord& rec, Source<FrameItem>& frames_in) {
  auto ex = co_await asio::this_coro::executor;
  auto done_pair = support::async::channel<support::Status>(1);
  auto done_tx = std::move(done_pair.first);
  auto done_rx = std::move(done_pair.second);
  Source<support::Status> done(std::move(done_rx));
  asio::co_spawn(
      ex,
      [](RelayClient::Sink sink, std::vector<Frame> frames,
         support::async::Sender<support::Status> tx) -> asio::awaitable<void> {
        auto r = co_await sink.send(std::move(frames));
        (void)tx.try_send(std::move(r));
      }(sink, std::move(frames), std::move(done_tx)),
      asio::detached);
  auto deadline = Clock::now() + t_.send_timeout;
  for (;;) {
    if (stop_.is_cancelled()) co_return support::Status{};
    auto now = Clock::now();
    if (now >= deadline) co_return support::fail(run_error(RunError::SendTimeout));
    if (auto m = prio_.poll()) {
      if (!*m) {
        QIV_WARN(kTarget, "Priority inbox closed, shutdown.");
        co_return support::Status{};
      }
      answer(**m, rec.seen_endpoints.contains((*m)->endpoint));
      continue;
    }
    if (auto r = done.poll()) {
      if (!*r) co_return support::Status{};
      if (!**r) co_return support::fail(run_error(RunError::ClientStreamWrite, std::move(**r).error()));
      co_return support::Status{};
    }
    if (auto dl = rec.ping_tracker.deadline(); dl && now >= *dl) co_return support::fail(run_error(RunError::PingTimeout));
    if (auto f = take_frame(frames_in)) {
      if (!*f) co_return std::unexpected(std::move(*f).error());
      handle_relay_msg(std::move(**f), rec);
      continue;
    }
    if (idle_passed()) {
      QIV_DEBUG(kTarget, "Inactive for {}, exiting (sending).", duration_debug(t_.inactive_cleanup));
      co_return support::Status{};
    }
    std::vector<asio::awaitable<void>> arms;
    arms.push_back(arm_cancelled(stop_));
    arms.push_back(prio_.arm());
    arms.push_back(done.arm());
    arms.push_back(frames_in.arm());
    arms.push_back(arm_deadline(earliest({deadline, rec.ping_tracker.deadline(), idle_deadline()})));
    co_await wait_any(std::move(arms));
  }
}

asio::awaitable<void> Actor::run_closing(const RelayClient::Sink& sink) {
  auto ex = co_await asio::this_coro::executor;
  auto done_pair = support::async::channel<support::Status>(1);
  auto done_tx = std::move(done_pair.first);
  auto done_rx = std::move(done_pair.second);
  Source<support::Status> done(std::move(done_rx));
  asio::co_spawn(
      ex,
      [](RelayClient::Sink sink, support::async::Sender<support::Status> tx) -> asio::awaitable<void> {
        auto r = co_await sink.close();
        (void)tx.try_send(std::move(r));
      }(sink, std::move(done_tx)),
      asio::detached);
  auto deadline = Clock::now() + t_.close_bound;
  bool prio_open = true;
  for (;;) {
    if (prio_open) {
      if (auto m = prio_.poll()) {
        if (!*m)
          prio_open = false;
        else
          answer(**m, false);
        continue;
      }
    }
    if (auto r = done.poll()) {
      if (*r && !**r) QIV_DEBUG(kTarget, "Failed to close client sink gracefully: {}", (*r)->error().to_string());
      co_return;
    }
    if (Clock::now() >= deadline) {
      QIV_DEBUG(kTarget, "Relay server did not close within {}.", duration_debug(t_.close_bound));
      co_return;
    }
    std::vector<asio::awaitable<void>> arms;
    if (prio_open) arms.push_back(prio_.arm());
    arms.push_back(done.arm());
    arms.push_back(arm_deadline(deadline));
    co_await wait_any(std::move(arms));
  }
}

asio::awaitable<bool> Actor::sleep_backoff(Clock::duration delay) {
  auto until = Clock::now() + delay;
  for (;;) {
    if (stop_.is_cancelled()) {
      QIV_DEBUG(kTarget, "Shutdown.");
      co_return false;
    }
    if (auto m = prio_.poll()) {
      if (!*m) {
        QIV_WARN(kTarget, "Priority inbox closed, shutdown.");
        co_return false;
      }
      answer(**m, false);
      continue;
    }
    if (auto m = inbox_.poll()) {
      if (!*m) {
        QIV_DEBUG(kTarget, "Inbox closed, shutdown.");
        co_return false;
      }
      if (auto* h = std::get_if<SetHomeRelay>(&**m)) set_home_relay(h->home);
      continue;
    }
    if (idle_passed()) {
      QIV_DEBUG(kTarget, "Inactive, exiting. RELAY_INACTIVE_CLEANUP_TIME={}", duration_debug(t_.inactive_cleanup));
      co_return false;
    }
    if (auto item = datagrams_.poll()) {
      if (!*item) {
        QIV_WARN(kTarget, "Datagram inbox closed, shutdown.");
        co_return false;
      }
      continue;  // dropped: there is no connection to carry it
    }
    if (Clock::now() >= until) co_return true;
    std::vector<asio::awaitable<void>> arms;
    arms.push_back(arm_cancelled(stop_));
    arms.push_back(prio_.arm());
    arms.push_back(inbox_.arm());
    arms.push_back(datagrams_.arm());
    arms.push_back(arm_deadline(earliest({until, idle_deadline()})));
    co_await wait_any(std::move(arms));
  }
}

}  // namespace

const std::error_category& run_error_category() {
  static const FixedCategory<RunError> c("relay-run", run_error_text);
  return c;
}
const std::error_category& dial_error_category() {
  static const FixedCategory<DialError> c("relay-dial", dial_error_text);
  return c;
}
const std::error_category& relay_connection_error_category() {
  static const FixedCategory<RelayConnectionError> c("relay-connection", relay_connection_error_text);
  return c;
}

std::string duration_debug(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
}

std::shared_ptr<const RelayConnectionFailure> make_connection_failure(support::Error e) {
  std::optional<std::string> reason;
  auto chain = e.chain();
  // Dial -> Connect -> the client's handshake failure -> the refusal.
  if (chain.size() >= 2 && e.is(RelayConnectionError::Dial) && chain[1].code == make_error_code(DialError::Connect))
    reason = auth_denied_reason(e);
  return RelayConnectionFailure::create(std::move(e), std::move(reason));
}

asio::awaitable<void> run_active_relay_actor(ActiveRelayActorOptions options) {
  Actor actor(std::move(options));
  co_await actor.run();
}

}  // namespace varrow::socket::transports::relay
