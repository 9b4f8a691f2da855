// One active relay actor: the only connection of this endpoint to one relay
// server. It dials (bounded), keeps the connection alive with pings,
// carries datagram batches both ways (the connection's reader hands what
// arrives straight to the receive queue; one writer per connection writes
// every batch queued so far, many frames to a write), reconnects with
// exponential back-off, reports the home relay's connection state, and ends
// when stopped, when an inbox closes, or after 60 s without sending while it
// is not the home relay. The relay actor (relay_actor.h) starts it and
// holds its handle.
//
// Also here: the error kinds of one connection attempt and the failure
// record built from them.
//
// Thread-safety: the actor is one coroutine on the endpoint's strand; it
// is reached only through its queues, its stop token, the shared home relay
// watch and atomic counters.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "varrow/addr/socket_addr.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/transports/relay/client.h"
#include "varrow/socket/transports/relay_records.h"

namespace varrow::socket::transports::relay {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The actor's durations. Only tests change them.
struct ActiveRelayTimings {
  Clock::duration inactive_cleanup = seconds(60);     // RELAY_INACTIVE_CLEANUP_TIME
  Clock::duration undeliverable = seconds(3);         // UNDELIVERABLE_DATAGRAM_TIMEOUT
  Clock::duration dial_timeout = seconds(10);
  Clock::duration ping_period = seconds(15);
  Clock::duration ping_timeout = seconds(5);          // without a measured round trip
  Clock::duration send_timeout = seconds(15);
  Clock::duration close_bound = seconds(1);
  Clock::duration backoff_first = milliseconds(10);
  Clock::duration backoff_max = seconds(16);
};

// A duration as the logs write it: "10ms", "3s", "1.5s".
std::string duration_debug(Clock::duration d);

struct SetHomeRelay {
  bool home = false;
};
struct CheckConnection {
  std::vector<IpAddr> local_ips;
};
using ActiveRelayMessage = std::variant<SetHomeRelay, CheckConnection>;

// Whether `endpoint` is reachable over this relay connection.
struct QueryRoute {
  EndpointId endpoint;
  std::shared_ptr<support::async::OneshotSender<bool>> reply;
};
using ActiveRelayPrioMessage = QueryRoute;

enum class RunError {
  SendTimeout = 1,     // "Send timeout"
  PingTimeout,         // "Ping timeout"
  LocalIpInvalid,      // "Local IP no longer valid"
  LocalAddrMissing,    // "No local address"
  StreamClosedServer,  // "Stream closed by server."
  ClientStreamRead,    // "Client stream read failed"
  ClientStreamWrite,   // "Client stream write failed"
};
enum class DialError {
  Connect = 1,  // "unable to connect"
  Timeout,      // "timeout (>" bound ") trying to establish a connection"
};
enum class RelayConnectionError {
  Dial = 1,     // "Failed to connect to relay server"
  Handshake,    // "Failed to handshake with relay server"
  Established,  // "Lost connection to relay server"
};
const std::error_category& run_error_category();
const std::error_category& dial_error_category();
const std::error_category& relay_connection_error_category();
inline std::error_code make_error_code(RunError e) { return {static_cast<int>(e), run_error_category()}; }
inline std::error_code make_error_code(DialError e) { return {static_cast<int>(e), dial_error_category()}; }
inline std::error_code make_error_code(RelayConnectionError e) {
  return {static_cast<int>(e), relay_connection_error_category()};
}

// The failure record of a `RelayConnectionError`: the server's reason is
// kept when the dial failed because the server refused our authentication.
std::shared_ptr<const RelayConnectionFailure> make_connection_failure(support::Error relay_connection_error);

struct ActiveRelayHandle {
  support::async::Sender<ActiveRelayPrioMessage> priority_inbox_sender;
  support::async::Sender<ActiveRelayMessage> inbox_sender;
  support::async::Sender<RelaySendItem> datagram_sender;
  std::optional<std::string> auth_token;
  support::async::CancellationToken stop_token;
};

struct ActiveRelayActorOptions {
  RelayUrl url;
  ClientBuilder client_builder;
  support::async::Receiver<ActiveRelayPrioMessage> priority_inbox;
  support::async::Receiver<ActiveRelayMessage> inbox;
  support::async::Receiver<RelaySendItem> datagram_inbox;
  support::async::Sender<RelayRecvDatagram> received_datagrams;
  support::async::CancellationToken stop_token;
  HomeRelayWatch home_relay_watch;
  std::shared_ptr<SocketMetrics> metrics;
  ActiveRelayTimings timings;
  // Where the buffers of received datagrams come from (the receive queue
  // gives them back); none: fresh ones.
  std::shared_ptr<BytePool> received_buffers;
  // The sources' shares of `received_datagrams`; none: only its own bound.
  std::shared_ptr<ReceivedShares> received_shares;
};

// The actor's task body; returns when the actor ends.
boost::asio::awaitable<void> run_active_relay_actor(ActiveRelayActorOptions options);

}  // namespace varrow::socket::transports::relay

template <>
struct std::is_error_code_enum<varrow::socket::transports::relay::RunError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::socket::transports::relay::DialError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow::socket::transports::relay::RelayConnectionError> : std::true_type {};
