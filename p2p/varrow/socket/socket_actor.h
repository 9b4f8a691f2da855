// The socket actor: the one task per endpoint that owns the remote map and
// reacts to everything that changes the endpoint's view of the network:
// link changes from the network monitor, the periodic re-STUN timer, relay
// map changes, changes of the local addresses, finished remote state actor
// tasks, and the connection registrations and remote resolutions that
// arrive in its inbox. It keeps the direct addresses current (Socket's
// `direct_addrs`) and publishes the endpoint's address when they change.
//
// Network reports run one at a time on a task of their own (the report
// client's lock held while one runs), each bounded by 10 s; a finished one
// goes to the relay transports and into the direct addresses, as does the
// port mapper's external address. With an empty relay map (or without a
// report client) a re-STUN recomputes the direct addresses from local
// sources only.
//
// Thread-safety: `run` and everything an Actor owns run on the endpoint's
// strand; the actor is reached only through its inbox, the unit channel of
// the direct address updater and watchable values.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/async/mutex.h"
#include "support/async/watchable.h"
#include "varrow/net_report/client.h"
#include "varrow/portmapper/client.h"
#include "varrow/quic/endpoint.h"
#include "varrow/socket/direct_addrs.h"
#include "varrow/socket/network_monitor.h"
#include "varrow/socket/remote_map/remote_map.h"
#include "varrow/socket/socket.h"
#include "varrow/socket/transports/transports.h"

namespace varrow::socket {

// What the QUIC transport is told with a network change: every local IP
// address of the interface state (regular and loopback).
struct Hint {
  std::set<IpAddr> local_addrs;
  // Relay paths survive, custom paths do not, an endpoint-id mapped address
  // is no path at all (logged), a direct path survives when it has no local
  // IP or its local IP is still present.
  bool is_path_recoverable(const SocketAddr& remote, const std::optional<IpAddr>& local) const;
  // "Hint { local_addrs: [..] }"
  std::string debug() const;
};

struct Unit {};

// The direct address updater: starts reports one at a time. Without a
// report client a request records its reason in the socket's `net_report`
// without a report.
class DirectAddrUpdateState {
 public:
  DirectAddrUpdateState(std::shared_ptr<Socket> sock, support::async::Sender<Unit> done,
                        support::async::CancellationToken shutdown, std::shared_ptr<net_report::Client> client = nullptr,
                        portmapper::Client port_mapper = {})
      : sock_(std::move(sock)),
        done_(std::move(done)),
        shutdown_(std::move(shutdown)),
        client_(std::move(client)),
        port_mapper_(std::move(port_mapper)) {}

  // Starts one report for `why`.
  void run(UpdateReason why, bool have_v4, bool have_v6);
  // Starts the pending request, when there is one and no report runs.
  void try_run(bool have_v4, bool have_v6);
  // Whether a report is running (its client's lock is held).
  bool report_running() const { return lock_->is_locked(); }
  const portmapper::Client& port_mapper() const { return port_mapper_; }

  std::optional<UpdateReason> want_update;

 private:
  void start(support::async::Mutex::Guard guard, UpdateReason why, bool have_v4, bool have_v6);

  std::shared_ptr<Socket> sock_;
  support::async::Sender<Unit> done_;
  support::async::CancellationToken shutdown_;
  std::shared_ptr<net_report::Client> client_;
  portmapper::Client port_mapper_;
  std::shared_ptr<support::async::Mutex> lock_ = std::make_shared<support::async::Mutex>();
};

// A finished report's bound.
inline constexpr auto kNetReportTimeout = std::chrono::seconds(10);

// The re-STUN period: uniform in [20 s, 26 s], drawn once per timer.
std::chrono::nanoseconds draw_re_stun_period();

struct ActorParts {
  std::weak_ptr<quic::Endpoint> quic_endpoint;  // the endpoint owns it, not the actor
  std::shared_ptr<Socket> sock;
  std::unique_ptr<RemoteMap> remote_map;
  std::shared_ptr<netmon::Monitor> network_monitor;
  transports::NetworkChangeSender network_change_sender;
  support::async::Receiver<Unit> update_done;
  support::async::Sender<Unit> update_done_sender;
  support::async::CancellationToken updater_shutdown;
  // None: no network reports are made.
  std::shared_ptr<net_report::Client> net_report;
  portmapper::Client port_mapper;
  // The QUIC transport's network change operation: it asks the hint which
  // of its paths survive. Unset until the transport offers one; the remote
  // state actors are told either way.
  std::function<void(const Hint&)> quic_network_change;
};

class Actor {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit Actor(ActorParts parts);
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Recomputes and stores the direct addresses from the port mapping,
  // `report` and the local sources; publishes them when they changed.
  void update_direct_addresses(const std::optional<net_report::Report>& report = std::nullopt);
  // A finished report (or none): to the relay transports, then into the
  // direct addresses.
  void handle_net_report_report(std::optional<net_report::Report> report);
  void re_stun(UpdateReason why);
  void handle_network_change(bool is_major);
  void notify_quic_network_change(bool is_major);
  // A new periodic timer: its first tick at once, or after a full period.
  void new_re_stun_timer(bool initial_delay);

  // The actor task: runs until `cancel` is cancelled, then releases what it
  // owns (the remote map with its actors, the monitor, the updater).
  static boost::asio::awaitable<void> run(std::unique_ptr<Actor> actor, support::async::Receiver<ActorMessage> inbox,
                                          support::async::Watcher<std::vector<transports::Addr>> local_addrs,
                                          support::async::CancellationToken cancel);

  RemoteMap& remote_map() { return *remote_map_; }
  const std::optional<Instant>& next_re_stun() const { return re_stun_at_; }

  struct PendingNetworkChange {
    Instant deadline;
    std::chrono::milliseconds interval;
    Instant started;
    bool is_major = false;
  };
  const std::optional<PendingNetworkChange>& pending_network_change() const { return pending_network_change_; }
  // The default route wait, when its deadline has passed.
  void on_pending_network_change_deadline();

 private:
  boost::asio::awaitable<void> handle_message(ActorMessage msg);

  std::weak_ptr<quic::Endpoint> quic_endpoint_;
  std::shared_ptr<Socket> sock_;
  std::unique_ptr<RemoteMap> remote_map_;
  std::shared_ptr<netmon::Monitor> network_monitor_;
  support::async::Watcher<netmon::InterfaceState> interface_watch_;
  netmon::InterfaceState current_state_;
  transports::NetworkChangeSender network_change_sender_;
  DirectAddrUpdateState updater_;
  support::async::Receiver<Unit> update_done_;
  // The periodic timer as its next tick and period.
  std::optional<Instant> re_stun_at_;
  std::chrono::nanoseconds re_stun_period_{};
  std::optional<PendingNetworkChange> pending_network_change_;
  std::function<void(const Hint&)> quic_network_change_;
};

}  // namespace varrow::socket
