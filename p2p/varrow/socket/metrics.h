// The endpoint's metrics: one set per endpoint, made at bind with every
// counter zero and shared by every part of the endpoint that counts. The
// groups, in order: `socket`, `net_report`, `address_lookup`. Each counter
// is a monotonically increasing 64-bit count, incremented by the code that
// owns the event it names.
//
// Thread-safety: counters are atomic; the groups are shared by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "support/metrics.h"
#include "varrow/address_lookup/metrics.h"

namespace varrow::socket {

// The socket group, in its published order.
#define VARROW_SOCKET_COUNTERS(X)                                                                          \
  X(update_direct_addrs) X(send_ipv4) X(send_ipv6) X(send_relay) X(recv_data_relay) X(recv_data_custom)   \
  X(recv_data_ipv4) X(recv_data_ipv6) X(recv_datagrams) X(recv_gro_datagrams) X(relay_home_change)        \
  X(relay_conns_success) X(relay_conns_failed) X(relay_conns_closed) X(relay_conns_ratelimited)           \
  X(holepunch_attempts) X(paths_direct) X(paths_relay) X(paths_custom) X(num_conns_direct)                \
  X(num_conns_opened) X(num_conns_closed) X(transport_ip_paths_added) X(transport_ip_paths_removed)       \
  X(transport_relay_paths_added) X(transport_relay_paths_removed) X(transport_custom_paths_added)          \
  X(transport_custom_paths_removed) X(actor_tick_main) X(actor_tick_msg) X(actor_tick_re_stun)            \
  X(actor_tick_portmap_changed) X(actor_tick_direct_addr_heartbeat) X(actor_link_change) X(actor_tick_other)

#define VARROW_NET_REPORT_COUNTERS(X) X(reports) X(reports_full) X(portmap_attempts) X(portmap_external_address_updated)

#define VARROW_DECLARE_COUNTER(name) support::metrics::Counter name;
#define VARROW_VISIT_COUNTER(name) f(std::string_view(#name), name.get());

struct SocketMetrics {
  VARROW_SOCKET_COUNTERS(VARROW_DECLARE_COUNTER)
  // Calls f(name, value) for every counter in the group's order.
  template <class F>
  void visit(F&& f) const {
    VARROW_SOCKET_COUNTERS(VARROW_VISIT_COUNTER)
  }
};

struct NetReportMetrics {
  VARROW_NET_REPORT_COUNTERS(VARROW_DECLARE_COUNTER)
  template <class F>
  void visit(F&& f) const {
    VARROW_NET_REPORT_COUNTERS(VARROW_VISIT_COUNTER)
  }
};

#undef VARROW_DECLARE_COUNTER
#undef VARROW_VISIT_COUNTER

}  // namespace varrow::socket

namespace varrow {

struct EndpointMetrics {
  std::shared_ptr<socket::SocketMetrics> socket = std::make_shared<socket::SocketMetrics>();
  std::shared_ptr<socket::NetReportMetrics> net_report = std::make_shared<socket::NetReportMetrics>();
  std::shared_ptr<address_lookup::Metrics> address_lookup = std::make_shared<address_lookup::Metrics>();
};

}  // namespace varrow
