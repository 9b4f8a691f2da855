/*
 * Implements the socket's shared state: it prepares received datagrams for QUIC, answers questions
 * about local and relay addresses, and publishes this endpoint's own addresses. On the receive
 * path, relay and custom sources are replaced by mapped addresses, and a refused datagram stays in
 * its slot with length 0. In the other direction, direct addresses, the first local relay and the
 * user data are gathered by publish_my_addr and passed to the lookup services. User data and
 * configured addresses each have a reader-writer lock and are handed out as copies. The error
 * categories and TLS configuration factories do not depend on that state.
 */
#include "varrow/socket/socket.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/log.h"
#include "varrow/quic/detail/quic_core.h"

namespace varrow::socket {

namespace {

constexpr std::string_view kTarget = "varrow::socket";

class BindErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::socket::BindError"; }
  std::string message(int code) const override {
    // There is no default label, so a code outside the enum, such as 0, leaves the switch and gets
    // the fallback text below.
    switch (static_cast<BindError>(code)) {
      case BindError::Sockets: return "Failed to bind sockets";
      case BindError::CreateQuicEndpoint: return "Failed to create internal QUIC endpoint";
      case BindError::CreateNetmonMonitor: return "Failed to create netmon monitor";
      case BindError::InvalidTransportConfig: return "Invalid transport configuration";
      case BindError::InvalidCaRootConfig: return "Invalid CA root configuration";
      case BindError::AddressLookup: return "Failed to create an address lookup service";
      case BindError::InvalidCryptoProvider: return "The configured TLS crypto provider is missing or incompatible";
      case BindError::TlsConfigError: return "Error constructing TLS configuration";
    }
    return "unknown BindError";
  }
};

class StoppedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::socket::RemoteStateActorStoppedError"; }
  std::string message(int) const override { return "endpoint state actor stopped"; }
};

// Prints and aborts in every build, unlike assert, which NDEBUG removes. process_datagrams relies
// on this to stop before it indexes lists of different lengths.
[[noreturn]] void invariant_broken(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

// Error categories compare by address, so the function-local static must stay the single instance.
// A second one would make equal error codes compare unequal.
const std::error_category& bind_error_category() {
  static const BindErrorCategory c;
  return c;
}

const std::error_category& remote_state_actor_stopped_category() {
  static const StoppedCategory c;
  return c;
}

support::Error remote_state_actor_stopped() { return support::Error(RemoteStateActorStoppedError::Stopped); }

// The three flags are read one after another, so during a shutdown the text may combine states
// from slightly different moments.
std::string ShutdownState::debug() const {
  return fmt::format("ShutdownState {{ at_close_start: {}, at_endpoint_closed: {}, closed: {} }}",
                     at_close_start.is_cancelled() ? "cancelled" : "live",
                     at_endpoint_closed.is_cancelled() ? "cancelled" : "live", closed.load());
}

std::string ActorMessage::debug() const {
  // std::visit needs an overload for each alternative of the variant, so a new message type
  // without one here fails to compile.
  struct {
    std::string operator()(const NetworkChange&) const { return "NetworkChange"; }
    std::string operator()(const RelayMapChange&) const { return "RelayMapChange"; }
    std::string operator()(const ResolveRemote&) const { return "ResolveRemote(..)"; }
    std::string operator()(const AddConnection&) const { return "AddConnection(..)"; }
  } visitor;
  return std::visit(visitor, v);
}

tls::ServerConfig StaticConfig::create_server_config(std::vector<std::string> alpns) const {
  tls::ServerConfig c = server_crypto;
  c.alpn_protocols = std::move(alpns);
  return c;
}

StaticConfig::ClientConfig StaticConfig::create_client_config(
    std::vector<std::string> alpns, std::shared_ptr<const quic::QuicTransportConfig> transport) const {
  ClientConfig c{client_crypto, std::move(transport)};
  c.tls.alpn_protocols = std::move(alpns);
  // With no token store, the copy keeps whatever session store client_crypto already carried.
  if (token_store) c.tls.sessions = token_store;
  return c;
}

Socket::Socket(Parts p)
    : remote_actors(std::move(p.remote_actors)),
      direct_addrs(std::move(p.direct_addrs)),
      mapped_addrs(std::move(p.mapped_addrs)),
      local_addrs_watch(std::move(p.local_addrs_watch)),
      home_relay_watch(std::move(p.home_relay_watch)),
      ip_bind_addrs(std::move(p.ip_bind_addrs)),
      relay_map(std::move(p.relay_map)),
      address_lookup(std::move(p.address_lookup)),
      metrics(std::move(p.metrics)),
      hooks(std::move(p.hooks)),
      strand_(std::move(p.strand)),
      home_relay_source_(std::move(p.home_relay_source)),
      address_lookup_user_data_(std::move(p.address_lookup_user_data)),
      configured_addrs_(std::move(p.configured_addrs)) {
  // This flag already has a default from its member initializer and is replaced only when a part
  // was supplied, so the pointer is not overwritten with null. debug() dereferences it without a
  // check.
  if (p.ipv6_reported) ipv6_reported = std::move(p.ipv6_reported);
  // Falls back to default relay TLS settings, so the pointer is set even when the caller gave
  // none.
  tls_config = p.tls_config ? std::move(p.tls_config) : std::make_shared<const transports::relay::RelayTlsConfig>();
  proxy_url = std::move(p.proxy_url);
  if (p.lent_relay_tokens) lent_relay_tokens = std::move(p.lent_relay_tokens);
  // ShutdownState holds an atomic and cannot be moved as a whole, so its tokens are moved in one
  // by one.
  shutdown.at_close_start = std::move(p.at_close_start);
  shutdown.at_endpoint_closed = std::move(p.at_endpoint_closed);
}

std::optional<std::string> Socket::address_lookup_user_data() const {
  // The shared lock lets readers run together. The copy is made before the lock is released, so
  // the caller's string is unaffected by a later set_address_lookup_user_data.
  std::shared_lock lock(user_data_mutex_);
  return address_lookup_user_data_;
}

void Socket::set_address_lookup_user_data(std::optional<std::string> data) {
  std::unique_lock lock(user_data_mutex_);
  address_lookup_user_data_ = std::move(data);
}

std::set<SocketAddr> Socket::configured_addrs() const {
  std::shared_lock lock(configured_mutex_);
  return configured_addrs_;
}

void Socket::process_datagrams(std::span<std::span<std::uint8_t>> bufs, std::span<transports::RecvMeta> metas,
                               std::span<const transports::RecvInfo> infos) const {
  // The three lists are parallel: entry i of each describes the same received buffer, and the loop
  // below uses one index for all of them.
  if (bufs.size() != metas.size()) invariant_broken("non matching bufs & metas");
  if (bufs.size() != infos.size()) invariant_broken("non matching bufs & recv_infos");
  auto& m = *metrics.socket;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    auto& meta = metas[i];
    const auto& info = infos[i];
    std::size_t count = 1;
    if (meta.stride != 0) {
      // One buffer can hold several datagrams of stride bytes, the last possibly shorter, hence
      // the division rounds up. With len 2500 and stride 1200 it is (2500 + 1199) / 1200 = 3.
      count = (meta.len + meta.stride - 1) / meta.stride;
    } else if (meta.len != 0) {
      QIV_WARN(kTarget, "received datagram with stride=0 but len>0 src={} len={}", info.remote.debug(), meta.len);
      // Without a stride the buffer cannot be split, so its content is discarded. It still counts
      // as one datagram, but adds 0 to the byte counters below.
      meta.len = 0;
    }
    m.recv_datagrams.add(count);
    if (meta.len > meta.stride) {
      QIV_TRACE(kTarget, "GRO datagram received src={} len={} stride={} datagram_count={}", info.remote.debug(),
                meta.len, meta.stride, count);
      m.recv_gro_datagrams.inc();
    } else {
      QIV_TRACE(kTarget, "datagram received src={} len={}", info.remote.debug(), meta.len);
    }
    switch (info.remote.kind()) {
      // IP sources are only counted. Their metadata already has a real address and is left as it
      // is.
      case transports::Addr::Kind::Ip:
        (info.remote.ip().is_v4() ? m.recv_data_ipv4 : m.recv_data_ipv6).add(meta.len);
        break;
      case transports::Addr::Kind::Relay: {
        m.recv_data_relay.add(meta.len);
        const auto& r = info.remote.relay();
        // The lookup is given two checks to call: whether QUIC could take this datagram, and
        // whether an endpoint id already has a state actor. The lambda refers to the current
        // buffer and metadata, so it must not outlive this call.
        auto addr = mapped_addrs.relay_addrs.for_source(
            {r.url, r.endpoint_id}, [&] { return quic_may_take(bufs[i], meta, r); },
            [this](const EndpointId& id) { return has_state(id); });
        if (!addr) {
          QIV_TRACE(kTarget, "dropped a datagram from an unknown relay source src={}", info.remote.debug());
          // The entry is emptied, not removed, so that the lists stay aligned. Its bytes were
          // already added to the relay counter above.
          meta.len = 0;
          break;
        }
        meta.source = addr->socket_addr();
        break;
      }
      case transports::Addr::Kind::Custom:
        m.recv_data_custom.add(meta.len);
        meta.source = mapped_addrs.custom_addrs.get(info.remote.custom()).socket_addr();
        // The destination is replaced only when the transport reported a local address; otherwise
        // dst_ip keeps its earlier value.
        if (info.local) meta.dst_ip = mapped_addrs.custom_addrs.get(*info.local).ip();
        break;
    }
  }
}

bool Socket::has_state(const EndpointId& remote) const { return remote_actors.get(remote).has_value(); }

bool Socket::quic_may_take(std::span<const std::uint8_t> buf, const transports::RecvMeta& meta,
                           const transports::RelayAddr& from) const {
  // A remote with state may open a path from a new relay at any time; from
  // anyone else only a connection's first Initial can be taken.
  if (has_state(from.endpoint_id)) return true;
  // Only the first datagram of the buffer is examined, cut to the bytes really there. With stride
  // 1200 and len 2500 that is 1200 bytes; with stride 1200 and len 300 it is 300. Clamping to
  // buf.size() keeps buf.first() within its precondition.
  const std::size_t first = std::min(meta.stride ? meta.stride : meta.len, std::min(meta.len, buf.size()));
  return quic::detail::accept_initial(buf.first(first)).has_value();
}

std::expected<void, RemoteStateMessage> Socket::try_send_remote_state_msg(const EndpointId& remote,
                                                                          RemoteStateMessage msg) const {
  // The namespace qualifier is required: inside the class the member's own name hides the free
  // function.
  return socket::try_send_remote_state_msg(remote_actors, remote, std::move(msg));
}

std::optional<RelayUrl> Socket::my_relay() const {
  for (const auto& a : local_addrs_watch.get()) {
    if (a.is_relay()) return a.relay().url;
  }
  return std::nullopt;
}

support::async::Watcher<std::vector<RelayUrl>> Socket::home_relay() const {
  // The mapping lists every relay among the local addresses, whereas my_relay stops at the first.
  // An empty list means there is none.
  return local_addrs_watch.map([](const std::vector<transports::Addr>& addrs) {
    std::vector<RelayUrl> out;
    for (const auto& a : addrs) {
      if (a.is_relay()) out.push_back(a.relay().url);
    }
    return out;
  });
}

std::vector<std::pair<SocketAddr, SocketAddr>> Socket::ip_local_addrs() const {
  std::vector<std::pair<SocketAddr, SocketAddr>> out;
  // Counts IP entries only, because bind addresses are paired by position. Local addresses [A,
  // relay, B] with binds [X, Y] give (X, A) and (Y, B), so both lists must keep the same socket
  // order.
  std::size_t i = 0;
  for (const auto& a : local_addrs_watch.get()) {
    if (!a.is_ip()) continue;
    // Surplus IP entries have no bind address to pair with, and stopping here avoids reading past
    // the end.
    if (i >= ip_bind_addrs.size()) break;
    out.emplace_back(ip_bind_addrs[i++], a.ip());
  }
  return out;
}

// A relay alone is enough to publish, and so is user data or a single direct address. Only when
// all three are absent does it return without calling the services. The set also merges direct
// addresses that are equal.
void Socket::publish_my_addr() const {
  auto relay = my_relay();
  std::set<TransportAddr> addrs;
  for (const auto& d : direct_addrs.addrs()) addrs.insert(TransportAddr(d.addr));
  auto user_data = address_lookup_user_data();
  if (relay) {
    addrs.insert(TransportAddr(*relay));
  } else if (!user_data && addrs.empty()) {
    return;
  }
  address_lookup->publish(address_lookup::EndpointData{std::move(addrs), std::move(user_data)});
}

std::string Socket::debug() const {
  std::vector<std::string> locals;
  for (const auto& a : local_addrs_watch.get()) locals.push_back(a.debug());
  std::vector<std::string> binds;
  for (const auto& a : ip_bind_addrs) binds.push_back(fmt::format("{}", a));
  std::vector<std::string> configured;
  for (const auto& a : configured_addrs()) configured.push_back(fmt::format("{}", a));
  // Taken as a copy under the lock, so the check and the formatting below see the same value.
  auto user_data = address_lookup_user_data();
  return fmt::format(
      "Socket {{ remote_actors: {} actors, shutdown: {}, direct_addrs: {}, net_report: ({}, {}), ipv6_reported: {}, "
      "mapped_addrs: {}, local_addrs_watch: [{}], home_relay_watch: {}, ip_bind_addrs: [{}], relay_map: {} relays, "
      "address_lookup: {} services, address_lookup_user_data: {}, configured_addrs: [{}], metrics: .., hooks: {} }}",
      remote_actors.size(), shutdown.debug(), direct_addrs.debug(),
      net_report.get().report ? fmt::format("Some({})", net_report.get().report->debug()) : std::string("None"),
      socket::debug(net_report.get().why),
      ipv6_reported->load(), mapped_addrs.debug(), fmt::join(locals, ", "),
      home_relay_watch.get() ? home_relay_watch.get()->debug() : std::string("None"), fmt::join(binds, ", "),
      relay_map.size(), address_lookup->size(), user_data ? fmt::format("Some({:?})", *user_data) : "None",
      fmt::join(configured, ", "), hooks ? hooks->debug() : std::string("EndpointHooksList { inner: [] }"));
}

}  // namespace varrow::socket
