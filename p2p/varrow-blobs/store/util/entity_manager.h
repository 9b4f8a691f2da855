// The entity manager: at most one entity actor per id (for the blob store,
// per hash), each a task of its own that runs every operation of its entity
// against one shared per-entity state. An actor with nothing left to do
// runs its shutdown hook, hands itself back and waits in a pool, so that
// the next entity reuses it instead of building a new one.
//
// Generic over a parameter set P:
//   using Id;                          // copyable, equality-comparable
//   using Global;                      // shared state handed to every actor
//   using State;                       // per-entity state; copies share it
//   static State make_state(const Id&, const Global&);   // fresh storage
//   static void rebind(State&, const Id&, const Global&); // reuse for another id
//   static void reset(State&);         // storage back to its initial state
//   static const Id& id(const State&);
//   static std::size_t hash(const Id&, std::uint64_t seed);
//   static std::string debug(const Id&);
//   static boost::asio::awaitable<void> on_shutdown(State, ShutdownCause);
//
// Thread-safety: the manager (`main_actor::ActorState`) is used only from
// its owner's task. Entity actors talk to it only through its internal
// channel and take work only from their inboxes; every task involved runs
// on one executor served by one thread, so the operations of one entity
// interleave at their waiting points but never run at the same instant.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/async/channel.h"
#include "support/async/join_set.h"
#include "support/async/select.h"
#include "support/log.h"

namespace varrow_blobs::store::fs::util::entity_manager {

inline constexpr std::string_view kTarget = "varrow_blobs::store::fs::util::entity_manager";

enum class ShutdownCause : std::uint8_t { Idle = 0, Soft = 1, Drop = 2 };
inline std::string_view name(ShutdownCause c) {
  switch (c) {
    case ShutdownCause::Idle:
      return "Idle";
    case ShutdownCause::Soft:
      return "Soft";
    case ShutdownCause::Drop:
      return "Drop";
  }
  return "?";
}

// What an operation's function receives: the entity's state to run with,
// or the reason it could not be queued (it then only reports the failure).
template <class P>
struct Running {
  typename P::State state;
};
struct Busy {};
struct Dead {};
template <class P>
using SpawnArg = std::variant<Running<P>, Busy, Dead>;

// One operation: called exactly once.
template <class P>
using Operation = std::move_only_function<boost::asio::awaitable<void>(SpawnArg<P>)>;

// Runs `f` with `arg`, keeping `f` (and what a lambda captured) alive for
// as long as the operation it returns runs.
template <class P>
boost::asio::awaitable<void> call(Operation<P> f, SpawnArg<P> arg) {
  co_await f(std::move(arg));
}

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

namespace entity_actor {

template <class P>
struct Spawn {
  typename P::Id id;
  Operation<P> f;
};
struct BeginShutdown {};
template <class P>
using Command = std::variant<Spawn<P>, BeginShutdown>;

}  // namespace entity_actor

namespace main_actor {

template <class P>
struct Shutdown {
  typename P::Id id;
  support::async::Receiver<entity_actor::Command<P>> receiver;
};
template <class P>
struct ShutdownComplete {
  typename P::State state;
  std::unique_ptr<support::async::JoinSet<void>> tasks;
};
template <class P>
using InternalCommand = std::variant<Shutdown<P>, ShutdownComplete<P>>;

}  // namespace main_actor

namespace entity_actor {

template <class P>
struct Actor {
  support::async::Receiver<Command<P>> inbox;
  support::async::Sender<main_actor::InternalCommand<P>> manager;
  typename P::State state;
  std::unique_ptr<support::async::JoinSet<void>> tasks;
  // A command the manager took out of the inbox to see whether it was
  // empty; it is served before the inbox.
  std::optional<Command<P>> pending;
};

template <class P>
void log_op_result(const support::Status& r) {
  if (!r && !r.error().is(support::CommonError::Cancelled)) {
    QIV_ERROR(kTarget, "entity operation failed: {}", r.error());
  }
}

// Hands the inbox back, persists and returns the rest for reuse.
template <class P>
boost::asio::awaitable<void> recycle_state(Actor<P> a) {
  if (!a.tasks->empty()) die("Tasks must be empty before recycling");
  main_actor::InternalCommand<P> shutdown =
      main_actor::Shutdown<P>{P::id(a.state), std::move(a.inbox)};
  (void)co_await a.manager.send(std::move(shutdown));
  co_await P::on_shutdown(a.state, ShutdownCause::Idle);
  main_actor::InternalCommand<P> complete =
      main_actor::ShutdownComplete<P>{std::move(a.state), std::move(a.tasks)};
  (void)co_await a.manager.send(std::move(complete));
}

template <class P>
boost::asio::awaitable<void> soft_shutdown_state(Actor<P> a) {
  while (auto r = co_await a.tasks->join_next()) log_op_result<P>(*r);
  co_await P::on_shutdown(a.state, ShutdownCause::Soft);
}

template <class P>
boost::asio::awaitable<void> drop_shutdown_state(Actor<P> a) {
  co_await P::on_shutdown(a.state, ShutdownCause::Drop);
  // Operations still running are abandoned with the set.
  a.tasks->abort_all();
}

// The actor's loop: takes commands, starts their operations, and ends with
// one of the three shutdowns.
template <class P>
boost::asio::awaitable<void> run(Actor<P> a) {
  using support::CommonError;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<support::Result<Command<P>>> msg;
    if (a.pending) {
      msg.emplace(std::move(*std::exchange(a.pending, std::nullopt)));
    } else if (a.tasks->empty()) {
      msg.emplace(co_await a.inbox.recv());
    } else {
      auto [m, ended] = co_await support::async::select(a.inbox.recv(), a.tasks->join_next());
      if (ended && *ended) log_op_result<P>(**ended);
      if (m && !*m && m->error().is(CommonError::Cancelled)) m.reset();
      msg = std::move(m);
    }
    if (msg) {
      if (!*msg) {
        co_await drop_shutdown_state(std::move(a));
        co_return;
      }
      if (std::holds_alternative<BeginShutdown>(**msg)) {
        co_await soft_shutdown_state(std::move(a));
        co_return;
      }
      auto& spawn = std::get<Spawn<P>>(**msg);
      a.tasks->spawn(ex, call<P>(std::move(spawn.f), Running<P>{a.state}));
    }
    if (a.tasks->empty()) {
      auto next = a.inbox.try_recv();
      if (next) {
        a.pending.emplace(std::move(*next));
        continue;
      }
      if (next.error().is(CommonError::Closed)) {
        co_await drop_shutdown_state(std::move(a));
        co_return;
      }
      co_await recycle_state(std::move(a));
      co_return;
    }
  }
}

}  // namespace entity_actor

namespace main_actor {

// The entity actor of a hash, as the manager knows it.
template <class P>
struct Alive {
  support::async::Sender<entity_actor::Command<P>> send;
};
template <class P>
struct ShuttingDown {
  support::async::Sender<entity_actor::Command<P>> send;
  support::async::Receiver<entity_actor::Command<P>> recv;
};
template <class P>
using EntityHandle = std::variant<Alive<P>, ShuttingDown<P>>;

// An entity actor task the caller must start (and keep in its task set).
using RunOp = std::optional<boost::asio::awaitable<void>>;

template <class P>
class ActorState {
  using Id = typename P::Id;
  using Actor = entity_actor::Actor<P>;
  using Command = entity_actor::Command<P>;
  using Inbox = support::async::Sender<Command>;

  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(const Id& id) const { return P::hash(id, seed); }
  };
  static std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    return seed;
  }

 public:
  ActorState(typename P::Global global, std::size_t pool_capacity, std::size_t inbox_capacity,
             std::size_t internal_capacity, std::size_t initial_task_capacity)
      : entities_(16, SeededHash{process_seed()}),
        global_(std::move(global)),
        pool_capacity_(pool_capacity),
        inbox_capacity_(inbox_capacity),
        initial_task_capacity_(initial_task_capacity) {
    auto ch = support::async::channel<InternalCommand<P>>(internal_capacity);
    internal_sender_.emplace(std::move(ch.first));
    internal_receiver_.emplace(std::move(ch.second));
    pool_.reserve(pool_capacity);
  }
  ActorState(ActorState&&) = default;
  ActorState& operator=(ActorState&&) = default;

  // Hands `f` to the entity actor of `id` without waiting for room in its
  // inbox; a full or closed inbox runs `f` with Busy or Dead at once, on the
  // caller's task. Gives the run operation of an actor that was just set up.
  boost::asio::awaitable<RunOp> spawn(Id id, Operation<P> f) {
    auto [send, run] = get_or_create(id);
    Command cmd = entity_actor::Spawn<P>{id, std::move(f)};
    auto sent = send->try_send(std::move(cmd));
    if (!sent) {
      auto& spawn = std::get<entity_actor::Spawn<P>>(cmd);
      if (sent.error().is(support::async::ChannelError::Full)) {
        QIV_WARN(kTarget, "Entity actor inbox is full, cannot send command to entity actor {}.",
                 P::debug(id));
        co_await call<P>(std::move(spawn.f), Busy{});
      } else {
        QIV_ERROR(kTarget, "Entity actor inbox is closed, cannot send command to entity actor {}.",
                  P::debug(id));
        co_await call<P>(std::move(spawn.f), Dead{});
      }
    }
    co_return std::move(run);
  }

  // Waits for the next report of an entity actor and handles it.
  boost::asio::awaitable<RunOp> tick() {
    auto msg = co_await internal_receiver_->recv();
    if (!msg) co_return std::nullopt;
    co_return handle(std::move(*msg));
  }
  // Handles a report that is queued already; nothing when none is.
  std::optional<RunOp> try_tick() {
    auto msg = internal_receiver_->try_recv();
    if (!msg) return std::nullopt;
    return handle(std::move(*msg));
  }

  // Sends every known entity actor BeginShutdown (waiting for room), then
  // drops the manager: pool, handles, channel and global state.
  //
  // An actor in its idle shutdown gave its inbox to the manager: nobody
  // reads it any more, so BeginShutdown would only be dropped with it, and
  // waiting for room there could wait for ever. Such an actor finishes its
  // idle shutdown on its own; its report finds no manager.
  static boost::asio::awaitable<void> shutdown(ActorState self) {
    for (auto& [id, h] : self.entities_) {
      auto* alive = std::get_if<Alive<P>>(&h);
      if (!alive) continue;
      Command cmd = entity_actor::BeginShutdown{};
      (void)co_await alive->send.send(std::move(cmd));
    }
  }

  // For diagnostics and tests.
  std::size_t entity_count() const { return entities_.size(); }
  std::size_t pool_size() const { return pool_.size(); }
  bool is_alive(const Id& id) const {
    auto it = entities_.find(id);
    return it != entities_.end() && std::holds_alternative<Alive<P>>(it->second);
  }
  bool has_entity(const Id& id) const { return entities_.contains(id); }

 private:
  std::pair<Inbox*, RunOp> get_or_create(const Id& id) {
    if (auto it = entities_.find(id); it != entities_.end()) {
      return {std::visit([](auto& e) -> Inbox* { return &e.send; }, it->second), std::nullopt};
    }
    std::optional<std::pair<Inbox, Actor>> got;
    if (!pool_.empty()) {
      got.emplace(std::move(pool_.back()));
      pool_.pop_back();
      P::rebind(got->second.state, id, global_);
    } else {
      auto ch = support::async::channel<Command>(inbox_capacity_);
      got.emplace(std::move(ch.first),
                  Actor{std::move(ch.second), *internal_sender_, P::make_state(id, global_),
                        std::make_unique<support::async::JoinSet<void>>(), std::nullopt});
    }
    auto [it, inserted] = entities_.emplace(id, Alive<P>{std::move(got->first)});
    return {&std::get<Alive<P>>(it->second).send, entity_actor::run<P>(std::move(got->second))};
  }

  RunOp handle(InternalCommand<P> msg) {
    if (auto* s = std::get_if<Shutdown<P>>(&msg)) {
      auto it = entities_.find(s->id);
      if (it == entities_.end()) {
        QIV_ERROR(kTarget, "Received shutdown command for unknown entity actor {}",
                  P::debug(s->id));
        return std::nullopt;
      }
      if (auto* alive = std::get_if<Alive<P>>(&it->second)) {
        it->second = ShuttingDown<P>{std::move(alive->send), std::move(s->receiver)};
        return std::nullopt;
      }
      QIV_ERROR(kTarget,
                "Received shutdown command for entity actor {} that is already shutting down",
                P::debug(s->id));
      entities_.erase(it);
      return std::nullopt;
    }
    auto& c = std::get<ShutdownComplete<P>>(msg);
    const Id id = P::id(c.state);
    auto it = entities_.find(id);
    if (it == entities_.end()) {
      QIV_ERROR(kTarget, "Received shutdown complete command for unknown entity actor {}",
                P::debug(id));
      return std::nullopt;
    }
    auto handle = std::move(it->second);
    entities_.erase(it);
    auto* down = std::get_if<ShuttingDown<P>>(&handle);
    if (!down) {
      QIV_ERROR(kTarget,
                "Received shutdown complete command for entity actor {} that is not shutting down",
                P::debug(id));
      return std::nullopt;
    }
    Actor actor{std::move(down->recv), *internal_sender_, std::move(c.state), std::move(c.tasks),
                std::nullopt};
    auto queued = actor.inbox.try_recv();
    if (!queued) {
      recycle(std::move(down->send), std::move(actor));
      return std::nullopt;
    }
    // Commands came while it shut down: the same actor starts again, and
    // its first operation loads the entity afresh.
    actor.pending.emplace(std::move(*queued));
    P::reset(actor.state);
    entities_.emplace(id, Alive<P>{std::move(down->send)});
    return entity_actor::run<P>(std::move(actor));
  }

  void recycle(Inbox send, Actor actor) {
    if (actor.pending) die("Cannot recycle actor with pending messages");
    if (!actor.tasks->empty()) die("Tasks must be empty before recycling");
    P::reset(actor.state);
    if (pool_.size() < pool_capacity_) pool_.emplace_back(std::move(send), std::move(actor));
  }

  std::vector<std::pair<Inbox, Actor>> pool_;
  std::unordered_map<Id, EntityHandle<P>, SeededHash> entities_;
  std::optional<support::async::Sender<InternalCommand<P>>> internal_sender_;
  std::optional<support::async::Receiver<InternalCommand<P>>> internal_receiver_;
  typename P::Global global_;
  std::size_t pool_capacity_;
  std::size_t inbox_capacity_;
  std::size_t initial_task_capacity_;  // the join set grows as it needs; kept for the record
};

}  // namespace main_actor

}  // namespace varrow_blobs::store::fs::util::entity_manager
