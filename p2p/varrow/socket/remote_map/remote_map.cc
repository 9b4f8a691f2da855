/*
 * Routes messages to per-remote actors and carries leftovers from an actor that ended to its
 * successor. add_connection and resolve_remote wrap their arguments and go through send_to_actor,
 * which queues on an inbox found or created in remote_actors_, or parks the message in
 * waiting_for_restart_. The owner has to keep taking exits from join_next and passing them to
 * remove_or_restart_actor, which empties the parked list and replaces or drops the table entry.
 */
#include "varrow/socket/remote_map/remote_map.h"

#include "support/log.h"

namespace varrow::socket {
namespace {
constexpr std::string_view kTarget = "varrow::socket::remote_map";
}  // namespace

std::string debug(const RemoteActorView& actors) {
  std::string entries;
  actors.for_each([&](const EndpointId& id, const RemoteStateInbox&) {
    // The separator depends on what is already written, so an empty table gives "ReadOnlyMap({})".
    entries += (entries.empty() ? "" : ", ") + id.fmt_short() + ": RemoteStateInbox";
  });
  return "ReadOnlyMap({" + entries + "})";
}

// Neither starts an actor nor parks the message: one refused while the actor is ending is the
// caller's to retry or drop.
std::expected<void, RemoteStateMessage> try_send_remote_state_msg(const RemoteActorView& actors,
                                                                  const EndpointId& remote,
                                                                  RemoteStateMessage msg) {
  auto inbox = actors.get(remote);
  if (!inbox) return std::unexpected(std::move(msg));
  return inbox->try_send(std::move(msg));
}

RemoteMap::RemoteMap(boost::asio::any_io_executor strand, std::shared_ptr<SocketMetrics> metrics,
                     support::async::Watcher<CandidateSet> local_direct_addrs,
                     std::shared_ptr<address_lookup::AddressLookupServices> address_lookup,
                     support::async::CancellationToken cancel,
                     std::shared_ptr<const PathSelector> path_selector, ActorTimings timings)
    : tasks_{std::move(metrics),
             std::move(local_direct_addrs),
             std::move(address_lookup),
             std::move(cancel),
             RemoteActorTasks(std::move(strand)),
             std::move(path_selector),
             timings} {}

// The caller must store the returned inbox in remote_actors_. `initial` is empty for a first start
// and holds the carried-over messages for a restart.
RemoteStateInbox RemoteMap::Tasks::start_remote_state_actor(const EndpointId& remote,
                                                            std::vector<RemoteStateMessage> initial,
                                                            const MappedAddrs& mapped_addrs) {
  RemoteStateActorParams params{
      remote, metrics, local_direct_addrs, mapped_addrs, address_lookup, path_selector, timings};
  // Spawning wakes a join_next that waits on an empty set.
  return RemoteStateActor::start(std::move(params), std::move(initial), actor_tasks, cancel);
}

boost::asio::awaitable<void> RemoteMap::add_connection(
    const EndpointId& remote, ConnHandle connection,
    support::async::OneshotSender<PathStateReceiver> reply) {
  // Named, not a temporary of the co_await: g++ 12 destroys such
  // temporaries twice.
  RemoteStateMessage msg{
      RemoteStateMessage::AddConnection{std::move(connection), std::move(reply)}};
  co_await send_to_actor(remote, std::move(msg));
}

boost::asio::awaitable<void> RemoteMap::resolve_remote(const EndpointAddr& addr,
                                                       ResolveReplySender reply) {
  RemoteStateMessage msg{RemoteStateMessage::ResolveRemote{addr.addrs, std::move(reply)}};
  co_await send_to_actor(addr.id, std::move(msg));
}

boost::asio::awaitable<void> RemoteMap::send_to_actor(const EndpointId& remote,
                                                      RemoteStateMessage msg) {
  // Checked before the table, which still holds the ended actor's closed inbox until the reaping.
  if (auto waiting = waiting_for_restart_.find(remote); waiting != waiting_for_restart_.end()) {
    // Behind the others that wait for the same restart.
    waiting->second.push_back(std::move(msg));
    co_return;
  }
  // A local value, so it outlives a change of the table entry while the send below is suspended.
  auto inbox = remote_actors_.get_or_insert_with(
      remote, [&] { return tasks_.start_remote_state_actor(remote, {}, mapped_addrs_); });
  auto sent = co_await inbox.send(std::move(msg));
  if (sent) co_return;
  // The message is dropped. Parking it with the actor still running would divert later messages to
  // the parked list too, until that actor ended.
  if (!inbox.is_closed()) co_return;  // our own wait was cancelled
  // The actor is ending: its end, when reaped, restarts it with what it had
  // not handled and then this message.
  waiting_for_restart_[remote].push_back(std::move(sent).error());
}

boost::asio::awaitable<support::Result<ActorExit>> RemoteMap::join_next() {
  // Dropping an exit would lose its undelivered messages and leave the closed inbox in the table,
  // so later messages would stay parked.
  co_return co_await tasks_.actor_tasks.join_next();
}

void RemoteMap::remove_or_restart_actor(const EndpointId& remote,
                                        std::vector<RemoteStateMessage> undelivered) {
  // Merged before the emptiness test, so parked messages alone also cause a restart. Undelivered
  // {1, 2} and parked {3, 4} become {1, 2, 3, 4}.
  if (auto waiting = waiting_for_restart_.find(remote); waiting != waiting_for_restart_.end()) {
    for (auto& m : waiting->second) undelivered.push_back(std::move(m));
    // Without this, send_to_actor would go on parking messages although the new actor runs.
    waiting_for_restart_.erase(waiting);
  }
  // A restarted actor handles its initial messages before anything else,
  // also while the endpoint shuts down, so they are never handed back twice.
  if (!undelivered.empty()) {
    QIV_TRACE(
        kTarget,
        "restarting terminated RemoteStateActor: messages received during shutdown remote_id={}",
        remote.fmt_short());
    auto inbox = tasks_.start_remote_state_actor(remote, std::move(undelivered), mapped_addrs_);
    // Replaces the closed inbox, so existing views find the new actor.
    remote_actors_.insert(remote, std::move(inbox));
    return;
  }
  // With the entry gone, the next send_to_actor starts a fresh actor.
  remote_actors_.remove(remote);
  QIV_TRACE(kTarget, "cleaned up RemoteStateActor remote_id={}", remote.fmt_short());
}

void RemoteMap::on_network_change(bool is_major) {
  // A refused change is not parked, so a restarted actor does not receive it later.
  remote_actors_.for_each([is_major](const EndpointId&, const RemoteStateInbox& inbox) {
    (void)inbox.try_send(RemoteStateMessage{RemoteStateMessage::NetworkChange{is_major}});
  });
}

}  // namespace varrow::socket
