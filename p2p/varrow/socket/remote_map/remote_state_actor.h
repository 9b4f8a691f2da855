// The remote state actor: one task per remote endpoint that owns all the
// socket knows about that remote: its QUIC connections and their paths,
// the addresses known for it, the selected path, holepunching, the running
// address lookup and the datagram send tasks. Other tasks reach it only
// through its inbox of `RemoteStateMessage`s (capacity 16). It checks its
// connections every 60 s, and ends after 60 s of idleness (no connection,
// no queued message, no waiting resolve request), on cancellation, when
// every inbox sender is gone or when the endpoint's direct-address watch
// closes. It hands the messages still queued back in its task result, so
// that the remote map can restart it with them.
//
// Thread-safety: an actor runs on the endpoint's strand and its state is
// touched by its own task only. Inbox senders may be used from any thread;
// `try_send` never waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/async/cancellation_token.h"
#include "support/async/channel.h"
#include "support/async/oneshot.h"
#include "support/async/wait_queue.h"
#include "support/async/wake.h"
#include "support/async/watchable.h"
#include "varrow/addr/transport_addr.h"
#include "varrow/address_lookup/services.h"
#include "varrow/key.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/path_connection.h"
#include "varrow/socket/path_selection.h"
#include "varrow/socket/remote_map/connection_state.h"
#include "varrow/socket/remote_map/holepunch.h"
#include "varrow/socket/remote_map/mapped_addrs.h"
#include "varrow/socket/remote_map/path_state.h"
#include "varrow/socket/remote_map/path_watcher.h"
#include "varrow/socket/remote_map/send_datagram.h"
#include "varrow/socket/transports/transports.h"

namespace varrow::socket {

inline constexpr std::size_t kRemoteInboxCapacity = 16;

struct RemoteStateMessage {
  // A QUIC datagram for the remote, with the transports to send it through.
  struct SendDatagram {
    transports::TransportsSender sender;
    OwnedTransmit transmit;
  };
  // A connection to the remote finished its handshake; the reply gets the
  // connection's path watcher.
  struct AddConnection {
    ConnHandle connection;
    support::async::OneshotSender<PathStateReceiver> reply;
  };
  // Addresses given for the remote; the reply is success once an address
  // is known, or the address lookup's failure.
  struct ResolveRemote {
    std::set<TransportAddr> addrs;
    ResolveReplySender reply;
  };
  struct NetworkChange {
    bool is_major = false;
  };

  std::variant<SendDatagram, AddConnection, ResolveRemote, NetworkChange> v;

  // "SendDatagram(..)", "AddConnection(42)", "ResolveRemote(..)",
  // "NetworkChange { is_major: true }"
  std::string debug() const;
};

// A sending end of one actor's inbox. Copies share the inbox.
class RemoteStateInbox {
 public:
  // Queues without waiting; the message comes back when the inbox is full
  // or closed.
  std::expected<void, RemoteStateMessage> try_send(RemoteStateMessage msg) const;
  // Waits for a free slot; the message comes back when the inbox closed.
  // Errors of the wait itself (cancellation) also hand the message back.
  boost::asio::awaitable<std::expected<void, RemoteStateMessage>> send(
      RemoteStateMessage msg) const;
  bool is_closed() const { return tx_.is_closed(); }
  bool same_inbox(const RemoteStateInbox& other) const { return tx_.same_channel(other.tx_); }

 private:
  friend class RemoteStateActor;
  RemoteStateInbox(support::async::Sender<RemoteStateMessage> tx,
                   std::shared_ptr<support::async::Wake> wake)
      : tx_(std::move(tx)), wake_(std::move(wake)) {}
  support::async::Sender<RemoteStateMessage> tx_;
  std::shared_ptr<support::async::Wake> wake_;
};

// The actor's periods. Tests shorten them; the endpoint uses the defaults.
struct ActorTimings {
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration check_connections_interval = std::chrono::seconds(60);
  // After a round, the connections are checked again this long after it
  // (then twice as long after the next round, `kHolepunchFollowUps` checks
  // in all until one finds them good), so that a round whose probes were
  // all lost is followed by another within seconds rather than at the
  // minute's check.
  std::chrono::steady_clock::duration holepunch_follow_up = kHolepunchInterval;
};

// What an ended actor hands back: its remote and its undelivered messages.
struct ActorExit {
  EndpointId endpoint_id;
  std::vector<RemoteStateMessage> undelivered;
};

// The running actors of one remote map, on the endpoint's strand.
class RemoteActorTasks {
 public:
  explicit RemoteActorTasks(boost::asio::any_io_executor strand);
  RemoteActorTasks(const RemoteActorTasks&) = delete;
  RemoteActorTasks& operator=(const RemoteActorTasks&) = delete;
  // Aborts the actors still running.
  ~RemoteActorTasks();

  const boost::asio::any_io_executor& strand() const { return strand_; }
  void spawn(boost::asio::awaitable<ActorExit> actor);
  // The next actor that ended by itself, waiting while none has (also
  // while none runs). Aborted actors are skipped. An actor that failed
  // with an exception has it rethrown here. Errors: CommonError::Cancelled
  // when the wait was cancelled; no result is lost then.
  boost::asio::awaitable<support::Result<ActorExit>> join_next();
  std::size_t size() const;
  void abort_all();

  struct Shared;

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<Shared> shared_;
};

// Everything an actor is started with; copies of the remote map's shared
// pieces.
struct RemoteStateActorParams {
  EndpointId endpoint_id;
  std::shared_ptr<SocketMetrics> metrics;
  // The socket addresses of the endpoint's direct addresses.
  support::async::Watcher<CandidateSet> local_direct_addrs;
  MappedAddrs mapped_addrs;
  std::shared_ptr<address_lookup::AddressLookupServices> address_lookup;
  std::shared_ptr<const PathSelector> path_selector;
  ActorTimings timings;
};

class RemoteStateActor {
 public:
  // Spawns the actor into `tasks`: it handles `initial` first, then its
  // inbox, until one of its ends. Returns the inbox.
  static RemoteStateInbox start(RemoteStateActorParams params,
                                std::vector<RemoteStateMessage> initial, RemoteActorTasks& tasks,
                                support::async::CancellationToken cancel);
};

// A connection is good when it lives and its fastest direct IP path with a
// known round-trip time takes at most 10 ms.
inline constexpr std::chrono::nanoseconds kGoodConnectionRtt = std::chrono::milliseconds(10);
bool connection_is_good(const ConnectionState& cs);

}  // namespace varrow::socket
