#include "varrow/quic/endpoint.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "support/async/broadcast.h"
#include "support/log.h"
#include "varrow/quic/path_packet.h"
#include "varrow/quic/retry_budget.h"
#include "varrow/quic/retry_token.h"
#include "varrow/quic/source_key.h"
#include "varrow/socket/transports/quic_socket.h"

namespace varrow::quic {

namespace {

constexpr std::string_view kTarget = "varrow::quic::endpoint";
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kEventCapacity = 256;

using Clock = std::chrono::steady_clock;
using detail::Nanos;

Clock::time_point to_time(Nanos n) {
  if (n == ~Nanos{0}) return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(n));
}

}  // namespace

UdpAddr to_udp_addr(const UdpEndpoint& e) {
  auto a = e.address();
  if (a.is_v4()) return UdpAddr::v4(a.to_v4().to_bytes(), e.port());
  auto v6 = a.to_v6();
  return UdpAddr::v6(v6.to_bytes(), e.port(), v6.scope_id());
}

UdpEndpoint to_endpoint(const UdpAddr& a) {
  if (a.is_v4_mapped()) return {asio::ip::address_v4(a.v4_bytes()), a.port};
  return {asio::ip::address_v6(a.ip, a.scope_id), a.port};
}

// What threads other than the connection's strand may read of it: a copy
// of its path table, its close and the address the peer saw, published by
// the strand each time it services the connection (before it sends the
// path events, so a woken subscriber reads at least what they tell).
struct Published {
  mutable std::mutex mutex;
  std::vector<PathView> paths;
  std::optional<CloseInfo> close;
  std::optional<UdpAddr> observed;

  void publish(const ConnectionCore& core) {
    std::lock_guard lock(mutex);
    core.paths().view_into(paths);
    if (!close && core.close_info()) close = core.close_info();
    observed = core.paths().observed_external();
  }
  const PathView* find(std::uint32_t id) const {
    for (auto& p : paths)
      if (p.id == id) return &p;
    return nullptr;
  }
};

struct ConnState {
  // Weak: the endpoint owns its connections, not the other way round.
  std::weak_ptr<EndpointImpl> ep;
  void service(const std::shared_ptr<ConnState>& self);
  std::unique_ptr<ConnectionCore> core;
  asio::steady_timer expiry;
  asio::steady_timer notify;
  std::uint64_t id = 0;
  bool registered = false;
  bool accepted = false;  // handed to accept() (server side)
  bool handshaking = false;  // counted among the endpoint's handshakes in progress
  SourceKey source;          // whose share of them it takes
  std::vector<detail::Cid> cids;
  Published published;
  // Bounded fan-out: a subscriber that falls behind loses events and is
  // told so; the handle's own receiver serves next_path_event and friends.
  support::async::Broadcast<PathEvent> path_events{kEventCapacity};
  support::async::Broadcast<NatTraversalEvent> nat_events{kEventCapacity};
  support::async::BroadcastReceiver<PathEvent> own_path_rx = path_events.subscribe();
  support::async::BroadcastReceiver<NatTraversalEvent> own_nat_rx = nat_events.subscribe();
  Clock::time_point armed = Clock::time_point::max();
  ConnState(asio::any_io_executor ex) : expiry(ex), notify(ex) {
    notify.expires_at(Clock::time_point::max());
    expiry.expires_at(Clock::time_point::max());
  }
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, const QuicTransportConfig& config, std::optional<tls::ServerConfig> server)
      : ex_(ex),
        config_(config),
        server_(std::move(server)),
        // A quarter second of the endpoint's rate at once (and of a link's),
        // a second of a source's: one source can never empty the endpoint's
        // bucket for long.
        retry_budget_({config.max_retries_per_second, std::max<std::uint32_t>(1, config.max_retries_per_second / 4),
                       config.max_retries_per_source_per_second,
                       std::max<std::uint32_t>(1, config.max_retries_per_source_per_second),
                       config.max_retries_per_link_per_second,
                       std::max<std::uint32_t>(1, config.max_retries_per_link_per_second / 4)}),
        accept_notify_(ex) {
    accept_notify_.expires_at(Clock::time_point::max());
  }

  void start(std::unique_ptr<DatagramSocket> socket) {
    socket_ = std::move(socket);
    socket_->start(std::make_shared<Receiver>(weak_from_this()), *runtime_);
  }

  struct Receiver final : DatagramReceiver {
    explicit Receiver(std::weak_ptr<EndpointImpl> ep) : ep(std::move(ep)) {}
    void on_datagram(const RecvDatagram& d) override {
      if (auto e = ep.lock()) e->on_datagram(d.from, d.data, detail::now_nanos());
    }
    void on_batch_end() override {
      if (auto e = ep.lock()) e->after_batch();
    }
    std::weak_ptr<EndpointImpl> ep;
  };

  void on_datagram(const NetworkPath& from, std::span<const std::uint8_t> d, Nanos now) {
    if (d.empty() || (drop_ && drop_(from.remote))) return;
    std::optional<detail::Cid> dcid;
    if (wire::is_path_packet(d)) {
      dcid = wire::route_of(d);
    } else if (auto ids = detail::decode_ids(d)) {
      dcid = ids->dcid;
    }
    if (!dcid) return;
    auto it = by_cid_.find(*dcid);
    if (it != by_cid_.end()) {
      auto conn = it->second.lock();
      if (conn) {
        conn->core->receive(from, d, false, now);
        touched_.push_back(conn);
      }
      return;
    }
    if (!server_ || closed_ || wire::is_path_packet(d)) return;
    auto initial = detail::accept_initial(d);
    if (!initial) return;
    if (incoming_.size() >= config_.max_incoming) {
      QIV_TRACE(kTarget, "dropped an Initial from {}: {} incoming connections wait", from.remote, incoming_.size());
      return;
    }
    if (retry_token::is_ours(initial->token)) {
      initial->original_dcid =
          retry_token::open(*token_key_, initial->token, from.remote, initial->dcid, initial->version, now);
      // A forged, stale or misdirected token: the client's copy that came
      // the way the Retry went (it may send on several paths) still can.
      if (!initial->original_dcid) {
        QIV_TRACE(kTarget, "dropped an Initial from {}: its Retry token does not hold", from.remote);
        return;
      }
    }
    const auto source = source_key(from.remote);
    auto held = by_source_.find(source);
    const bool at_share = held != by_source_.end() && held->second.size() >= config_.max_handshakes_per_source;
    const bool pressed = handshakes_ >= config_.retry_threshold;
    if (!initial->original_dcid && (pressed || at_share)) {
      // Many handshakes run, or this source holds its share: only a source
      // that shows it receives at its address gets state, and spoofed ones
      // get one small packet.
      bool newcomer = false;
      if (retry_budget_.take(from.remote, socket_->shared_link(from), now, &newcomer)) {
        send_retry(from, *initial, now, newcomer ? SendClass::StatelessNewcomer : SendClass::Stateless);
      } else {
        counts_.over_retry_budget.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    // A newcomer is never refused: it takes the place of its own source's
    // oldest handshake, or of the busiest source's when all are taken.
    if (at_share) {
      give_up(held->second.front(), now);
    } else if (handshakes_ >= config_.max_handshakes) {
      give_up(busiest_oldest(), now);
    }
    std::optional<QuicTransportConfig> pressed_config;
    if (initial->original_dcid && pressed) {
      pressed_config = config_;
      pressed_config->handshake_timeout = config_.pressured_handshake_timeout;
    }
    auto core = ConnectionCore::server(pressed_config ? *pressed_config : config_, *server_, *initial, from,
                                       reset_key_, now);
    if (!core) {
      QIV_DEBUG(kTarget, "refused an incoming connection: {}", core.error());
      return;
    }
    auto conn = make_conn(std::move(*core));
    conn->handshaking = true;
    conn->source = source;
    by_source_[source].push_back(conn);
    ++handshakes_;
    counts_.note_in_progress(handshakes_);
    counts_.started.fetch_add(1, std::memory_order_relaxed);
    register_cid(conn, initial->dcid);
    conn->core->receive(from, d, false, now);
    touched_.push_back(conn);
    incoming_.push_back(conn);
  }

  void send_retry(const NetworkPath& from, const detail::InitialHeader& initial, Nanos now, SendClass what) {
    const auto scid = detail::Cid::random();
    auto token = retry_token::make(*token_key_, from.remote, initial.dcid, scid, initial.version, now);
    if (!token) return;
    auto n = detail::write_retry(send_buf_, initial, scid, *token);
    if (!n) return;
    send(Transmit{from, *n, *n}, what);
    counts_.retries.fetch_add(1, std::memory_order_relaxed);
  }

  // The oldest handshake of the source that holds most (of two that hold
  // as many, the one whose oldest is older). REQUIRES: one in progress.
  std::shared_ptr<ConnState> busiest_oldest() const {
    const std::vector<std::shared_ptr<ConnState>>* pick = nullptr;
    for (auto& [key, conns] : by_source_) {
      if (!pick || conns.size() > pick->size() ||
          (conns.size() == pick->size() && conns.front()->id < pick->front()->id))
        pick = &conns;
    }
    return pick->front();
  }

  // Makes room for a newcomer: the client is told (a real one then need not
  // wait out its handshake), and the place and the state are free at once,
  // with no closing period to hold them. `conn` is a copy: its source's
  // list lets go of it here.
  void give_up(std::shared_ptr<ConnState> conn, Nanos now) {
    counts_.given_up.fetch_add(1, std::memory_order_relaxed);
    QIV_TRACE(kTarget, "gave up a handshake with {}: {} handshakes run", conn->core->paths().quic_destination().remote,
              handshakes_);
    handshake_over(*conn);
    conn->core->abandon(0, "too many handshakes from one source", now);
    touched_.push_back(conn);
  }

  // A server connection's handshake ended, one way or the other.
  void handshake_over(ConnState& conn) {
    if (!conn.handshaking) return;
    conn.handshaking = false;
    --handshakes_;
    if (auto it = by_source_.find(conn.source); it != by_source_.end()) {
      std::erase_if(it->second, [&](const auto& c) { return c.get() == &conn; });
      if (it->second.empty()) by_source_.erase(it);
    }
    counts_.in_progress.store(handshakes_, std::memory_order_relaxed);
  }

  void after_batch() {
    auto touched = std::move(touched_);
    touched_.clear();
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (auto& c : touched) service(c);
  }

  std::shared_ptr<ConnState> make_conn(std::unique_ptr<ConnectionCore> core) {
    auto conn = std::make_shared<ConnState>(ex_);
    conn->ep = shared_from_this();
    conn->core = std::move(core);
    conn->core->paths().share_probe_budget(probe_budget_);
    conn->id = ++next_id_;
    for (auto& c : conn->core->local_cids()) register_cid(conn, c);
    conn->published.publish(*conn->core);
    conns_.push_back(conn);
    runtime_->spawn(timer_loop(conn));
    return conn;
  }

  void register_cid(const std::shared_ptr<ConnState>& conn, const detail::Cid& c) {
    by_cid_[c] = conn;
    conn->cids.push_back(c);
  }

  // Sends what the connection has, re-arms its timer and wakes its waiters.
  void service(const std::shared_ptr<ConnState>& conn) {
    auto& core = *conn->core;
    for (auto& c : core.take_new_cids()) register_cid(conn, c);
    for (auto& c : core.take_retired_cids()) by_cid_.erase(c);
    flush(core);
    conn->published.publish(core);
    while (auto e = core.paths().poll_event()) conn->path_events.send(*e);
    while (auto e = core.paths().poll_nat_event()) conn->nat_events.send(*e);
    // Re-arming a timer costs a system call: only move it earlier. A timer
    // that fires early finds nothing due and is armed again.
    const auto want = to_time(core.next_expiry());
    if (want < conn->armed) {
      conn->armed = want;
      conn->expiry.expires_at(want);
    }
    conn->notify.cancel();
    if (core.is_established()) handshake_over(*conn);
    if (core.is_drained()) forget(conn);
    if (!incoming_.empty()) accept_notify_.cancel();
  }

  void flush(ConnectionCore& core) {
    const auto now = detail::now_nanos();
    // Over a relay's byte stream a burst costs no loss, and the pacer's
    // rate, taken from a smoothed RTT that carries the relay's own
    // queueing, says nothing about the path: everything the window allows
    // goes out at once there, and the pacer is told of the whole burst
    // after it, so the connection never owes it more than one burst when
    // it moves to a paced path.
    const bool burst = socket_->stream_backed(core.paths().quic_destination());
    for (int rounds = 0; rounds < 64; ++rounds) {
      auto t = core.write_into(send_buf_, kMaxSegments, now, !burst);
      if (!t) break;
      send(*t);
    }
    if (burst) core.charge_pacer(now);
  }

  void send(const Transmit& t, SendClass what = SendClass::Connection) {
    if (drop_ && drop_(t.path.remote)) return;
    socket_->send(t.path, std::span<const std::uint8_t>(send_buf_.data(), t.len), t.segment_size, what);
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<ConnState> conn) {
    for (;;) {
      boost::system::error_code ec;
      co_await conn->expiry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!conn->registered && conn->core->is_drained()) co_return;
      auto ep = conn->ep.lock();
      if (!ep) co_return;
      if (ec == asio::error::operation_aborted) {
        if (conn->core->is_drained()) co_return;
        continue;
      }
      conn->armed = Clock::time_point::max();
      const auto now = detail::now_nanos();
      if (conn->core->next_expiry() <= now) conn->core->on_expiry(now);
      ep->service(conn);
      if (conn->armed == Clock::time_point::max()) {
        conn->expiry.expires_at(Clock::time_point::max());
      }
      if (conn->core->is_drained()) co_return;
    }
  }

  void forget(const std::shared_ptr<ConnState>& conn) {
    handshake_over(*conn);
    for (auto& c : conn->cids) {
      auto it = by_cid_.find(c);
      if (it != by_cid_.end() && it->second.lock() == conn) by_cid_.erase(it);
    }
    std::erase(conns_, conn);
    std::erase(incoming_, conn);
    idle_notify_.cancel();
    if (closed_ && conns_.empty()) socket_->close();
    conn->expiry.cancel();
    conn->notify.cancel();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<runtime::Runtime> runtime_;
  bool own_runtime_ = false;
  QuicTransportConfig config_;
  std::optional<tls::ServerConfig> server_;
  tls::Blake3HmacKey reset_key_ = tls::Blake3HmacKey::create(
      [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); });
  std::shared_ptr<const tls::TlsTokenKey> token_key_ =
      std::make_shared<const tls::TlsTokenKey>(tls::TlsTokenKey::generate(tls::TokenAead::Aes256Gcm));
  // Server connections made whose handshake has not finished (until they
  // are established or gone), and what other threads may read of them.
  std::size_t handshakes_ = 0;
  // The same by source, each oldest first: at most max_handshakes in all.
  std::unordered_map<SourceKey, std::vector<std::shared_ptr<ConnState>>> by_source_;
  RetryBudget retry_budget_;
  struct Counts {
    std::atomic<std::size_t> in_progress{0}, peak{0};
    std::atomic<std::uint64_t> started{0}, retries{0}, given_up{0}, over_retry_budget{0};
    void note_in_progress(std::size_t n) {
      in_progress.store(n, std::memory_order_relaxed);
      if (n > peak.load(std::memory_order_relaxed)) peak.store(n, std::memory_order_relaxed);
    }
  } counts_;
  std::unique_ptr<DatagramSocket> socket_;
  std::unordered_map<detail::Cid, std::weak_ptr<ConnState>> by_cid_;
  std::vector<std::shared_ptr<ConnState>> conns_;
  std::vector<std::shared_ptr<ConnState>> touched_;
  std::vector<std::shared_ptr<ConnState>> incoming_;
  asio::steady_timer accept_notify_;
  asio::steady_timer idle_notify_{ex_};
  std::vector<std::uint8_t> send_buf_ = std::vector<std::uint8_t>(kMaxSegments * 1500);
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
  std::function<bool(const UdpAddr&)> drop_;
  std::shared_ptr<ProbeBudget> probe_budget_ = std::make_shared<ProbeBudget>(config_.max_probes_per_second);
};

void ConnState::service(const std::shared_ptr<ConnState>& self) {
  if (auto e = ep.lock()) {
    e->service(self);
  } else {
    published.publish(*core);  // nothing goes out any more, but a close is still seen
  }
}

// -- Endpoint

support::Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor ex,
                                                          const std::vector<UdpEndpoint>& locals,
                                                          const QuicTransportConfig& config,
                                                          std::optional<tls::ServerConfig> server) {
  QIV_TRY(auto socket, socket::transports::bind_quic_socket(ex, locals));
  return over(ex, std::move(socket), config, std::move(server), std::nullopt, nullptr);
}

support::Result<std::shared_ptr<Endpoint>> Endpoint::over(asio::any_io_executor ex,
                                                          std::unique_ptr<DatagramSocket> socket,
                                                          const QuicTransportConfig& config,
                                                          std::optional<tls::ServerConfig> server,
                                                          std::optional<tls::Blake3HmacKey> hmac_key,
                                                          std::shared_ptr<runtime::Runtime> rt,
                                                          std::shared_ptr<const tls::TlsTokenKey> token_key) {
  auto impl = std::make_shared<EndpointImpl>(ex, config, std::move(server));
  if (hmac_key) impl->reset_key_ = *hmac_key;
  if (token_key) impl->token_key_ = std::move(token_key);
  impl->own_runtime_ = rt == nullptr;
  // Its own runtime goes with the endpoint; the id only names it in logs.
  impl->runtime_ = rt ? std::move(rt) : std::make_shared<runtime::Runtime>(SecretKey::generate().public_key(), ex);
  impl->start(std::move(socket));
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::~Endpoint() {
  close(0, "");
  if (impl_->own_runtime_) {
    impl_->runtime_->cancel().cancel();
    impl_->runtime_->tasks().close();
  }
}

const std::shared_ptr<runtime::Runtime>& Endpoint::runtime() const { return impl_->runtime_; }

std::size_t Endpoint::incoming_waiting() const { return impl_->incoming_.size(); }

HandshakeCounts Endpoint::handshake_counts() const {
  const auto& c = impl_->counts_;
  return {c.in_progress.load(std::memory_order_relaxed), c.peak.load(std::memory_order_relaxed),
          c.started.load(std::memory_order_relaxed), c.retries.load(std::memory_order_relaxed),
          c.given_up.load(std::memory_order_relaxed), c.over_retry_budget.load(std::memory_order_relaxed)};
}

std::vector<UdpEndpoint> Endpoint::local_addrs() const {
  std::vector<UdpEndpoint> out;
  for (auto& a : impl_->socket_->local_addrs()) out.push_back(to_endpoint(a));
  return out;
}

void Endpoint::set_drop_filter(std::function<bool(const UdpAddr&)> f) { impl_->drop_ = std::move(f); }

asio::awaitable<support::Result<Connection>> Endpoint::connect(const tls::ClientConfig& tls, const UdpEndpoint& remote,
                                                               std::string_view server_name,
                                                               std::optional<QuicTransportConfig> config) {
  QIV_CO_TRY(auto handle, start_connect(tls, remote, server_name, std::move(config)));
  QIV_CO_TRY_VOID(co_await handle.established());
  co_return handle;
}

support::Result<Connection> Endpoint::start_connect(const tls::ClientConfig& tls, const UdpEndpoint& remote,
                                                    std::string_view server_name,
                                                    std::optional<QuicTransportConfig> config) {
  if (impl_->closed_) return support::fail(ConnectionError::LocallyClosed);
  auto core = ConnectionCore::client(config.value_or(impl_->config_), tls, server_name,
                                     NetworkPath{to_udp_addr(remote), std::nullopt}, impl_->reset_key_,
                                     detail::now_nanos());
  if (!core) return std::unexpected(core.error());
  auto conn = impl_->make_conn(std::move(*core));
  impl_->service(conn);
  return Connection(conn);
}

asio::awaitable<support::Result<Connection>> Endpoint::accept_incoming() {
  auto impl = impl_;
  for (;;) {
    if (impl->closed_) co_return support::fail(ConnectionError::LocallyClosed);
    while (!impl->incoming_.empty()) {
      auto c = impl->incoming_.front();
      impl->incoming_.erase(impl->incoming_.begin());
      if (!c->core->is_closed()) co_return Connection(c);
    }
    // No expires_at here: it would cancel another waiting accept (the
    // timer is set to the far future once, in the constructor).
    boost::system::error_code ec;
    co_await impl->accept_notify_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<support::Result<Connection>> Endpoint::accept() {
  auto impl = impl_;
  for (;;) {
    if (impl->closed_) co_return support::fail(ConnectionError::LocallyClosed);
    for (auto it = impl->incoming_.begin(); it != impl->incoming_.end();) {
      auto c = *it;
      if (c->core->is_established()) {
        impl->incoming_.erase(it);
        co_return Connection(c);
      }
      if (c->core->is_closed()) {
        it = impl->incoming_.erase(it);
      } else {
        ++it;
      }
    }
    // No expires_at here: it would cancel another waiting accept (the
    // timer is set to the far future once, in the constructor).
    boost::system::error_code ec;
    co_await impl->accept_notify_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Endpoint::wait_idle() {
  auto impl = impl_;
  while (!impl->conns_.empty()) {
    impl->idle_notify_.expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await impl->idle_notify_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Endpoint::network_change(const std::function<bool(const NetworkPath&)>& recoverable) {
  auto conns = impl_->conns_;
  for (auto& c : conns) {
    Connection conn(c);
    auto ids = conn.paths().open_path_ids();
    std::size_t left = ids.size();
    for (auto id : ids) {
      auto path = conn.network_path(id);
      if (!path) continue;
      if (!recoverable(*path) && left > 1) {
        (void)conn.close_path(id, 0);
        --left;
      } else {
        (void)conn.ping_path(id);
      }
    }
    conn.kick();
  }
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  if (impl_->closed_) return;
  const auto now = detail::now_nanos();
  auto conns = impl_->conns_;
  impl_->closed_ = true;
  for (auto& c : conns) {
    c->core->close(code, reason, now);
    impl_->service(c);
  }
  impl_->accept_notify_.cancel();
  // The sockets stay open through the connections' closing periods, so a
  // lost close is sent again; `wait_idle` awaits them.
  if (impl_->conns_.empty()) impl_->socket_->close();
}

// -- Connection

asio::awaitable<void> Connection::wait_change() {
  // The timer never expires (it is set to the far future once, at birth);
  // `service` wakes every waiter by cancelling. Setting the expiry here
  // would cancel the other waiters of the same connection, and two waiters
  // (a stream reader and a close watcher) would wake each other forever.
  boost::system::error_code ec;
  co_await s_->notify.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void Connection::kick() { s_->service(s_); }

Side Connection::side() const { return s_->core->side(); }
std::optional<EndpointId> Connection::remote_id() const { return s_->core->peer_id(); }
std::string Connection::alpn() const { return s_->core->alpn(); }
bool Connection::resumed() const { return s_->core->resumed(); }
std::uint64_t Connection::stable_id() const { return s_->id; }
std::optional<CloseInfo> Connection::close_reason() const {
  std::lock_guard lock(s_->published.mutex);
  return s_->published.close;
}
PathLayer& Connection::paths() { return s_->core->paths(); }
std::size_t Connection::max_datagram_size() const { return s_->core->max_datagram_size(); }

asio::awaitable<support::Result<std::int64_t>> Connection::open_bi() {
  for (;;) {
    auto r = s_->core->open_stream(true);
    if (r || !r.error().is(StreamError::TooManyStreams)) co_return r;
    co_await wait_change();
  }
}
asio::awaitable<support::Result<std::int64_t>> Connection::try_open_bi() {
  co_return s_->core->open_stream(true);
}
asio::awaitable<support::Result<std::int64_t>> Connection::open_uni() {
  for (;;) {
    auto r = s_->core->open_stream(false);
    if (r || !r.error().is(StreamError::TooManyStreams)) co_return r;
    co_await wait_change();
  }
}

asio::awaitable<support::Result<std::int64_t>> Connection::accept_bi() {
  for (;;) {
    if (auto id = s_->core->accept_stream(true)) co_return *id;
    if (s_->core->is_closed()) co_return support::fail(s_->core->close_info()->to_error());
    co_await wait_change();
  }
}
asio::awaitable<support::Result<std::int64_t>> Connection::accept_uni() {
  for (;;) {
    if (auto id = s_->core->accept_stream(false)) co_return *id;
    if (s_->core->is_closed()) co_return support::fail(s_->core->close_info()->to_error());
    co_await wait_change();
  }
}

asio::awaitable<support::Status> Connection::write_all(std::int64_t id, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = s_->core->stream_write(id, data.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    done += *n;
    if (*n > 0) s_->service(s_);
    if (done < data.size()) co_await wait_change();
  }
  co_return support::Status{};
}

asio::awaitable<support::Status> Connection::finish(std::int64_t id) {
  auto st = s_->core->stream_finish(id);
  if (st) s_->service(s_);
  co_return st;
}

asio::awaitable<support::Status> Connection::flushed(std::int64_t id) {
  for (;;) {
    if (s_->core->stream_all_acked(id)) co_return support::Status{};
    if (auto code = s_->core->stream_stopped(id)) co_return support::fail(StreamError::Stopped);
    if (s_->core->is_closed()) co_return support::fail(s_->core->close_info()->to_error());
    co_await wait_change();
  }
}

asio::awaitable<support::Result<std::size_t>> Connection::read(std::int64_t id, std::span<std::uint8_t> out) {
  for (;;) {
    auto r = s_->core->stream_read(id, out);
    if (!r) co_return std::unexpected(r.error());
    if (r->n > 0) {
      // Flow-control credit goes out with the next packet; send it now
      // when a window update is due.
      s_->service(s_);
      co_return r->n;
    }
    if (r->fin) co_return std::size_t{0};
    co_await wait_change();
  }
}

support::Status Connection::reset(std::int64_t id, std::uint64_t code) {
  auto st = s_->core->stream_reset(id, code);
  if (st) s_->service(s_);
  return st;
}
support::Status Connection::stop(std::int64_t id, std::uint64_t code) {
  auto st = s_->core->stream_stop(id, code);
  if (st) s_->service(s_);
  return st;
}
std::optional<std::uint64_t> Connection::stopped_code(std::int64_t id) const { return s_->core->stream_stopped(id); }
std::optional<std::uint64_t> Connection::reset_code(std::int64_t id) const { return s_->core->stream_reset_code(id); }
std::size_t Connection::open_streams() const { return s_->core->open_streams(); }
std::size_t Connection::taken_streams() const { return s_->core->taken_streams(); }

support::Status Connection::send_datagram(std::span<const std::uint8_t> data) {
  auto st = s_->core->send_datagram(data);
  if (st) s_->service(s_);
  return st;
}

asio::awaitable<support::Result<std::vector<std::uint8_t>>> Connection::recv_datagram() {
  for (;;) {
    if (auto d = s_->core->recv_datagram()) co_return std::move(*d);
    if (s_->core->is_closed()) co_return support::fail(s_->core->close_info()->to_error());
    co_await wait_change();
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  s_->core->close(code, reason, detail::now_nanos());
  s_->service(s_);
}

asio::awaitable<CloseInfo> Connection::closed() {
  while (!s_->core->is_closed()) co_await wait_change();
  co_return *s_->core->close_info();
}

asio::awaitable<support::Status> Connection::established() {
  for (;;) {
    if (s_->core->is_established()) co_return support::Status{};
    if (s_->core->is_closed()) co_return support::fail(s_->core->close_info()->to_error());
    co_await wait_change();
  }
}

asio::awaitable<PathEvent> Connection::next_path_event() {
  for (;;) {
    auto r = s_->own_path_rx.try_recv();
    if (r && std::holds_alternative<PathEvent>(*r)) co_return std::get<PathEvent>(*r);
    if (r) continue;  // lagged: go on with what is kept
    co_await wait_change();
  }
}

support::async::BroadcastReceiver<PathEvent> Connection::subscribe_path_events() const {
  return s_->path_events.subscribe();
}
support::async::BroadcastReceiver<NatTraversalEvent> Connection::subscribe_nat_traversal_events() const {
  return s_->nat_events.subscribe();
}

asio::awaitable<NatTraversalEvent> Connection::next_nat_traversal_event() {
  for (;;) {
    auto r = s_->own_nat_rx.try_recv();
    if (r && std::holds_alternative<NatTraversalEvent>(*r)) co_return std::get<NatTraversalEvent>(*r);
    if (r) continue;
    co_await wait_change();
  }
}

std::optional<UdpAddr> Connection::observed_addr() const {
  std::lock_guard lock(s_->published.mutex);
  return s_->published.observed;
}

namespace {
// Runs a path-layer operation and sends what it queued.
template <class F>
auto and_kick(const std::shared_ptr<ConnState>& s, F f) {
  auto r = f(s->core->paths());
  s->service(s);
  return r;
}
}  // namespace

support::Result<std::uint32_t> Connection::open_path(const NetworkPath& path, PathStatus status) {
  return and_kick(s_, [&](PathLayer& p) { return p.open_path(path, status, detail::now_nanos()); });
}
support::Status Connection::close_path(std::uint32_t id, std::uint64_t code) {
  return and_kick(s_, [&](PathLayer& p) { return p.close_path(id, code, detail::now_nanos()); });
}
support::Result<PathStatus> Connection::set_path_status(std::uint32_t id, PathStatus status) {
  return and_kick(s_, [&](PathLayer& p) { return p.set_status(id, status); });
}
support::Status Connection::ping_path(std::uint32_t id) {
  return and_kick(s_, [&](PathLayer& p) { return p.ping(id, detail::now_nanos()); });
}
support::Status Connection::set_path_max_idle_timeout(std::uint32_t id, std::optional<std::chrono::milliseconds> t) {
  return and_kick(s_, [&](PathLayer& p) { return p.set_idle_timeout(id, t); });
}
std::optional<PathStats> Connection::path_stats(std::uint32_t id) const {
  std::lock_guard lock(s_->published.mutex);
  auto* p = s_->published.find(id);
  if (!p || !p->open) return std::nullopt;
  return p->stats;
}
std::optional<NetworkPath> Connection::network_path(std::uint32_t id) const {
  std::lock_guard lock(s_->published.mutex);
  if (auto* p = s_->published.find(id)) return p->net;
  return std::nullopt;
}
support::Result<std::vector<UdpAddr>> Connection::get_local_nat_traversal_addresses() const {
  return s_->core->paths().local_candidates();
}
support::Result<std::vector<UdpAddr>> Connection::get_remote_nat_traversal_addresses() const {
  return s_->core->paths().remote_candidates();
}
support::Status Connection::add_nat_traversal_address(const UdpAddr& a) {
  return and_kick(s_, [&](PathLayer& p) { return p.add_local_candidate(a); });
}
support::Status Connection::remove_nat_traversal_address(const UdpAddr& a) {
  return and_kick(s_, [&](PathLayer& p) { return p.remove_local_candidate(a); });
}
support::Result<std::vector<UdpAddr>> Connection::initiate_nat_traversal_round() {
  return and_kick(s_, [&](PathLayer& p) { return p.initiate_round(detail::now_nanos()); });
}

}  // namespace varrow::quic
