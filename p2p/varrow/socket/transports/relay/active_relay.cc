/*
 * Keeps one relay connection going for as long as it is wanted: dial, serve, and after a failure
 * dial again, at once or after a back-off. Each phase is a loop that polls its sources in a fixed
 * order, handles what it finds, starts again from the top, and sleeps on one shared `Wake` when
 * nothing is left. Writes run in a separate coroutine, so a slow relay does not hold up queries or
 * the stop signal. A phase that ends with success ends the actor; an error leads to another dial.
 * The state has no locks and relies on a single strand.
 */
#include "varrow/socket/transports/relay/active_relay.h"

#include <algorithm>
#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
// How many encoded bytes one write of the connection's writer takes at
// most, and how many bytes of datagrams the actor queues for the writer
// before it leaves the rest in its inbox (whose drops then push back).
constexpr std::size_t kWriteBudget = 512 * 1024;
// Twice the write budget, so a full queue still holds work for the next write while one is under
// way. Both limits are tested before an item is added, so the last item may overshoot them.
constexpr std::size_t kWriterQueueLimit = 1024 * 1024;

// The name is kept as a bare pointer and must outlive the category; the users below pass string
// literals. `message` casts any integer to the enum, so the text functions need their fallback
// after the switch for values that are no enumerator.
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
// The outer code is what callers test with `is`; the cause stays in the chain for the log.
support::Error run_error(RunError e, support::Error cause) {
  return support::Error(make_error_code(e)).caused_by(std::move(cause));
}

// The exponential back-off between failed attempts: each base delay twice
// the last, capped, plus a random extra below the delay itself.
class Backoff {
 public:
  Backoff(Clock::duration first, Clock::duration max) : next_(first), first_(first), max_(max), rng_(seed()) {}
  // With first = 1 s and max = 5 s the bases are 1, 2, 4, 5, 5 s and so on. The extra comes on top
  // of the cap, so a returned delay may reach just under twice `max_`.
  Clock::duration next() {
    auto base = std::min(next_, max_);
    next_ = std::min(next_ * 2, max_);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base).count();
    // The distribution needs its lower bound not to exceed the upper one, so a zero delay uses the
    // range 0 to 0.
    std::uniform_int_distribution<std::int64_t> extra(0, ns > 0 ? ns - 1 : 0);
    return base + std::chrono::nanoseconds(extra(rng_));
  }
  void reset() { next_ = first_; }

 private:
  static std::uint64_t seed() {
    std::uint64_t s;
    // A random seed gives separate actors different extras, so they do not retry in step after a
    // common outage.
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
  // A new ping replaces one still waiting, together with its deadline; a late pong to the old data
  // then no longer matches and is ignored.
  PingData new_ping() {
    PingData d;
    support::random_bytes(d);
    auto now = Clock::now();
    outstanding_ = Outstanding{d, now, now + timeout()};
    return d;
  }
  void pong_received(const PingData& d) {
    // Only the pong to the outstanding ping may set the round trip and clear the deadline.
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
    // Three round trips, within limits: with a default of 5 s, a round trip of 100 ms gives 500
    // ms, 400 ms gives 1.2 s, and 2 s gives 5 s. `std::clamp` requires the low bound not to exceed
    // the high one, so the default timeout must be at least 500 ms.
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

// The state of one connection. It is built anew for each, so the measured round trip and both
// flags start over after a reconnect.
struct ConnectionRecord {
  ConnectionRecord(Clock::duration ping_timeout, std::shared_ptr<DatagramRoute> r)
      : ping_tracker(ping_timeout), route(std::move(r)) {}
  PingTracker ping_tracker;
  std::shared_ptr<DatagramRoute> route;  // the peers heard from, and when the relay last spoke
  // One slot is enough: the loop takes one frame per pass and answers a pending ping before it
  // takes the next.
  std::optional<PingData> pending_pong;
  // Decides how a later failure is reported: as an established connection lost, or as a handshake
  // that never completed.
  bool pong_seen = false;
  bool rate_limit_counted = false;
};

using FrameItem = support::Result<Frame>;
using DialResult = support::Result<RelayClient>;

// An empty entry means no deadline. If all are empty the result is the maximum time point, so the
// sleep ends only by a notification.
Clock::time_point earliest(std::initializer_list<std::optional<Clock::time_point>> ts) {
  auto best = Clock::time_point::max();
  for (const auto& t : ts)
    if (t && *t < best) best = *t;
  return best;
}

// The one writer of a connection: control frames (pings, pongs) first,
// then the datagrams queued for it, whose frames the senders encoded and
// which go out as they are, many in one write, for as long as the
// connection lives. The actor
// hands it work and reads its state; the writer rings the actor when a
// write fails, when the actor waits for room, and when a write starts that
// the actor asked to hear of (to time it out).
//
// Thread-safety: the actor's strand.
class Writer {
 public:
  Writer(RelayClient::Sink sink, const asio::any_io_executor& ex, std::shared_ptr<Wake> actor_wake)
      : s_(std::make_shared<State>(std::move(sink), ex, std::move(actor_wake))) {
    asio::co_spawn(ex, run(s_), asio::detached);
  }
  // Only sets the flag and wakes the coroutine. The coroutine owns a share of the state, so it can
  // finish a write after the Writer is gone.
  ~Writer() { stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void push(Frame control) {
    s_->control.push_back(std::move(control));
    // Wakes the writer if it is waiting. During a write this does nothing, and nothing is lost, as
    // the writer looks at both queues again after each write.
    s_->kick.cancel();
  }
  void push(RelaySendItem item) {
    // The size is counted before the move takes the frame away.
    s_->queued += item.frame.size();
    s_->items.push_back(std::move(item));
    s_->kick.cancel();
  }
  bool has_room() const { return s_->queued < kWriterQueueLimit; }
  // Rings the actor once the queue has room again.
  void want_room() { s_->room_wanted = true; }
  // Rings the actor when the next write starts (none is under way now).
  void want_start() { s_->start_wanted = true; }
  std::optional<Clock::time_point> busy_since() const { return s_->busy_since; }
  const std::optional<support::Error>& failure() const { return s_->failure; }
  // Ends the writer at its wait; a write under way ends on its own (the
  // connection shares it) and nothing more is written.
  void stop() {
    s_->stopped = true;
    s_->kick.cancel();
  }

 private:
  struct State {
    State(RelayClient::Sink k, const asio::any_io_executor& ex, std::shared_ptr<Wake> w)
        : sink(std::move(k)), kick(ex), wake(std::move(w)) {}
    RelayClient::Sink sink;
    asio::steady_timer kick;
    std::shared_ptr<Wake> wake;
    std::vector<Frame> control;
    std::deque<RelaySendItem> items;
    std::size_t queued = 0;  // bytes of the frames in `items`
    // The write under way: the control frames encoded, the items whose
    // frames it writes as they are (their buffers go back to their pool
    // after it), and the pieces in order.
    std::vector<std::uint8_t> control_bytes;
    std::vector<RelaySendItem> writing;
    std::vector<std::span<const std::uint8_t>> pieces;
    // Set only while a write is under way; the actor measures its send timeout from here.
    std::optional<Clock::time_point> busy_since;
    std::optional<support::Error> failure;
    // The two wishes hold for one ring each: the writer clears them when it notifies the actor.
    bool room_wanted = false, start_wanted = false, stopped = false;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> s) {
    while (!s->stopped) {
      if (s->control.empty() && s->items.empty()) {
        // The timer never expires by itself; `kick.cancel()` ends the wait. The resulting error is
        // swallowed and the loop tests its conditions again, the stop flag first.
        s->kick.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await s->kick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      s->control_bytes.clear();
      // Control frames are all taken, without a limit, but their bytes count towards the budget of
      // the datagrams.
      for (const auto& f : s->control) encode(f, s->control_bytes);
      s->control.clear();
      std::size_t budget = s->control_bytes.size();
      // The budget is tested before each item. With items of 300 KiB and no control frames, the
      // first two are taken (600 KiB) and the third waits for the next write. A single item above
      // the budget still goes out.
      while (!s->items.empty() && budget < kWriteBudget) {
        auto& item = s->items.front();
        s->queued -= item.frame.size();
        budget += item.frame.size();
        s->writing.push_back(std::move(item));
        s->items.pop_front();
      }
      s->pieces.clear();
      if (!s->control_bytes.empty()) s->pieces.push_back(s->control_bytes);
      // The pieces are views into `control_bytes` and `writing`, so they are collected once both
      // are complete, and neither may change until the write has ended.
      for (const auto& w : s->writing) s->pieces.push_back(w.frame.span());
      // Rings before the write rather than after it, so the actor can refill the queue while the
      // bytes go out.
      if (s->room_wanted && s->queued < kWriterQueueLimit) {
        s->room_wanted = false;
        s->wake->notify();
      }
      // Set before the notification below, so the actor finds the start time when it wakes.
      s->busy_since = Clock::now();
      if (s->start_wanted) {
        s->start_wanted = false;
        s->wake->notify();
      }
      // New frames may be pushed during this wait. They go to `control` and `items`, which the
      // write does not touch, because its own items were moved to `writing`.
      auto r = co_await s->sink.write(std::span<const std::span<const std::uint8_t>>(s->pieces));
      s->busy_since.reset();
      s->pieces.clear();
      s->writing.clear();
      // Once stopped, the result is of no use and the actor may be gone, so it is not rung.
      if (s->stopped) co_return;
      if (!r) {
        // The writer ends here for good. The actor sees the failure at the top of its loop and
        // gives up the connection.
        s->failure = std::move(r).error();
        s->wake->notify();
        co_return;
      }
    }
  }

  std::shared_ptr<State> s_;
};

class Actor {
 public:
  Actor(ActiveRelayActorOptions o, const asio::any_io_executor& ex)
      : ex_(ex),
        wake_(Wake::make(ex)),
        url_(o.url),
        builder_(std::move(o.client_builder)),
        prio_(std::move(o.priority_inbox), ex, wake_),
        inbox_(std::move(o.inbox), ex, wake_),
        datagrams_(std::move(o.datagram_inbox), ex, wake_),
        received_(std::move(o.received_datagrams)),
        received_buffers_(std::move(o.received_buffers)),
        received_shares_(std::move(o.received_shares)),
        stop_(std::move(o.stop_token)),
        stop_watch_(support::async::start_pump<bool>(ex, wake_, support::async::once_cancelled(stop_))),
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
  asio::awaitable<void> run_closing(const RelayClient::Sink& sink);
  // The writer is stopped first, so no new write starts once closing has begun. The result is
  // success on purpose: it tells `run` to leave instead of dialling again.
  asio::awaitable<support::Status> close_connection(Writer& writer, const RelayClient::Sink& sink) {
    writer.stop();
    co_await run_closing(sink);
    co_return support::Status{};
  }
  static void send_ping(Writer& writer, ConnectionRecord& rec) {
    writer.push(Frame(frame::Ping{rec.ping_tracker.new_ping()}));
  }
  asio::awaitable<bool> sleep_backoff(Clock::duration delay);
  void handle_relay_msg(Frame f, ConnectionRecord& rec);
  void set_home_relay(bool home);
  // The home relay has no idle deadline, so its connection is kept even when nothing is sent.
  std::optional<Clock::time_point> idle_deadline() const {
    if (is_home_relay_) return std::nullopt;
    return inactive_;
  }
  bool idle_passed() const { return !is_home_relay_ && Clock::now() >= inactive_; }
  // The result of the send is ignored: whoever asked may no longer be waiting.
  static void answer(const QueryRoute& q, bool yes) { (void)q.reply->send(std::move(yes)); }

  // Members are initialised in this order, whatever the constructor's list says: `wake_` must come
  // before the sources that share it, `stop_` before its watch, and `t_` before `inactive_`.
  asio::any_io_executor ex_;
  std::shared_ptr<Wake> wake_;
  RelayUrl url_;
  ClientBuilder builder_;
  Source<ActiveRelayPrioMessage> prio_;
  Source<ActiveRelayMessage> inbox_;
  Source<RelaySendItem> datagrams_;
  support::async::Sender<RelayRecvDatagram> received_;
  std::shared_ptr<BytePool> received_buffers_;
  std::shared_ptr<ReceivedShares> received_shares_;
  CancellationToken stop_;
  support::async::Pump<bool> stop_watch_;  // rings the loop at the stop
  HomeRelayWatch watch_;
  std::shared_ptr<SocketMetrics> metrics_;
  ActiveRelayTimings t_;
  // The time at which a relay that is not home counts as idle. Datagrams sent on a connection move
  // it forward, and so does each tick while dialling; received frames do not.
  Clock::time_point inactive_;
  bool is_home_relay_ = false;
  std::shared_ptr<DatagramRoute> route_;  // the last dial's
};

void Actor::set_home_relay(bool home) {
  bool changed = home != is_home_relay_;
  is_home_relay_ = home;
  if (changed) QIV_DEBUG(kHomeChangedEvent, "url={} home_relay={}", url_, home);
}

// Success from `run_once` means leave, an error means try again. A lost established connection is
// dialled again at once with the back-off reset; a failed dial, or a connection that never saw a
// pong, waits for a growing delay.
asio::awaitable<void> Actor::run() {
  Backoff backoff(t_.backoff_first, t_.backoff_max);
  for (;;) {
    auto r = co_await run_once();
    if (r) break;
    auto err = std::move(r).error();
    QIV_DEBUG(kTarget, "{}", err.to_string());
    // Read before the error is moved into the status below.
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
  // No result means the dial loop was told to leave, which is not a failure.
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

// The dial runs in a task of its own, so this loop can still answer queries, follow the stop token
// and drop stale datagrams. An empty result means the actor should exit; otherwise it is the
// outcome of the dial.
asio::awaitable<std::optional<DialResult>> Actor::run_dialing() {
  QIV_TRACE(kTarget, "Actor loop: connecting to relay.");
  auto ex = co_await asio::this_coro::executor;
  auto tick = Clock::now() + t_.undeliverable;
  auto dial_pair = support::async::channel<DialResult>(1);
  auto dial_tx = std::move(dial_pair.first);
  auto dial_rx = std::move(dial_pair.second);
  Source<DialResult> dial(std::move(dial_rx), ex, wake_);
  // A child token lets this function end the dial without cancelling the actor's own token, while
  // a stop of the actor still reaches the dial.
  CancellationToken dial_stop = stop_.child();
  auto bound = t_.dial_timeout;
  // The dial consumes its builder, so it gets a copy and `builder_` stays usable for the next
  // attempt.
  auto builder = builder_;
  // Each dial gets a new route, so peers heard from on an earlier connection do not count as seen
  // on this one.
  builder.route = std::make_shared<DatagramRoute>(url_, received_, received_buffers_,
                                                  RelayAddrMap::kDefaultSourcesPerRelay, received_shares_);
  route_ = builder.route;
  asio::co_spawn(
      ex,
      [](ClientBuilder b, Clock::duration bound, CancellationToken stop,
         support::async::Sender<DialResult> tx) -> asio::awaitable<void> {
        // The task may outlive the function that starts it, so all it needs is passed as
        // arguments, which live in the coroutine's frame, and nothing is captured.
        auto connect = RelayClient::connect(std::move(b));
        auto bounded = support::async::timeout(bound, std::move(connect));
        auto r = co_await stop.run_until_cancelled(std::move(bounded));
        DialResult out = [&]() -> DialResult {
          if (r) return std::move(*r);
          // Running out of time gets its own code; any other error, a cancellation included, is
          // reported as a failed connect with its cause.
          if (r.error().is(support::CommonError::TimedOut))
            return support::fail(support::Error(make_error_code(DialError::Timeout),
                                                fmt::format("timeout (>{}) trying to establish a connection",
                                                            duration_debug(bound))));
          return support::fail(support::Error(make_error_code(DialError::Connect)).caused_by(std::move(r).error()));
        }();
        (void)tx.try_send(std::move(out));
      }(std::move(builder), bound, dial_stop, std::move(dial_tx)),
      asio::detached);
  // Cancels the dial on every way out of the loop, early exits included.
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
      // Without a connection no endpoint has been heard from, so the answer is no.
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
      // A connection check is dropped here, as there is no connection to check.
      if (auto* h = std::get_if<SetHomeRelay>(&**m)) set_home_relay(h->home);
      continue;
    }
    auto now = Clock::now();
    // At each tick the queued datagrams are thrown away rather than sent late, and the idle
    // deadline moves on whether there were any or not. With a tick of 3 s and an idle time of 60
    // s, the idle exit below can only happen before the first tick.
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
    const auto wake_at = earliest({tick, idle_deadline()});
    co_await wake_->sleep_until(wake_at);
  }
}

void Actor::handle_relay_msg(Frame f, ConnectionRecord& rec) {
  if (auto* d = std::get_if<frame::RecvDatagrams>(&f)) {
    rec.route->deliver(DatagramsView{FrameType::RecvDatagrams, d->peer, d->datagrams.segment_size,
                                     d->datagrams.ecn, d->datagrams.contents});
  } else if (auto* g = std::get_if<frame::EndpointGone>(&f)) {
    // From now on a query for this peer is answered with no.
    rec.route->forget(g->peer);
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
    // Any pong marks the connection as working, even one whose data matches no outstanding ping;
    // only the round trip needs the match.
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
  // Unpacks three layers: nothing waiting gives an empty result, a closed queue means the server
  // ended the stream, and an error in the item is a failed read.
  auto item = in.poll();
  if (!item) return std::nullopt;
  if (!*item) return support::fail(run_error(RunError::StreamClosedServer));
  if (!**item) return support::fail(run_error(RunError::ClientStreamRead, std::move(**item).error()));
  return std::move(**item);
}

asio::awaitable<support::Status> Actor::run_connected(RelayClient client) {
  QIV_TRACE(kTarget, "Actor loop: connected to relay");
  QIV_DEBUG(kConnectedEvent, "url={} home_relay={}", url_, is_home_relay_);
  ConnectionRecord rec(t_.ping_timeout, route_);
  auto r = co_await connected_loop(client, rec);
  if (r) co_return r;
  // The first ping goes out early, so a working relay is soon known by its pong. A loss before
  // that counts as a failed handshake and leads to the back-off; a loss after it leads to an
  // immediate redial.
  auto kind = rec.pong_seen ? RelayConnectionError::Established : RelayConnectionError::Handshake;
  co_return support::fail(support::Error(make_error_code(kind)).caused_by(std::move(r).error()));
}

// The order of the checks is their priority: failures and timeouts first, then pongs, the stop,
// queries, pings, messages, datagrams, and frames from the relay. Most steps start the loop again,
// so urgent work is looked at before the next item of lesser work. An error return leads to a
// redial, a return through `close_connection` ends the actor.
asio::awaitable<support::Status> Actor::connected_loop(RelayClient& client, ConnectionRecord& rec) {
  auto sink = client.sink();
  Source<FrameItem> frames_in(std::move(client.frames()), ex_, wake_);
  Writer writer(sink, ex_, wake_);
  auto ping_at = Clock::now();  // the first tick is immediate

  for (;;) {
    if (writer.failure()) co_return support::fail(run_error(RunError::ClientStreamWrite, *writer.failure()));
    auto now = Clock::now();
    // A write that started at 0 s with a send timeout of 10 s ends the connection at 10 s, even
    // though the write itself has not returned.
    if (auto busy = writer.busy_since(); busy && now >= *busy + t_.send_timeout)
      co_return support::fail(run_error(RunError::SendTimeout));
    if (rec.pending_pong) {
      writer.push(Frame(frame::Pong{*rec.pending_pong}));
      rec.pending_pong.reset();
      continue;
    }
    if (stop_.is_cancelled()) {
      QIV_DEBUG(kTarget, "Shutdown.");
      co_return co_await close_connection(writer, sink);
    }
    if (auto m = prio_.poll()) {
      if (!*m) {
        QIV_WARN(kTarget, "Priority inbox closed, shutdown.");
        co_return co_await close_connection(writer, sink);
      }
      answer(**m, rec.route->has_seen((*m)->endpoint));
      continue;
    }
    if (auto dl = rec.ping_tracker.deadline(); dl && now >= *dl) co_return support::fail(run_error(RunError::PingTimeout));
    // Pings follow silence: whatever the relay sent (the reader notes it)
    // moves the next ping back.
    ping_at = std::max(ping_at, rec.route->last_heard() + t_.ping_period);
    // With a period of 15 s and a ping due at 15 s, a frame heard at 10 s moves the ping to 25 s.
    // The due time only ever moves forward.
    if (now >= ping_at) {
      ping_at = now + t_.ping_period;
      send_ping(writer, rec);
      continue;
    }
    if (auto m = inbox_.poll()) {
      if (!*m) {
        QIV_WARN(kTarget, "Inbox closed, shutdown.");
        co_return co_await close_connection(writer, sink);
      }
      if (auto* h = std::get_if<SetHomeRelay>(&**m)) {
        set_home_relay(h->home);
        // The connected status is otherwise set only right after a dial, so a relay that becomes
        // home later has to publish it again.
        if (h->home) watch_.set_status(url_, RelayConnected{});
      } else {
        const auto& check = std::get<CheckConnection>(**m);
        auto local = client.local_addr();
        if (!local) co_return support::fail(run_error(RunError::LocalAddrMissing));
        if (std::find(check.local_ips.begin(), check.local_ips.end(), local->ip()) == check.local_ips.end())
          co_return support::fail(run_error(RunError::LocalIpInvalid));
        send_ping(writer, rec);
      }
      continue;
    }
    if (writer.has_room()) {
      std::size_t bytes = 0;
      bool closed = false;
      // What does not fit stays in the inbox, which then fills up and makes its senders feel the
      // slow relay.
      while (writer.has_room()) {
        auto item = datagrams_.poll();
        if (!item) break;
        if (!*item) {
          closed = true;
          break;
        }
        // Counts the contents only, and before the move; the writer's queue counts whole encoded
        // frames.
        bytes += contents_len(**item);
        writer.push(std::move(**item));
      }
      if (bytes > 0) {
        inactive_ = Clock::now() + t_.inactive_cleanup;
        metrics_->send_relay.add(bytes);
      }
      // Handled after the counting, so the datagrams taken before the closure are included in the
      // metric.
      if (closed) {
        QIV_WARN(kTarget, "Datagram inbox closed, shutdown");
        co_return co_await close_connection(writer, sink);
      }
    } else {
      // Datagrams left in the inbox may not ring again, so without this the actor could sleep
      // although the queue has drained.
      writer.want_room();
    }
    // The datagram step above does not restart the loop, so steady sending cannot keep frames from
    // being read: each pass that gets this far takes one.
    if (auto f = take_frame(frames_in)) {
      if (!*f) co_return std::unexpected(std::move(*f).error());
      handle_relay_msg(std::move(**f), rec);
      continue;
    }
    if (idle_passed()) {
      QIV_DEBUG(kTarget, "Inactive for {}, exiting (running).", duration_debug(t_.inactive_cleanup));
      co_return co_await close_connection(writer, sink);
    }
    // With no write under way there is no time to sleep until, yet one may start as soon as this
    // coroutine waits. The ring at its start lets the next pass work out the send deadline.
    std::optional<Clock::time_point> send_deadline;
    if (auto busy = writer.busy_since())
      send_deadline = *busy + t_.send_timeout;
    else
      writer.want_start();
    const auto wake_at = earliest({ping_at, rec.ping_tracker.deadline(), idle_deadline(), send_deadline});
    co_await wake_->sleep_until(wake_at);
  }
}

// Closes the sink in a task with its own copy of it, and waits for at most `close_bound`. Queries
// are still answered meanwhile, so nobody waits on a connection that is going away.
asio::awaitable<void> Actor::run_closing(const RelayClient::Sink& sink) {
  auto done_pair = support::async::channel<support::Status>(1);
  auto done_tx = std::move(done_pair.first);
  auto done_rx = std::move(done_pair.second);
  Source<support::Status> done(std::move(done_rx), ex_, wake_);
  asio::co_spawn(
      ex_,
      [](RelayClient::Sink sink, support::async::Sender<support::Status> tx) -> asio::awaitable<void> {
        auto r = co_await sink.close();
        (void)tx.try_send(std::move(r));
      }(sink, std::move(done_tx)),
      asio::detached);
  auto deadline = Clock::now() + t_.close_bound;
  // A closed inbox would report its closure at every poll and keep the loop spinning, so it is no
  // longer polled after the first time.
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
      // The wait also ends if the task's queue closes without a report; only a reported error is
      // logged.
      if (*r && !**r) QIV_DEBUG(kTarget, "Failed to close client sink gracefully: {}", (*r)->error().to_string());
      co_return;
    }
    if (Clock::now() >= deadline) {
      QIV_DEBUG(kTarget, "Relay server did not close within {}.", duration_debug(t_.close_bound));
      co_return;
    }
    co_await wake_->sleep_until(deadline);
  }
}

// Waits out the delay while serving the inboxes. Returns true when it is time to dial again and
// false when the actor should exit.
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
    // Dropped datagrams do not move the idle deadline here, so a relay that is not home can still
    // go idle during a back-off.
    if (auto item = datagrams_.poll()) {
      if (!*item) {
        QIV_WARN(kTarget, "Datagram inbox closed, shutdown.");
        co_return false;
      }
      continue;  // dropped: there is no connection to carry it
    }
    // Tested after the inboxes, so what is already queued is dealt with before the next dial.
    if (Clock::now() >= until) co_return true;
    const auto wake_at = earliest({until, idle_deadline()});
    co_await wake_->sleep_until(wake_at);
  }
}

}  // namespace

// Error codes compare their categories by address, so each category has to be a single static
// object.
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

// Whole seconds print as seconds and whole milliseconds as milliseconds; the rest get a fraction:
// 3 s gives "3s", 1500 ms "1.5s", 250 ms "250ms", 1500 us "1.5ms". Zero gives "0s".
std::string duration_debug(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
}

// A reason is looked for only when the dial failed at its connect step; a timeout or a lost
// connection carries none. It has to be read before the error is moved into the result.
std::shared_ptr<const RelayConnectionFailure> make_connection_failure(support::Error e) {
  std::optional<std::string> reason;
  auto chain = e.chain();
  // Dial -> Connect -> the client's handshake failure -> the refusal.
  if (chain.size() >= 2 && e.is(RelayConnectionError::Dial) && chain[1].code == make_error_code(DialError::Connect))
    reason = auth_denied_reason(e);
  return RelayConnectionFailure::create(std::move(e), std::move(reason));
}

// The actor lives in this coroutine's frame until `run` returns. It takes the executor it is
// running on, so the caller has to start it on the strand that the writer and the sources are
// meant to share.
asio::awaitable<void> run_active_relay_actor(ActiveRelayActorOptions options) {
  Actor actor(std::move(options), co_await asio::this_coro::executor);
  co_await actor.run();
}

}  // namespace varrow::socket::transports::relay
