// The relay actor: the one task behind a relay transport. It keeps one
// active relay actor per relay server in use (ordered by URL), routes every
// relayed datagram to the right one (starting it when needed, or carrying a
// datagram for a relay that left the relay map over the home relay),
// applies network reports (adopts the preferred relay as home, publishes
// the home relay status, closes relays removed from the map, restarts those
// whose access token changed), asks the active relays to check their
// connections after network changes, restarts the home relay's actor when
// it ends, and on shutdown gives the active relays 3 s to end.
//
// Thread-safety: the actor runs on its relay transport's thread; it is
// reached only through its two queues and its cancellation token.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "varrow/socket/transports/relay/relay_map.h"
#include "varrow/key.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/transports/relay/active_relay.h"
#include "varrow/socket/transports/relay/lent_tokens.h"
#include "varrow/socket/transports/relay_records.h"

namespace varrow::socket::transports::relay {

// What the socket's bind hands the relay transport.
struct Config {
  HomeRelayWatch home_relay;  // shared: the transport's `my_relay` and the endpoint's status
  SecretKey secret_key;
  std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const RelayTlsConfig> tls = std::make_shared<RelayTlsConfig>();
  // An HTTP proxy every relay connection goes through (CONNECT), if any.
  std::optional<std::string> proxy_url;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  RelayMap relay_map;
  // Tokens for relays outside the map, lent for one dial's sake.
  std::shared_ptr<LentRelayTokens> lent_tokens = std::make_shared<LentRelayTokens>();
  // The buffers received datagrams are copied into; the transport's
  // receive queue gives them back.
  std::shared_ptr<BytePool> received_buffers = std::make_shared<BytePool>();
  // The sending endpoints' shares of the receive queue; the transport
  // makes them with the queue. None: only the queue's own bound.
  std::shared_ptr<ReceivedShares> received_shares;
  // Resolves relay hosts; none: the system's resolver. Held weakly, as
  // `ClientBuilder::dns`.
  std::weak_ptr<dns::DnsResolver> dns_resolver;
  ActiveRelayTimings timings;                       // only tests change them
  Clock::duration shutdown_bound = std::chrono::seconds(3);
};

struct Rebind {};
struct MajorLinkChange {};
// A finished network report, as far as the relays care: its preferred relay.
struct NetworkChange {
  std::optional<RelayUrl> preferred_relay;
};
using RelayActorMessage = std::variant<Rebind, MajorLinkChange, NetworkChange>;

// Runs the actor until `cancel` is cancelled or one of its queues closes.
boost::asio::awaitable<void> run_relay_actor(Config config, support::async::Sender<RelayRecvDatagram> recv_queue,
                                             support::async::CancellationToken cancel,
                                             support::async::Receiver<RelayActorMessage> inbox,
                                             support::async::Receiver<RelaySendItem> send_queue);

// The addresses of every network interface now (for CheckConnection).
std::vector<IpAddr> local_interface_ips();

}  // namespace varrow::socket::transports::relay
