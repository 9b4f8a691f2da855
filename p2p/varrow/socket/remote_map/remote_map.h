// The remote map: one remote state actor per remote endpoint, reached by
// endpoint id. It starts an actor on the first message for a remote, reaps
// actors whose task ended, restarts an actor that ended while messages for
// it were still arriving (with those messages, in order), and offers
// network changes to every actor. Beside it live the pieces all actors
// share: the mapped-address maps and the table of actor inboxes, which the
// datagram send path reads without waiting (`ReadOnlyMap`).
//
// Thread-safety: the socket actor owns the map and makes every mutating
// call (add_connection, resolve_remote, send_to_actor,
// remove_or_restart_actor, join_next, on_network_change) on the endpoint's
// strand. `remote_actors()` views and `mapped_addrs()` copies may be used
// from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/async/cancellation_token.h"
#include "support/async/oneshot.h"
#include "support/async/watchable.h"
#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"
#include "varrow/address_lookup/services.h"
#include "varrow/key.h"
#include "varrow/socket/metrics.h"
#include "varrow/socket/path_selection.h"
#include "varrow/socket/remote_map/concurrent_read_map.h"
#include "varrow/socket/remote_map/mapped_addrs.h"
#include "varrow/socket/remote_map/remote_state_actor.h"

namespace varrow::socket {

using RemoteActorMap = ConcurrentReadMap<EndpointId, RemoteStateInbox>;
using RemoteActorView = ReadOnlyMap<EndpointId, RemoteStateInbox>;

// "ReadOnlyMap({<short id>: RemoteStateInbox, ..})", the entries in the
// table's order.
std::string debug(const RemoteActorView& actors);

// Hands `msg` to the remote's actor without waiting; the message comes
// back when there is no actor or its inbox is full or closed.
std::expected<void, RemoteStateMessage> try_send_remote_state_msg(const RemoteActorView& actors,
                                                                  const EndpointId& remote,
                                                                  RemoteStateMessage msg);

class RemoteMap {
 public:
  // `strand`: the endpoint's strand, where every actor runs. `cancel`: a
  // child of the endpoint's shutdown token; cancelling it ends every actor.
  RemoteMap(boost::asio::any_io_executor strand, std::shared_ptr<SocketMetrics> metrics,
            support::async::Watcher<CandidateSet> local_direct_addrs,
            std::shared_ptr<address_lookup::AddressLookupServices> address_lookup,
            support::async::CancellationToken cancel,
            std::shared_ptr<const PathSelector> path_selector, ActorTimings timings = {});
  RemoteMap(const RemoteMap&) = delete;
  RemoteMap& operator=(const RemoteMap&) = delete;

  // Queues the connection for the remote's actor (waiting for room); the
  // actor answers on `reply` with the connection's path watcher.
  boost::asio::awaitable<void> add_connection(
      const EndpointId& remote, ConnHandle connection,
      support::async::OneshotSender<PathStateReceiver> reply);
  // Queues the address's transport addresses for its remote's actor; the
  // actor answers on `reply` (success, or the lookup's failure).
  boost::asio::awaitable<void> resolve_remote(const EndpointAddr& addr, ResolveReplySender reply);
  // Queues `msg` on the remote's actor, starting it when there is none;
  // waits while its inbox is full. When the actor is just ending, the
  // message is kept until its end is reaped (remove_or_restart_actor), and
  // the restarted actor gets it after the ones the old actor handed back.
  boost::asio::awaitable<void> send_to_actor(const EndpointId& remote, RemoteStateMessage msg);
  // The next ended actor (waits, also while none runs); hand it to
  // remove_or_restart_actor. Errors: CommonError::Cancelled (wait
  // cancelled; no result is lost).
  boost::asio::awaitable<support::Result<ActorExit>> join_next();
  // After an actor ended: restarts it with `undelivered`, or forgets it.
  // Messages kept for an ending actor come after `undelivered`.
  void remove_or_restart_actor(const EndpointId& remote,
                               std::vector<RemoteStateMessage> undelivered);
  // Offers NetworkChange to every actor without waiting; a full or closed
  // inbox misses it.
  void on_network_change(bool is_major);

  RemoteActorView remote_actors() const { return remote_actors_.read_only(); }
  const MappedAddrs& mapped_addrs() const { return mapped_addrs_; }
  std::size_t running_actors() const { return tasks_.actor_tasks.size(); }

 private:
  struct Tasks {
    std::shared_ptr<SocketMetrics> metrics;
    support::async::Watcher<CandidateSet> local_direct_addrs;
    std::shared_ptr<address_lookup::AddressLookupServices> address_lookup;
    support::async::CancellationToken cancel;
    RemoteActorTasks actor_tasks;
    std::shared_ptr<const PathSelector> path_selector;
    ActorTimings timings;

    RemoteStateInbox start_remote_state_actor(const EndpointId& remote,
                                              std::vector<RemoteStateMessage> initial,
                                              const MappedAddrs& mapped_addrs);
  };

  Tasks tasks_;
  MappedAddrs mapped_addrs_;
  RemoteActorMap remote_actors_;
  // Messages for actors that had closed their inbox, in arrival order,
  // until the actor's end is reaped. Waiting for that end inside
  // send_to_actor could hold up the very loop that reaps it.
  std::unordered_map<EndpointId, std::vector<RemoteStateMessage>> waiting_for_restart_;
};

}  // namespace varrow::socket
