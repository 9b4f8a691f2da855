/*
 * Runs one coroutine that owns the map of relay connections and offers each outgoing datagram to
 * one of them. run looks for cancellation, ended tasks, control messages and datagrams, in that
 * order, and sleeps on a shared Wake when nothing is due. Each connection is a task with its own
 * three channels and a child stop token, started on demand by active_relay_handle. The published
 * home status, the relay map and the lent tokens together decide which relays are started and
 * which token each logs in with.
 */
#include "varrow/socket/transports/relay/relay_actor.h"

#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "support/async/join_set.h"
#include "support/async/oneshot.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/socket/network_monitor.h"
#include "varrow/socket/transports/relay/sources.h"

namespace varrow::socket::transports::relay {

namespace asio = boost::asio;
using support::async::CancellationToken;

namespace {

constexpr std::string_view kTarget = "varrow::socket::transports::relay::actor";
constexpr std::size_t kPriorityInbox = 32;
constexpr std::size_t kInbox = 64;
// A full datagram queue drops the new item, because deliver uses try_send, while route queries and
// connection checks wait for room in the two inboxes above.
constexpr std::size_t kDatagramQueue = 64;

// Runs `task`, then counts it in `ended` and rings `wake`, however it
// ended, so the actor's loop looks for the result. The count tells the loop
// a result is due even before the join set has it.
asio::awaitable<void> ring_when_done(asio::awaitable<void> task, std::shared_ptr<Wake> wake,
                                     std::shared_ptr<std::size_t> ended) {
  struct Ring {
    std::shared_ptr<Wake> wake;
    std::shared_ptr<std::size_t> ended;
    ~Ring() {
      // Count before ringing, so that a loop woken by the ring already sees the count ahead of
      // joined_. The counter is a plain size_t, so these tasks must run on the actor's own thread.
      ++*ended;
      wake->notify();
    }
  } ring{std::move(wake), std::move(ended)};
  co_await std::move(task);
}

class RelayActor {
 public:
  // The wake is made from the member ex_, since the parameter has been moved from by then, so ex_
  // must stay declared before wake_.
  RelayActor(Config config, support::async::Sender<RelayRecvDatagram> recv_queue, CancellationToken cancel,
             asio::any_io_executor ex)
      : config_(std::move(config)),
        recv_queue_(std::move(recv_queue)),
        cancel_(std::move(cancel)),
        ex_(std::move(ex)),
        wake_(Wake::make(ex_)) {
    // Start from the map as it is now, so the first network report can tell which relays have left
    // it since.
    for (auto& u : config_.relay_map.urls()) known_relays_.insert(u);
  }

  asio::awaitable<void> run(Source<RelayActorMessage> inbox, Source<RelaySendItem> send_queue);
  const std::shared_ptr<Wake>& wake() const { return wake_; }

 private:
  using TaskResult = support::Status;

  asio::awaitable<void> handle_msg(RelayActorMessage msg);
  asio::awaitable<void> on_network_change(const NetworkChange& report);
  void restart_relays_with_changed_token(const std::optional<RelayUrl>& home);
  asio::awaitable<void> try_send_datagram(RelaySendItem item);
  // Whether the item goes through the relay it names without a question
  // to the active relays (almost always).
  bool known_route(const RelaySendItem& item) const;
  void deliver(const RelayUrl& url, RelaySendItem item);
  ActiveRelayHandle active_relay_handle(const RelayUrl& url);
  std::optional<std::string> token_for(const RelayUrl& url) const;
  void restart_for_lent_token(const RelayUrl& url);
  asio::awaitable<void> set_home_relay(const RelayUrl& home);
  asio::awaitable<void> send_check_connection();
  void reap_active_relays();
  void log_active_relay() const;
  static void log_task_result(const TaskResult& r);
  asio::awaitable<void> close_all_active_relays();

  Config config_;
  support::async::Sender<RelayRecvDatagram> recv_queue_;
  CancellationToken cancel_;
  asio::any_io_executor ex_;
  std::shared_ptr<Wake> wake_;  // rung by the sources, the cancellation and every ending task
  support::async::JoinSet<void> tasks_;
  std::shared_ptr<std::size_t> ended_ = std::make_shared<std::size_t>(0);  // tasks that ended
  std::size_t joined_ = 0;                                                 // results taken
  // An entry can outlast its actor until reap_active_relays finds its inbox closed.
  std::map<RelayUrl, ActiveRelayHandle> active_relays_;
  std::set<RelayUrl> known_relays_;
  // Relays that left the map and have not come back to it.
  std::set<RelayUrl> retired_relays_;
};

asio::awaitable<void> RelayActor::run(Source<RelayActorMessage> inbox, Source<RelaySendItem> send_queue) {
  std::optional<TaskResult> finished;
  for (;;) {
    // Each handled event comes back to this check, so a steady flow of datagrams does not hold off
    // cancellation, task results or control messages.
    if (cancel_.is_cancelled()) {
      QIV_DEBUG(kTarget, "shutting down");
      break;
    }
    if (!finished && !tasks_.empty()) finished = tasks_.try_join_next();
    if (finished) {
      ++joined_;
      log_task_result(*finished);
      finished.reset();
      reap_active_relays();
      continue;
    }
    if (auto m = inbox.poll()) {
      // An empty m means nothing is waiting; an m that holds an empty value means the queue has
      // closed.
      if (!*m) {
        QIV_DEBUG(kTarget, "Inbox dropped, shutting down.");
        break;
      }
      // Handling a message can wait on a full inbox, so it runs under a child token that lets
      // shutdown break it off.
      auto token = cancel_.child();
      auto msg = std::move(**m);
      (void)co_await token.run_until_cancelled(handle_msg(std::move(msg)));
      continue;
    }
    if (auto item = send_queue.poll()) {
      if (!*item) {
        QIV_DEBUG(kTarget, "Datagram send channel dropped, shutting down.");
        break;
      }
      auto it = std::move(**item);
      // Most items go to a relay that is already connected: hand them on
      // here, without a cancellable task per datagram.
      if (known_route(it)) {
        // Copied because deliver takes the URL by reference while the item that holds it is moved
        // away in the same call.
        const RelayUrl url = it.url;
        deliver(url, std::move(it));
        continue;
      }
      auto token = cancel_.child();
      (void)co_await token.run_until_cancelled(try_send_datagram(std::move(it)));
      continue;
    }
    // A task that ended hands its result to the join set just after it
    // rang: look again shortly rather than sleep past it.
    const auto wake_at = *ended_ > joined_ ? Clock::now() + std::chrono::milliseconds(1) : Clock::time_point::max();
    // With 3 tasks ended and 2 results taken this sleeps for 1 ms at most; with both at 3 it
    // sleeps until something rings.
    co_await wake_->sleep_until(wake_at);
  }
  auto closing = close_all_active_relays();
  auto closed = co_await support::async::timeout(config_.shutdown_bound, std::move(closing));
  if (!closed) QIV_WARN(kTarget, "Failed to shut down all ActiveRelayActors");
}

asio::awaitable<void> RelayActor::handle_msg(RelayActorMessage msg) {
  if (std::holds_alternative<Rebind>(msg)) {
    co_await send_check_connection();
    log_active_relay();
  } else if (std::holds_alternative<MajorLinkChange>(msg)) {
    co_await send_check_connection();
  } else {
    // Any alternative added to RelayActorMessage without a branch above would end up here and make
    // std::get throw.
    co_await on_network_change(std::get<NetworkChange>(msg));
  }
}

asio::awaitable<void> RelayActor::on_network_change(const NetworkChange& report) {
  auto status = config_.home_relay.get();
  std::optional<RelayUrl> current = status ? std::optional<RelayUrl>(status->url) : std::nullopt;
  // Comes before the early returns below, so a changed token or a removed relay takes effect even
  // when the home relay stays the same.
  restart_relays_with_changed_token(report.preferred_relay ? report.preferred_relay : current);
  status = config_.home_relay.get();
  const auto& p = report.preferred_relay;
  if (!p) {
    // Active connections are left running, but with no home published reap_active_relays stops
    // bringing the old home back.
    if (status) config_.home_relay.clear();
    co_return;
  }
  if (status && status->url == *p) co_return;
  config_.metrics->relay_home_change.inc();
  QIV_INFO(kTarget, "home is now relay {}, was {}", *p,
           status ? fmt::format("Some({:?})", status->url.as_str()) : std::string("None"));
  // Publish before anything else starts an actor: active_relay_handle reads this status to decide
  // whether a new actor is told that it is home.
  config_.home_relay.set_home(RelayStatus{*p, RelayConnecting{}});
  // If *p had no actor, the token check above started one while the old home was still published,
  // so it learns its role here. Moving home from A to B sends false to A and true to B.
  co_await set_home_relay(*p);
  (void)active_relay_handle(*p);
}

void RelayActor::restart_relays_with_changed_token(const std::optional<RelayUrl>& home) {
  std::set<RelayUrl> now;
  for (auto& u : config_.relay_map.urls()) now.insert(u);
  std::set<RelayUrl> removed;
  for (const auto& u : known_relays_)
    if (!now.contains(u)) removed.insert(u);
  // If the known relays were A and B and the map now has B and C, A becomes retired. Should A
  // return to the map later, the next line takes it out again.
  for (const auto& u : removed) retired_relays_.insert(u);
  for (const auto& u : now) retired_relays_.erase(u);
  known_relays_ = now;

  // Collected first and acted on afterwards, because erasing from active_relays_ inside the loop
  // over it would invalidate the iterator.
  std::vector<std::pair<RelayUrl, const char*>> picks;
  for (const auto& [url, handle] : active_relays_) {
    auto entry = config_.relay_map.get(url);
    if (!entry) {
      // Only a relay that left the map since the last report is closed. One that was never in the
      // map, such as one reached with a lent token, keeps its connection, and so does the home
      // relay.
      if (removed.contains(url) && (!home || *home != url))
        picks.emplace_back(url, "relay removed from the map: closing its connection");
    } else if ((*entry)->access_token && handle.auth_token != (*entry)->access_token) {
      picks.emplace_back(url, "relay auth token changed: restarting its connection");
    }
  }
  for (const auto& [url, reason] : picks) {
    // Taken out of the map before it is stopped, so the next lookup starts a fresh actor. The old
    // task stays in tasks_ until its result is joined.
    auto handle = std::move(active_relays_.at(url));
    active_relays_.erase(url);
    QIV_DEBUG(kTarget, "{} url={}", reason, url);
    handle.stop_token.cancel();
  }
  // Only the home relay is started again at once; another relay whose token changed waits for its
  // next datagram.
  if (home) (void)active_relay_handle(*home);
}

bool RelayActor::known_route(const RelaySendItem& item) const {
  if (active_relays_.contains(item.url)) return true;
  // With no active relay there is nobody to ask, so the named one is used. A retired relay is
  // excepted because try_send_datagram may switch it to the home relay.
  return active_relays_.empty() && !retired_relays_.contains(item.url);
}

asio::awaitable<void> RelayActor::try_send_datagram(RelaySendItem item) {
  RelayUrl url = item.url;
  auto status = config_.home_relay.get();
  // A retired relay that still has a connection is used as it is; only one without is replaced by
  // home.
  if (status && retired_relays_.contains(url) && !active_relays_.contains(url)) {
    QIV_DEBUG(kTarget, "path points at a retired relay: carrying it over home url={} home={}", url, status->url);
    url = status->url;
  }
  if (!active_relays_.contains(url) && !active_relays_.empty()) {
    // Ask every active relay whether it has seen the destination.
    std::vector<std::pair<RelayUrl, support::async::OneshotReceiver<bool>>> asked;
    // All queries go out before the first answer is awaited, so the relays can work on them side
    // by side.
    for (auto& [u, handle] : active_relays_) {
      auto reply_pair = support::async::oneshot<bool>();
      auto tx = std::move(reply_pair.first);
      auto rx = std::move(reply_pair.second);
      auto sender = handle.priority_inbox_sender;
      QueryRoute query{item.dest, std::make_shared<support::async::OneshotSender<bool>>(std::move(tx))};
      if (co_await sender.send(std::move(query)))
        asked.emplace_back(u, std::move(rx));
    }
    for (auto& [u, rx] : asked) {
      // Answers are read in URL order, so the first relay in that order to say yes wins, not the
      // quickest. A missing answer counts as no.
      auto yes = co_await rx.recv();
      if (yes && *yes) {
        url = u;
        break;
      }
    }
  }
  // If the item names C while A and B are active, a yes from B sends it through B; with no yes,
  // deliver opens a connection to C.
  deliver(url, std::move(item));
  co_return;
}

void RelayActor::deliver(const RelayUrl& url, RelaySendItem item) {
  // Must come before the lookup, since it may erase this relay's entry; the code below then starts
  // a new actor with the lent token.
  restart_for_lent_token(url);
  // The handle in the map, not a copy: a busy path comes here per transmit.
  auto it = active_relays_.find(url);
  if (it == active_relays_.end()) {
    (void)active_relay_handle(url);
    it = active_relays_.find(url);
  }
  // Never waits, so one stalled relay cannot hold up datagrams for the others.
  auto st = it->second.datagram_sender.try_send(std::move(item));
  if (!st) {
    if (st.error().is(support::async::ChannelError::Full))
      QIV_DEBUG(kTarget, "Dropped datagram(s): this relay's queue is full (relay unreachable?). url={}", url);
    else
      QIV_WARN(kTarget, "Dropped datagram(s): ActiveRelayActor closed. url={}", url);
  }
}

std::optional<std::string> RelayActor::token_for(const RelayUrl& url) const {
  // The map decides even when its entry has no token: the result is then empty and a lent token is
  // not consulted.
  if (auto entry = config_.relay_map.get(url)) return (*entry)->access_token;
  return config_.lent_tokens->get(url);
}

// A relay outside the map whose lent token is not the one its connection
// logged in with starts again with the lent one (a dial that borrowed a
// pass must not ride on a connection the relay refused without it).
void RelayActor::restart_for_lent_token(const RelayUrl& url) {
  auto it = active_relays_.find(url);
  if (it == active_relays_.end() || config_.relay_map.contains(url)) return;
  auto lent = config_.lent_tokens->get(url);
  // Returning a loan does not end the connection: once no token is lent, it stays up with the
  // login it has.
  if (!lent || it->second.auth_token == lent) return;
  QIV_DEBUG(kTarget, "relay token lent: restarting its connection url={}", url);
  // Cancel first, as the erase destroys the handle that holds the stop token.
  it->second.stop_token.cancel();
  active_relays_.erase(it);
}

ActiveRelayHandle RelayActor::active_relay_handle(const RelayUrl& url) {
  if (auto it = active_relays_.find(url); it != active_relays_.end()) return it->second;
  QIV_DEBUG(kTarget, "Adding relay connection url={}", url);
  // Fixed for this actor's whole life; the copy kept in the handle is what the restart checks
  // compare with the current token.
  std::optional<std::string> token = token_for(url);
  auto [prio_tx, prio_rx] = support::async::channel<ActiveRelayPrioMessage>(kPriorityInbox);
  auto [inbox_tx, inbox_rx] = support::async::channel<ActiveRelayMessage>(kInbox);
  auto [dgram_tx, dgram_rx] = support::async::channel<RelaySendItem>(kDatagramQueue);
  // As a child token it stops this connection alone, or together with all the others when cancel_
  // is cancelled.
  auto stop = cancel_.child();
  // The values are matched by position, so their order must follow the options type. The receivers
  // and stop token belong to this actor; the receive queue and home status are shared.
  ActiveRelayActorOptions o{
      url,
      ClientBuilder{url, config_.secret_key, token, [flag = config_.ipv6_reported] { return flag->load(); },
                    config_.tls, config_.proxy_url, nullptr, config_.dns_resolver},
      std::move(prio_rx),
      std::move(inbox_rx),
      std::move(dgram_rx),
      recv_queue_,
      stop,
      config_.home_relay,
      config_.metrics,
      config_.timings,
      config_.received_buffers,
      config_.received_shares,
  };
  tasks_.spawn(ex_, ring_when_done(run_active_relay_actor(std::move(o)), wake_, ended_));
  ActiveRelayHandle handle{std::move(prio_tx), std::move(inbox_tx), std::move(dgram_tx), token, stop};
  if (auto status = config_.home_relay.get(); status && status->url == url) {
    auto sender = handle.inbox_sender;
    // The inbox is new and empty, so this cannot fail for lack of room.
    if (auto st = sender.try_send(ActiveRelayMessage(SetHomeRelay{true})); !st)
      QIV_ERROR(kTarget, "Home relay not set, send to new actor failed: {}", st.error().to_string());
  }
  active_relays_.insert_or_assign(url, handle);
  log_active_relay();
  return handle;
}

asio::awaitable<void> RelayActor::set_home_relay(const RelayUrl& home) {
  // Each actor is told, not just the new home, so that the previous one drops the role. A failed
  // send is ignored: reap_active_relays removes ended actors.
  for (auto& [url, handle] : active_relays_) {
    auto sender = handle.inbox_sender;
    ActiveRelayMessage msg(SetHomeRelay{url == home});
    (void)co_await sender.send(std::move(msg));
  }
}

asio::awaitable<void> RelayActor::send_check_connection() {
  // Read once, so that every relay checks its connection against the same set of addresses.
  auto ips = local_interface_ips();
  for (auto& [url, handle] : active_relays_) {
    auto sender = handle.inbox_sender;
    ActiveRelayMessage msg(CheckConnection{ips});
    (void)co_await sender.send(std::move(msg));
  }
}

void RelayActor::reap_active_relays() {
  // Goes by closed inboxes, not by which task ended, so the end of a replaced actor leaves its
  // successor's entry alone.
  std::erase_if(active_relays_, [](const auto& e) { return e.second.inbox_sender.is_closed(); });
  // Starts the home relay again if its actor was the one that ended; other relays come back with
  // their next datagram.
  if (auto status = config_.home_relay.get()) (void)active_relay_handle(status->url);
  log_active_relay();
}

void RelayActor::log_active_relay() const {
  std::string text = fmt::format("{} active relay conns", active_relays_.size());
  if (!active_relays_.empty()) {
    text += ":";
    for (const auto& [url, h] : active_relays_) text += fmt::format(" relay-{}", url);
  }
  QIV_DEBUG(kTarget, "{}", text);
}

void RelayActor::log_task_result(const TaskResult& r) {
  if (r) return;
  if (r.error().is(support::CommonError::Cancelled))
    QIV_ERROR(kTarget, "ActiveRelayActor cancelled: {}", r.error().to_string());
  else
    QIV_ERROR(kTarget, "ActiveRelayActor task panicked: {}", r.error().to_string());
}

asio::awaitable<void> RelayActor::close_all_active_relays() {
  // Needed when run stopped because a queue closed: without it the active relays would not be told
  // to stop, and the joins below could wait until the timeout.
  cancel_.cancel();
  for (;;) {
    // Also waits for actors that were stopped earlier and are no longer in active_relays_. An
    // empty result means no task is left.
    auto r = co_await tasks_.join_next();
    if (!r) break;
    log_task_result(*r);
  }
  active_relays_.clear();
  log_active_relay();
}

}  // namespace

std::vector<IpAddr> local_interface_ips() {
  std::vector<IpAddr> ips;
  for (const auto& i : netmon::read_interface_state().interfaces)
    for (const auto& a : i.addrs) ips.push_back(a.addr);
  return ips;
}

asio::awaitable<void> run_relay_actor(Config config, support::async::Sender<RelayRecvDatagram> recv_queue,
                                      CancellationToken cancel, support::async::Receiver<RelayActorMessage> inbox,
                                      support::async::Receiver<RelaySendItem> send_queue) {
  auto ex = co_await asio::this_coro::executor;
  // Kept because cancel itself is moved into the actor, while the pump below needs a token to
  // watch.
  auto cancel_copy = cancel;
  RelayActor actor(std::move(config), std::move(recv_queue), std::move(cancel), ex);
  // Turns cancellation into a ring of the actor's wake; otherwise a loop sleeping with no deadline
  // would not get to its cancellation check.
  auto cancelled = support::async::start_pump<bool>(ex, actor.wake(), support::async::once_cancelled(cancel_copy));
  Source<RelayActorMessage> in(std::move(inbox), ex, actor.wake());
  Source<RelaySendItem> sends(std::move(send_queue), ex, actor.wake());
  co_await actor.run(std::move(in), std::move(sends));
}

}  // namespace varrow::socket::transports::relay
