/*
 * Runs the state of one remote endpoint as a single coroutine on the strand that its task set
 * provides. RemoteStateActor::start makes the channel and a shared wake object, spawns the actor
 * and returns the inbox. Senders put messages in the channel and notify the wake object; pumps for
 * connection events, address lookups, local address changes and cancellation notify it too. The
 * loop then handles one piece of work per turn, in a fixed order of priority, or sleeps until the
 * nearest deadline. On exit the actor closes its channel and hands unread messages back through
 * ActorExit, which the owner collects with join_next.
 */
#include "varrow/socket/remote_map/remote_state_actor.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "support/async/pump.h"
#include "support/async/race.h"
#include "support/async/spawned.h"
#include "support/log.h"
#include "varrow/socket/remote_map/open_path.h"
#include "varrow/socket/remote_map/path_events.h"
#include "varrow/socket/remote_map/select_path.h"

namespace varrow::socket {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using transports::FourTuple;

namespace {
constexpr std::string_view kTarget = "varrow::socket::remote_map::remote_state_actor";
}  // namespace

// -- messages

std::string RemoteStateMessage::debug() const {
  struct V {
    std::string operator()(const SendDatagram&) const { return "SendDatagram(..)"; }
    std::string operator()(const AddConnection& m) const {
      // A null connection is logged as id 0. The message is still accepted by the inbox;
      // handle_msg_add_connection is what drops it.
      return fmt::format("AddConnection({})", m.connection ? m.connection->stable_id() : 0);
    }
    std::string operator()(const ResolveRemote&) const { return "ResolveRemote(..)"; }
    std::string operator()(const NetworkChange& m) const {
      return fmt::format("NetworkChange {{ is_major: {} }}", m.is_major);
    }
  };
  return std::visit(V{}, v);
}

// -- the inbox

std::expected<void, RemoteStateMessage> RemoteStateInbox::try_send(RemoteStateMessage msg) const {
  auto tx = tx_;  // try_send needs a handle of its own; copies share the channel
  if (!tx.try_send(std::move(msg))) return std::unexpected(std::move(msg));
  // The actor's loop sleeps on the wake object, not on the channel. Without this call a queued
  // message would stay unread until some other source or deadline woke the loop.
  wake_->notify();
  return {};
}

asio::awaitable<std::expected<void, RemoteStateMessage>> RemoteStateInbox::send(
    RemoteStateMessage msg) const {
  auto tx = tx_;
  // A slot is reserved before the message is moved anywhere, so a failed reservation can return
  // the message to the caller whole. When the channel is full the caller waits here.
  auto permit = co_await tx.reserve();
  if (!permit) co_return std::unexpected(std::move(msg));
  std::move(*permit).send(std::move(msg));
  wake_->notify();
  co_return std::expected<void, RemoteStateMessage>{};
}

// -- the remote map's task set

struct RemoteActorTasks::Shared {
  // Held through a shared_ptr and captured by each completion callback, so an actor that ends
  // after the task set is destroyed still has a valid mutex and maps to work with. The mutex
  // guards next_id, running and finished.
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, support::async::detail::AbortSlot> running;
  std::deque<std::variant<ActorExit, std::exception_ptr>> finished;
  support::async::detail::WaitQueue waiters;
};

RemoteActorTasks::RemoteActorTasks(asio::any_io_executor strand)
    : strand_(std::move(strand)), shared_(std::make_shared<Shared>()) {}

RemoteActorTasks::~RemoteActorTasks() {
  abort_all();
}

void RemoteActorTasks::spawn(asio::awaitable<ActorExit> actor) {
  auto slot = support::async::detail::AbortSlot::make(strand_);
  std::uint64_t id;
  {
    // The slot is registered before the actor starts. The completion callback erases by id, so an
    // entry added after the start could stay behind for good if the actor had already finished.
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_id++;
    shared_->running.emplace(id, slot);
  }
  support::async::detail::start(
      slot, std::move(actor),
      [shared = shared_, id](std::exception_ptr e, std::optional<ActorExit> exit) {
        std::lock_guard lock(shared->mutex);
        shared->running.erase(id);
        if (e) {
          // An aborted actor has nothing to hand back.
          if (support::async::detail::is_abort(e)) return;
          shared->finished.emplace_back(e);
        } else {
          shared->finished.emplace_back(std::move(*exit));
        }
        shared->waiters.wake_all();
      });
}

asio::awaitable<support::Result<ActorExit>> RemoteActorTasks::join_next() {
  // The local copy keeps the shared state alive while this coroutine is suspended, even if the
  // task set goes away meanwhile.
  auto shared = shared_;
  for (;;) {
    // The result is taken out under the lock but returned or rethrown after it is released.
    // Results come out in the order the actors finished, and each one goes to a single caller.
    std::optional<std::variant<ActorExit, std::exception_ptr>> next;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->finished.empty()) {
        next.emplace(std::move(shared->finished.front()));
        shared->finished.pop_front();
      }
    }
    if (next) {
      if (auto* e = std::get_if<std::exception_ptr>(&*next)) {
        QIV_ERROR(kTarget, "RemoteStateActor panicked.");
        std::rethrow_exception(*e);
      }
      co_return std::move(std::get<ActorExit>(*next));
    }
    // wake_all wakes every waiting caller, yet one finished actor satisfies only one of them. The
    // others find the queue empty on the next pass of the loop and wait again. A non-zero code
    // from the wait is returned as an error.
    auto code = co_await shared->waiters.wait(shared, shared->mutex,
                                              [&shared]() -> std::optional<std::error_code> {
                                                if (!shared->finished.empty())
                                                  return std::error_code();
                                                return std::nullopt;
                                              });
    if (code) co_return support::fail(support::Error(code));
  }
}

std::size_t RemoteActorTasks::size() const {
  std::lock_guard lock(shared_->mutex);
  // Counts actors that have ended but have not been joined yet: two running and one uncollected
  // result give 3.
  return shared_->running.size() + shared_->finished.size();
}

void RemoteActorTasks::abort_all() {
  // The slots are copied out and aborted without the lock, because an actor's completion callback
  // takes the same mutex. An abort that completed the actor inline would otherwise lock it twice
  // and deadlock.
  std::vector<support::async::detail::AbortSlot> targets;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, slot] : shared_->running) targets.push_back(slot);
  }
  for (auto& t : targets) t.abort();
}

// -- connection quality

bool connection_is_good(const ConnectionState& cs) {
  // Judged by the fastest direct path: IP paths at 80 ms and 20 ms count as 20 ms, which is
  // compared with kGoodConnectionRtt, the limit included. Relay and custom paths are ignored, as
  // are paths without a measured round trip, so a connection with only those is not good. Neither
  // is one whose handle has expired.
  auto conn = cs.handle.lock();
  if (!conn) return false;
  std::optional<std::chrono::nanoseconds> best;
  for (const auto& [id, path] : cs.path_id_map) {
    if (!path.is_ip()) continue;
    auto stats = conn->path_stats(id);
    if (!stats || !stats->rtt_known) continue;
    if (!best || stats->rtt < *best) best = stats->rtt;
  }
  return best && *best <= kGoodConnectionRtt;
}

namespace {

// -- sources the loop waits on, each fed by a pump of its own that hands
// over one value at a time, so a source never runs ahead of the actor (a
// broadcast then reports the lag itself)

using support::async::Pump;
using support::async::start_pump;

template <class T>
using Events = support::async::Received<T>;

// The wait-side of one connection: its event streams and its close.
// Dropping it stops its pumps.
struct ConnSources {
  Pump<Events<quic::PathEvent>> path_events;
  Pump<Events<quic::NatTraversalEvent>> nat_events;
  Pump<ConnectionClosed> closed;
};

template <class T>
auto broadcast_next(std::shared_ptr<support::async::BroadcastReceiver<T>> rx) {
  // The receiver sits behind a shared_ptr so that repeated calls, and copies of the lambda, all
  // read on from the same position. A failed recv ends the stream. A lag is not a failure: it
  // travels on as an ordinary value of the Events variant.
  return [rx]() -> asio::awaitable<std::optional<Events<T>>> {
    auto r = co_await rx->recv();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
}

std::string nat_event_debug(const Events<quic::NatTraversalEvent>& e) {
  if (const auto* lag = std::get_if<support::async::Lagged>(&e))
    return fmt::format("Lagged({})", lag->missed);
  const auto& ev = std::get<quic::NatTraversalEvent>(e);
  return fmt::format(
      "{}({})",
      ev.kind == quic::NatTraversalEvent::Kind::AddressAdded ? "AddressAdded" : "AddressRemoved",
      ev.addr.to_string());
}

std::string close_reason_debug(const quic::CloseInfo& info) {
  return info.to_error().to_string();
}

// -- the actor

class Actor {
 public:
  // Members are initialised in the order they are declared, not the order listed here.
  // remote_path_state_ reads metrics_, and send_tasks_ reads strand_ and wake_, so those three
  // must stay declared ahead of their users.
  Actor(RemoteStateActorParams p, asio::any_io_executor strand, std::shared_ptr<support::async::Wake> wake)
      : endpoint_id_(p.endpoint_id),
        remote_(p.endpoint_id.fmt_short()),
        metrics_(std::move(p.metrics)),
        local_direct_addrs_(std::move(p.local_direct_addrs)),
        mapped_addrs_(std::move(p.mapped_addrs)),
        address_lookup_(std::move(p.address_lookup)),
        path_selector_(std::move(p.path_selector)),
        timings_(p.timings),
        remote_path_state_(metrics_),
        strand_(std::move(strand)),
        wake_(std::move(wake)),
        send_tasks_(strand_, [w = wake_] { w->notify(); }) {}
  // Also when the task is aborted: no pump may outlive the actor.
  ~Actor() { stop_sources(); }
  // Callbacks made by the actor capture its this pointer, so the object must stay at one address
  // for as long as it runs.
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  asio::awaitable<ActorExit> run(support::async::Receiver<RemoteStateMessage> rx,
                                 std::vector<RemoteStateMessage> initial,
                                 support::async::CancellationToken cancel);

 private:
  // -- views of the state for the path code
  OpenPathState open_state() {
    return OpenPathState{endpoint_id_,        connections_,         selected_path_,
                         pending_open_paths_, scheduled_open_path_, *metrics_,
                         mapped_addrs_,       remote_path_state_,   &SteadyClock::now};
  }
  HolepunchState holepunch_state() {
    return HolepunchState{endpoint_id_,         connections_, last_holepunch_,
                          scheduled_holepunch_, *metrics_,    [this] { return local_candidates(); },
                          &SteadyClock::now};
  }
  CandidateSet local_candidates() const { return local_direct_addrs_.get(); }
  void trigger_holepunching() {
    // socket::trigger_holepunching may decide against a new round and returns nothing that says
    // so. A changed time in last_holepunch_ is the sign that a round really started, and only then
    // is a follow-up planned.
    const std::optional<Instant> before = last_holepunch_ ? std::optional(last_holepunch_->when) : std::nullopt;
    auto s = holepunch_state();
    socket::trigger_holepunching(s);
    // A round is lost when one side's probes all went out before the
    // other's NAT let them in; nothing else may start one again for a
    // minute, so the connections are looked at again soon.
    const bool started = last_holepunch_ && (!before || last_holepunch_->when != *before);
    if (started && follow_ups_ < kHolepunchFollowUps) {
      // The delay doubles with each follow-up: one, two, then four times holepunch_follow_up after
      // the attempt, until kHolepunchFollowUps is reached. check_connections sets the count back
      // to zero once every connection is good.
      follow_up_check_ = last_holepunch_->when + timings_.holepunch_follow_up * (1 << follow_ups_);
      ++follow_ups_;
    }
  }
  void select_path() {
    // The callback lets path selection ask for a path on a connection that lacks it. The view for
    // opening paths is built at that moment, from the actor's current state.
    PathSelectionState s{
        endpoint_id_, connections_, selected_path_, *path_selector_,
        [this](ConnId id, ConnectionState& cs, const ConnHandle& conn, const FourTuple& path) {
          auto o = open_state();
          open_path_on_conn(o, id, cs, conn, path);
        }};
    socket::select_path(s);
  }
  bool idle() const {
    // A waiting resolve request keeps the actor alive even without connections, since its reply is
    // still owed. handled_message_ covers the turn just before, so each message pushes the idle
    // deadline back by a full timeout.
    return connections_.empty() && !remote_path_state_.has_pending_resolve_requests() &&
           !handled_message_;
  }

  void handle_message(RemoteStateMessage msg);
  void handle_msg_send_datagram(RemoteStateMessage::SendDatagram m);
  // How long a handshake on the selected path may go unanswered.
  std::chrono::nanoseconds handshake_wait() const;
  // Sends the held copies of handshakes left unanswered on every other known path.
  void send_unanswered_handshakes(SteadyClock::time_point now);
  void handle_msg_add_connection(RemoteStateMessage::AddConnection m);
  void handle_msg_resolve_remote(RemoteStateMessage::ResolveRemote m);
  void handle_msg_network_change(bool is_major);
  void trigger_address_lookup();
  void check_connections();
  void handle_connection_close(ConnId id, const ConnectionClosed& closed);
  void update_local_direct_address();
  void stop_sources();
  SteadyClock::time_point next_deadline() const;

  // Ready sources, in the loop's fixed order.
  template <class T>
  std::optional<std::pair<ConnId, T>> take_ready(Pump<T> ConnSources::*member);

  EndpointId endpoint_id_;
  std::string remote_;
  std::shared_ptr<SocketMetrics> metrics_;
  support::async::Watcher<CandidateSet> local_direct_addrs_;
  MappedAddrs mapped_addrs_;
  std::shared_ptr<address_lookup::AddressLookupServices> address_lookup_;
  std::shared_ptr<const PathSelector> path_selector_;
  ActorTimings timings_;

  ConnectionTable connections_;
  // Keyed like connections_: handle_msg_add_connection and handle_connection_close add and remove
  // both entries together. Erasing an entry stops that connection's pumps.
  std::map<ConnId, ConnSources> sources_;
  RemotePathState remote_path_state_;
  std::optional<HolepunchAttempt> last_holepunch_;
  std::optional<FourTuple> selected_path_;
  std::deque<FourTuple> pending_open_paths_;
  std::optional<Instant> scheduled_holepunch_;
  std::optional<Instant> scheduled_open_path_;
  // Holds at most one lookup. An empty pump means none is running, which handle_msg_resolve_remote
  // tests before it starts another.
  Pump<address_lookup::LookupOutput> address_lookup_stream_;
  Pump<bool> local_addrs_changed_;
  Pump<bool> cancelled_;

  asio::any_io_executor strand_;
  std::shared_ptr<support::async::Wake> wake_;
  SendTasks send_tasks_;
  HandshakeWatch handshakes_;
  SteadyClock::time_point idle_deadline_{};
  SteadyClock::time_point next_check_{};
  std::optional<SteadyClock::time_point> follow_up_check_;
  int follow_ups_ = 0;  // follow-up checks since the connections were last found good
  bool handled_message_ = false;
  // Round-robin start among the connections for the merged streams.
  std::uint64_t fair_start_ = 0;
};

template <class T>
std::optional<std::pair<ConnId, T>> Actor::take_ready(
    Pump<T> ConnSources::*member) {
  if (sources_.empty()) return std::nullopt;
  // Start after the connection served last, so that one busy connection
  // cannot starve the others.
  auto start = sources_.upper_bound(ConnId{fair_start_});
  // With connections 3, 5 and 9 and 5 served last, the search goes 9, 3, 5. It visits each
  // connection at most once and wraps at the end of the map. The three streams of ConnSources
  // share the same starting point.
  for (std::size_t n = 0; n < sources_.size(); ++n) {
    if (start == sources_.end()) start = sources_.begin();
    auto& pump = start->second.*member;
    if (auto v = pump.take()) {
      fair_start_ = start->first.value;
      return std::make_pair(start->first, std::move(*v));
    }
    ++start;
  }
  return std::nullopt;
}

void Actor::handle_message(RemoteStateMessage msg) {
  // Every datagram passes here: the texts are made only when they are logged.
  if (support::log::enabled(support::log::Level::Trace, kTarget))
    QIV_TRACE(kTarget, "handle_message remote={} msg={} send_tasks={}", remote_, msg.debug(),
              send_tasks_.debug());
  std::visit(
      [this](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RemoteStateMessage::SendDatagram>) {
          handle_msg_send_datagram(std::move(m));
        } else if constexpr (std::is_same_v<M, RemoteStateMessage::AddConnection>) {
          handle_msg_add_connection(std::move(m));
        } else if constexpr (std::is_same_v<M, RemoteStateMessage::ResolveRemote>) {
          handle_msg_resolve_remote(std::move(m));
        } else {
          handle_msg_network_change(m.is_major);
        }
      },
      std::move(msg.v));
}

void Actor::handle_msg_send_datagram(RemoteStateMessage::SendDatagram m) {
  auto targets = datagram_targets(selected_path_, remote_path_state_, local_candidates());
  // on_send is reached only with a selected path, which handshake_wait dereferences. When it
  // returns true, the datagram also goes to the other known paths. Targets are compared by remote
  // address, so with A selected and A, B and C known, the list becomes A, B, C and A is not sent
  // to twice.
  if (selected_path_ && handshakes_.on_send(m.sender, m.transmit, SteadyClock::now(),
                                            [this] { return handshake_wait(); })) {
    for (const auto& t : datagram_targets(std::nullopt, remote_path_state_, local_candidates()))
      if (std::ranges::none_of(targets,
                               [&](const FourTuple& s) { return s.remote() == t.remote(); }))
        targets.push_back(t);
  }
  if (targets.empty()) return;
  if (!send_tasks_.try_spawn(std::move(m.sender), std::move(m.transmit), std::move(targets)))
    QIV_DEBUG(kTarget, "dropping datagram: send task limit reached remote={}", remote_);
}

void Actor::send_unanswered_handshakes(SteadyClock::time_point now) {
  // take_due removes the due entries from the watch, so each held copy is handed out once. It must
  // run before the early return below: entries left in place would stay due and keep the loop from
  // sleeping.
  auto held = handshakes_.take_due(now);
  // The selected path has its copy already.
  SendTargets targets;
  for (const auto& t : datagram_targets(std::nullopt, remote_path_state_, local_candidates()))
    if (!selected_path_ || t.remote() != selected_path_->remote()) targets.push_back(t);
  if (targets.empty()) return;
  // The target list is passed by copy because every held datagram needs it, while the sender and
  // payload are moved, being used once.
  for (auto& h : held)
    if (!send_tasks_.try_spawn(std::move(h.sender), std::move(h.transmit), targets))
      QIV_DEBUG(kTarget, "dropping handshake copy: send task limit reached remote={}", remote_);
}

std::chrono::nanoseconds Actor::handshake_wait() const {
  // The selected path's round trip as its connections measured it.
  std::optional<std::chrono::nanoseconds> rtt;
  // Takes the slowest measurement among all connections that use the selected path, so 30 ms on
  // one and 50 ms on another give 50 ms and no slower connection is judged too early. If none has
  // measured it, wait_for receives an empty value. The caller must make sure selected_path_ is
  // set.
  for (const auto& [id, cs] : connections_) {
    auto conn = cs.handle.lock();
    if (!conn) continue;
    for (const auto& [path_id, path] : cs.path_id_map) {
      if (path != *selected_path_) continue;
      auto stats = conn->path_stats(path_id);
      if (stats && stats->rtt_known) rtt = std::max(rtt.value_or(stats->rtt), stats->rtt);
    }
  }
  return HandshakeWatch::wait_for(rtt);
}

void Actor::handle_msg_add_connection(RemoteStateMessage::AddConnection m) {
  const ConnHandle& conn = m.connection;
  if (!conn) return;
  auto [tx, rx] = PathStateSender::make();
  metrics_->num_conns_opened.inc();
  const ConnId id{conn->stable_id()};
  // A connection added again under the same id replaces the old entry. The old pumps stop first,
  // so none of their events can be taken for the new connection's.
  sources_.erase(id);
  connections_.erase(id);

  ConnSources src;
  src.path_events = start_pump<Events<quic::PathEvent>>(
      strand_, wake_,
      broadcast_next(std::make_shared<support::async::BroadcastReceiver<quic::PathEvent>>(
          conn->subscribe_path_events())));
  src.nat_events = start_pump<Events<quic::NatTraversalEvent>>(
      strand_, wake_,
      broadcast_next(std::make_shared<support::async::BroadcastReceiver<quic::NatTraversalEvent>>(
          conn->subscribe_nat_traversal_events())));
  {
    // The wait holds no handle of the connection object itself.
    auto wait = std::make_shared<std::optional<asio::awaitable<ConnectionClosed>>>(conn->closed());
    src.closed = start_pump<ConnectionClosed>(
        strand_, wake_, [wait]() -> asio::awaitable<std::optional<ConnectionClosed>> {
          if (!*wait) co_return std::nullopt;  // reported once; the pump ends after that
          // An awaitable can be awaited only once. It is moved out and the holder is cleared
          // before the wait, so the pump's next call finds the holder empty and ends the stream.
          auto w = std::move(**wait);
          wait->reset();
          co_return co_await std::move(w);
        });
  }
  sources_.emplace(id, std::move(src));

  // The connection is given this side's candidate addresses before any holepunching is triggered
  // for it below.
  update_qnt_candidates(*conn, local_candidates());

  auto [it, _] = connections_.emplace(id, ConnectionState{conn, std::move(tx), {}, false});
  ConnectionState& cs = it->second;
  if (conn->has_path(0)) {
    auto o = open_state();
    auto first = register_and_configure_path(o, id, cs, *conn, 0);
    // A dialed connection's first path is the remote's mapped address, which
    // has no transport address of its own: until a real path carries it,
    // every packet detours through this actor. Open a path to each address
    // known at once rather than wait for the remote's candidates and a
    // holepunching round.
    if ((!first || !first->is_relay()) && conn->is_client()) {
      std::vector<FourTuple> known;
      const auto own = local_candidates();
      for (const auto& [addr, _] : remote_path_state_.paths()) {
        switch (addr.kind()) {
          case transports::Addr::Kind::Ip:
            // A remote address that is also one of this endpoint's own local candidates is
            // skipped, since a path to it would lead back to this machine.
            if (!own.contains(addr.ip())) known.push_back(FourTuple::ip(addr.ip()));
            break;
          case transports::Addr::Kind::Relay:
            known.push_back(FourTuple::relay(addr.relay().url, addr.relay().endpoint_id));
            break;
          case transports::Addr::Kind::Custom:
            known.push_back(FourTuple::custom(addr.custom()));
            break;
        }
      }
      for (const auto& k : known) open_path_on_conn(o, id, cs, conn, k);
    }
  }
  // Both calls walk connections_, so they come after the new entry and its first path are in
  // place. The reply follows last, when the connection is fully registered.
  trigger_holepunching();
  select_path();
  (void)m.reply.send(std::move(rx));  // a requester that went away no longer needs it
}

void Actor::handle_msg_resolve_remote(RemoteStateMessage::ResolveRemote m) {
  std::vector<transports::Addr> addrs;
  addrs.reserve(m.addrs.size());
  for (const auto& a : m.addrs) addrs.push_back(to_transports_addr(a, endpoint_id_));
  remote_path_state_.insert_multiple(addrs, Source::resolve());
  // One known path is enough for an immediate reply, even if this message brought no addresses and
  // the path was learned earlier. Otherwise the reply is parked until a lookup yields a result or
  // fails.
  if (!remote_path_state_.paths().empty())
    (void)m.reply.send(ResolveReply{});
  else
    remote_path_state_.add_pending_resolve_request(std::move(m.reply));
  // Checked even after an immediate reply: known addresses do not prove that any of them works, so
  // the lookup is skipped only when a path is selected or a lookup is already running.
  if (!selected_path_ && !address_lookup_stream_) trigger_address_lookup();
}

void Actor::trigger_address_lookup() {
  if (!address_lookup_) {
    // Without a list of services there is nothing to ask: the lookup
    // fails at once, as an empty list would.
    remote_path_state_.emit_pending_resolve_requests(
        std::unexpected(address_lookup::AddressLookupFailed::no_service_configured()));
    return;
  }
  auto stream =
      std::make_shared<address_lookup::AddressLookupStream>(address_lookup_->resolve(endpoint_id_));
  address_lookup_stream_ = start_pump<address_lookup::LookupOutput>(
      strand_, wake_, [stream]() -> asio::awaitable<std::optional<address_lookup::LookupOutput>> {
        for (;;) {
          auto r = co_await stream->next();
          // Both an error of the stream itself and its normal end stop the pump. The loop then
          // sees the lookup as ended and drops it.
          if (!r || !*r) co_return std::nullopt;
          // A single service's failure is not the lookup's.
          if (std::holds_alternative<address_lookup::Error>(**r)) continue;
          co_return std::move(**r);
        }
      });
}

void Actor::handle_msg_network_change(bool is_major) {
  for (auto& [id, cs] : connections_) {
    auto conn = cs.handle.lock();
    if (!conn) continue;
    for (const auto& [path_id, path] : cs.path_id_map) {
      // The table may still list a path the connection has already given up, so it is checked
      // before the ping. Of the ping errors, only ClosedPath is logged; the others pass silently.
      if (!conn->has_path(path_id)) continue;
      if (auto s = conn->ping_path(path_id); !s && s.error().is(quic::PathOpError::ClosedPath))
        QIV_WARN(kTarget, "failed to ping path err={} path_id={} addr={} remote={}", s.error(),
                 path_id, path.to_string(), remote_);
    }
  }
  if (is_major) trigger_holepunching();
}

void Actor::check_connections() {
  if (connections_.empty()) return;
  for (const auto& [id, cs] : connections_) {
    // One poor connection is enough, and a single trigger covers the whole table, hence the
    // return. The follow-up count is reset only when the loop gets through every connection.
    if (!connection_is_good(cs)) {
      QIV_DEBUG(kTarget, "connections are not good enough, triggering holepunching remote={}",
                remote_);
      trigger_holepunching();
      return;
    }
  }
  follow_ups_ = 0;
}

void Actor::handle_connection_close(ConnId id, const ConnectionClosed& closed) {
  QIV_DEBUG("varrow::_events::conn::closed", "conn_id={} remote_id={} reason={}", id, remote_,
            close_reason_debug(closed.info));
  // Erasing the sources here does not touch the closed argument: take_ready has already moved the
  // value out of its pump.
  sources_.erase(id);
  if (auto it = connections_.find(id); it != connections_.end()) {
    metrics_->num_conns_closed.inc();
    std::move(it->second.path_state).close(closed.report);
    connections_.erase(it);
  }
  // The selected path belongs to the remote, not to one connection, so it stays while any
  // connection is left. Once it is cleared, later datagrams are no longer aimed by it and a
  // resolve request may start a lookup again.
  if (connections_.empty()) {
    QIV_TRACE(kTarget, "last connection closed - clearing selected_path remote={}", remote_);
    selected_path_.reset();
  }
}

void Actor::update_local_direct_address() {
  CandidateSet addrs = local_candidates();
  for (auto& [id, cs] : connections_)
    if (auto conn = cs.handle.lock()) update_qnt_candidates(*conn, addrs);
}

void Actor::stop_sources() {
  sources_.clear();
  address_lookup_stream_.stop();
  local_addrs_changed_.stop();
  cancelled_.stop();
}

SteadyClock::time_point Actor::next_deadline() const {
  // Every timer that run() tests must be included here, or the loop could sleep past it. In turn,
  // each branch that handles a due timer must clear it or move it forward, or the loop would spin
  // without sleeping.
  auto t = std::min(idle_deadline_, next_check_);
  if (scheduled_open_path_) t = std::min(t, *scheduled_open_path_);
  if (scheduled_holepunch_) t = std::min(t, *scheduled_holepunch_);
  if (follow_up_check_) t = std::min(t, *follow_up_check_);
  if (auto due = handshakes_.next_due()) t = std::min(t, *due);
  return t;
}

asio::awaitable<ActorExit> Actor::run(support::async::Receiver<RemoteStateMessage> rx,
                                      std::vector<RemoteStateMessage> initial,
                                      support::async::CancellationToken cancel) {
  QIV_TRACE(kTarget, "actor started remote={}", remote_);
  // Messages handed in at the start are handled before the inbox is read, so they keep their place
  // ahead of newly sent ones.
  for (auto& m : initial) handle_message(std::move(m));
  initial.clear();

  cancelled_ = start_pump<bool>(strand_, wake_, support::async::once_cancelled(cancel));
  // A copy only wakes the loop; the loop reads its own watcher.
  local_addrs_changed_ = start_pump<bool>(
      strand_, wake_, [w = local_direct_addrs_]() mutable -> asio::awaitable<std::optional<bool>> {
        auto r = co_await w.changed();
        if (!r) co_return std::nullopt;
        co_return true;
      });

  idle_deadline_ = SteadyClock::now() + timings_.idle_timeout;
  next_check_ = SteadyClock::now();  // the first check is due at once

  // Each branch that does work ends with continue, so the next turn starts again from the top.
  // Sources tested earlier therefore win: cancellation comes before messages, messages before
  // connection events, and timers come last.
  for (;;) {
    const auto now = SteadyClock::now();
    // Must run before handled_message_ is cleared, because idle() reads the flag left by the
    // previous turn.
    if (!idle()) idle_deadline_ = now + timings_.idle_timeout;
    handled_message_ = false;

    // The token is asked directly on every turn. The cancelled_ pump exists to wake a sleeping
    // loop, and its value is simply discarded.
    if (cancel.is_cancelled()) {
      QIV_TRACE(kTarget, "actor cancelled remote={}", remote_);
      break;
    }
    (void)cancelled_.take();
    if (send_tasks_.take_finished()) continue;
    if (auto m = rx.try_recv()) {
      handled_message_ = true;
      const bool answers = !std::holds_alternative<RemoteStateMessage::SendDatagram>(m->v);
      handle_message(std::move(*m));
      // A dial waits for the answer: let it go on before the datagrams
      // queued behind it, which would otherwise all be sent first.
      if (answers) co_await asio::post(strand_, asio::use_awaitable);
      continue;
    } else if (m.error().is(support::CommonError::Closed)) {
      break;
    }
    if (auto e = take_ready(&ConnSources::path_events)) {
      auto o = open_state();
      handle_path_event(
          o, [this] { select_path(); }, e->first, e->second);
      continue;
    }
    if (auto e = take_ready(&ConnSources::nat_events)) {
      QIV_TRACE(kTarget, "remote addrs updated, triggering holepunching id={} evt={} remote={}",
                e->first, nat_event_debug(e->second), remote_);
      trigger_holepunching();
      continue;
    }
    if (auto c = take_ready(&ConnSources::closed)) {
      handle_connection_close(c->first, c->second);
      continue;
    }
    // Tested before is_closed(), so a last change made just before the watcher disconnected is
    // still passed on to the connections.
    if (local_direct_addrs_.has_changed()) {
      // Marks the change seen; the value is read again where it is used.
      (void)co_await local_direct_addrs_.changed();
      (void)local_addrs_changed_.take();
      update_local_direct_address();
      QIV_TRACE(kTarget, "local addrs updated, triggering holepunching remote={}", remote_);
      trigger_holepunching();
      continue;
    }
    if (local_direct_addrs_.is_closed()) {
      QIV_TRACE(kTarget, "direct address watcher disconnected, shutting down remote={}", remote_);
      break;
    }
    (void)local_addrs_changed_.take();
    if (scheduled_open_path_ && *scheduled_open_path_ <= now) {
      QIV_TRACE(kTarget, "triggering scheduled path_open remote={}", remote_);
      // The timer and queue are emptied before any path is opened, because open_state() gives the
      // path code access to both. Whatever it queues during this loop then waits for a new round.
      scheduled_open_path_.reset();
      auto queued = std::exchange(pending_open_paths_, {});
      auto o = open_state();
      for (const auto& p : queued) open_path_on_all_conns(o, p);
      continue;
    }
    if (scheduled_holepunch_ && *scheduled_holepunch_ <= now) {
      QIV_TRACE(kTarget, "triggering scheduled holepunching remote={}", remote_);
      // Cleared before the trigger, which may schedule another round through the same field.
      scheduled_holepunch_.reset();
      trigger_holepunching();
      continue;
    }
    // An ended stream counts as work too: it yields an empty item, and the handler's false return
    // then clears the pump so that a later resolve request can start a new lookup.
    if (address_lookup_stream_.ready() || address_lookup_stream_.ended()) {
      auto item = address_lookup_stream_.take();
      if (!handle_address_lookup_item(remote_path_state_, endpoint_id_, item))
        address_lookup_stream_ = {};
      continue;
    }
    if (auto due = handshakes_.next_due(); due && *due <= now) {
      send_unanswered_handshakes(now);
      continue;
    }
    if (next_check_ <= now) {
      next_check_ = now + timings_.check_connections_interval;
      check_connections();
      continue;
    }
    if (follow_up_check_ && *follow_up_check_ <= now) {
      // Cleared before the check, since check_connections may set the next follow-up through
      // trigger_holepunching. Clearing it afterwards would wipe that new time.
      follow_up_check_.reset();
      check_connections();
      continue;
    }
    if (idle_deadline_ <= now) {
      if (idle()) {
        QIV_TRACE(kTarget, "idle timeout expired and still idle: terminate actor remote={}",
                  remote_);
        break;
      }
      idle_deadline_ = now + timings_.idle_timeout;
      continue;
    }
    co_await wake_->sleep_until(next_deadline());
  }

  // The pumps stop first, then the channel closes to new messages, and only then is it drained.
  // Draining an open channel might never end while senders keep sending.
  stop_sources();
  rx.close();
  std::vector<RemoteStateMessage> undelivered;
  for (;;) {
    // Waits only for senders that hold a slot already.
    auto m = co_await rx.recv();
    if (!m) break;
    undelivered.push_back(std::move(*m));
  }
  QIV_TRACE(kTarget, "actor terminating remote={}", remote_);
  // The unread messages have the same form as the initial list that start() takes, so the owner
  // can pass them to a successor actor.
  co_return ActorExit{endpoint_id_, std::move(undelivered)};
}

asio::awaitable<ActorExit> run_actor(std::unique_ptr<Actor> actor,
                                     support::async::Receiver<RemoteStateMessage> rx,
                                     std::vector<RemoteStateMessage> initial,
                                     support::async::CancellationToken cancel) {
  // The coroutine frame owns the actor while run() uses its members. If the task is aborted and
  // the frame destroyed, the actor's destructor runs and stops the pumps.
  co_return co_await actor->run(std::move(rx), std::move(initial), std::move(cancel));
}

}  // namespace

RemoteStateInbox RemoteStateActor::start(RemoteStateActorParams params,
                                         std::vector<RemoteStateMessage> initial,
                                         RemoteActorTasks& tasks,
                                         support::async::CancellationToken cancel) {
  auto [tx, rx] = support::async::channel<RemoteStateMessage>(kRemoteInboxCapacity);
  // The inbox and the actor must share this one wake object; a notify on any other would not rouse
  // the loop.
  auto wake = support::async::Wake::make(tasks.strand());
  auto actor = std::make_unique<Actor>(std::move(params), tasks.strand(), wake);
  tasks.spawn(run_actor(std::move(actor), std::move(rx), std::move(initial), std::move(cancel)));
  return RemoteStateInbox(std::move(tx), std::move(wake));
}

}  // namespace varrow::socket
