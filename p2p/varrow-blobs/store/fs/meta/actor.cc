#include "varrow-blobs/store/fs/meta/actor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow-blobs/store/fs/boot_id.h"
#include "varrow-blobs/store/fs/meta/error.h"
#include "varrow-blobs/store/fs/meta/handlers.h"
#include "varrow-blobs/store/fs/meta/recovery.h"
#include "varrow-blobs/store/fs/meta/run.h"
#include "varrow-blobs/store/fs/sync_fs.h"

namespace varrow_blobs::store::fs::meta {

namespace asio = boost::asio;
using support::Status;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kTarget = "varrow_blobs::store::fs::meta";

support::Error actor_down() { return support::io_error(support::IoKind::Other, "actor down"); }
support::Error wrap(support::Error e) {
  return support::Error::transparent(support::make_error_code(support::IoKind::Other), std::move(e));
}
bool is_map_full(const support::Error& e) {
  return e.has(std::error_code(MDB_MAP_FULL, lmdb_category()));
}
}  // namespace

// ---- Db ----

asio::awaitable<Status> Db::send(Command cmd) {
  auto r = co_await tx_.send(std::move(cmd));
  if (!r) co_return support::fail(actor_down());
  co_return Status{};
}

asio::awaitable<support::Result<std::optional<EntryState>>> Db::get(const Hash& hash) {
  auto ch = support::async::oneshot<GetResult>(); auto& tx = ch.first; auto& rx = ch.second;
  Command cmd = ReadOnlyCommand(Get{hash, std::move(tx)});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return support::fail(support::io_error(support::IoKind::Other, "send get"));
  auto reply = co_await rx.recv();
  if (!reply) co_return support::fail(support::io_error(support::IoKind::Other, "receive get"));
  if (!*reply) co_return support::fail(wrap(std::move(*reply).error()));
  co_return std::move(**reply);
}

namespace {
// External paths must be UTF-8 to fit the stored record; refused here,
// before they reach the actor.
Status check_paths(const EntryState& state) {
  if (!paths_are_utf8(state))
    return support::fail(support::io_error(support::IoKind::InvalidData, "external path is not valid UTF-8"));
  return {};
}

// Sends `cmd`, an update whose answer comes on `rx`, and waits for that
// answer.
asio::awaitable<Status> update_answered(support::async::Sender<Command>& to, Command cmd,
                                        support::async::OneshotReceiver<Status> rx) {
  auto sent = co_await to.send(std::move(cmd));
  if (!sent) co_return support::fail(support::io_error(support::IoKind::Other, "send update"));
  auto reply = co_await rx.recv();
  if (!reply) co_return support::fail(support::io_error(support::IoKind::Other, "receive update"));
  if (!*reply) co_return support::fail(wrap(std::move(*reply).error()));
  co_return Status{};
}
}  // namespace

asio::awaitable<Status> Db::set(const Hash& hash, EntryState state) {
  QIV_CO_TRY_VOID(check_paths(state));
  auto ch = support::async::oneshot<Status>(); auto& tx = ch.first; auto& rx = ch.second;
  Command cmd = ReadWriteCommand(Set{hash, std::move(state), std::move(tx)});
  co_return co_await update_answered(tx_, std::move(cmd), std::move(rx));
}

asio::awaitable<Status> Db::update(const Hash& hash, EntryState state) {
  QIV_CO_TRY_VOID(check_paths(state));
  Command cmd = ReadWriteCommand(Update{hash, std::move(state), std::nullopt});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return support::fail(support::io_error(support::IoKind::Other, "send update"));
  co_return Status{};
}

asio::awaitable<Status> Db::update_await(const Hash& hash, EntryState state) {
  QIV_CO_TRY_VOID(check_paths(state));
  auto ch = support::async::oneshot<Status>(); auto& tx = ch.first; auto& rx = ch.second;
  Command cmd = ReadWriteCommand(Update{hash, std::move(state), std::move(tx)});
  co_return co_await update_answered(tx_, std::move(cmd), std::move(rx));
}

asio::awaitable<support::Result<ReadOnlyTables>> Db::snapshot() {
  auto ch = support::async::oneshot<ReadOnlyTables>(); auto& tx = ch.first; auto& rx = ch.second;
  Command cmd = TopLevelCommand(Snapshot{std::move(tx)});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return support::fail(support::io_error(support::IoKind::Other, "send snapshot"));
  auto reply = co_await rx.recv();
  if (!reply) co_return support::fail(support::io_error(support::IoKind::Other, "receive snapshot"));
  co_return std::move(*reply);
}

// ---- Actor ----

struct Actor::State {
  std::shared_ptr<Env> env;
  TableHandles h;
  MDB_dbi meta = 0;
  support::async::Receiver<Command> cmds;
  std::optional<Command> slot;
  delete_set::DeleteHandle ds;
  BatchOptions options;
  ProtectedSet prot;
  std::uint64_t pass = 0;

  void close_db() {
    if (!env) return;
    QIV_DEBUG(kTarget, "closing database");
    env.reset();
    QIV_DEBUG(kTarget, "database closed");
  }

  asio::awaitable<std::optional<Command>> recv() {
    if (slot) co_return std::exchange(slot, std::nullopt);
    auto r = co_await cmds.recv();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }

  // The next command of a batch, unless the deadline passes first or the
  // channel is closed and empty. While answers wait for the batch's
  // commit, only commands already queued join it: the batch then ends as
  // soon as the queue runs dry, so that nobody waits for a deadline to be
  // told that a change is on disk. Commands queued together still share
  // one commit.
  asio::awaitable<std::optional<Command>> extract(Clock::time_point deadline, bool answers_wait) {
    if (Clock::now() >= deadline) co_return std::nullopt;
    if (slot) co_return std::exchange(slot, std::nullopt);
    if (auto r = cmds.try_recv()) co_return std::move(*r);
    if (answers_wait) {
      // Tasks that are ready to send on this thread get one turn first.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (auto r = cmds.try_recv()) co_return std::move(*r);
      co_return std::nullopt;
    }
    auto r = co_await support::async::timeout(deadline - Clock::now(), cmds.recv());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }

  // The map can only be remapped while no transaction of this process is
  // open, snapshots of listing tasks included; wait for those to end.
  asio::awaitable<Status> grow_map() {
    auto ex = co_await asio::this_coro::executor;
    while (env->live_readers() > 0) {
      asio::steady_timer timer(ex, std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
    const std::size_t size = env->map_size() * 2;
    QIV_DEBUG(kTarget, "growing the database map to {} bytes", size);
    auto r = env->set_map_size(size);
    if (!r) co_return support::fail(actor_error(ActorError::Storage, std::move(r).error()));
    co_return Status{};
  }

  // Pages of the map that the committed state has not reached yet.
  std::uint64_t free_pages() const {
    MDB_envinfo info;
    MDB_stat stat;
    mdb_env_info(env->get(), &info);
    mdb_env_stat(env->get(), &stat);
    const std::uint64_t total = info.me_mapsize / stat.ms_psize;
    const std::uint64_t used = info.me_last_pgno + 1;
    return used < total ? total - used : 0;
  }
  bool map_half_full() const {
    MDB_envinfo info;
    mdb_env_info(env->get(), &info);
    MDB_stat stat;
    mdb_env_stat(env->get(), &stat);
    return free_pages() * 2 < info.me_mapsize / stat.ms_psize;
  }

  // A handler's error (a damaged database) stops the actor. A batch whose
  // transaction can't begin or be committed (a full disk, which passes)
  // refuses its commands with why and ends, and the actor goes on with the
  // next command: the database is what the last commit left.
  asio::awaitable<Status> read_batch() {
    // The command that opened the batch is always handled, so that a zero
    // duration cannot leave it waiting in the slot for ever.
    auto cmd = std::exchange(slot, std::nullopt);
    auto tables = ReadOnlyTables::open(env);
    if (!tables) {
      QIV_ERROR(kTarget, "a read batch could not begin, its command is refused: {}", tables.error());
      refuse(*cmd, tables.error());
      co_return Status{};
    }
    const auto deadline = Clock::now() + options.max_read_duration;
    std::size_t count = 0;
    while (cmd) {
      if (cmd->index() != 0) {
        slot = std::move(cmd);
        break;
      }
      // Reads see only committed state: their answers go at once.
      Replies replies;
      QIV_CO_TRY_VOID(handle_readonly(*tables, tables->h, std::get<ReadOnlyCommand>(*cmd), prot, replies));
      replies.send_all();
      if (++count >= options.max_read_batch) break;
      cmd = co_await extract(deadline, false);
    }
    co_return Status{};
  }

  asio::awaitable<Status> write_batch() {
    auto cmd = std::exchange(slot, std::nullopt);
    // Every answer of the batch, reads included (they saw its uncommitted
    // changes), goes out after the commit.
    Replies replies;
    // The batch is not kept: its answers, and the command at hand, are
    // refused.
    auto lost = [&](support::Error e) -> Status {
      QIV_ERROR(kTarget, "a write batch failed, its commands are refused: {}", e);
      replies.refuse_all(e);
      if (cmd) refuse(*cmd, e);
      return {};
    };
    // Grown here, while no write is open, even if that means waiting for
    // open snapshots: a batch that runs the map full can only be saved by
    // committing what it did so far, and that commit needs room too. Half
    // the map free before every batch keeps that room.
    if (map_half_full()) {
      if (auto g = co_await grow_map(); !g) co_return lost(std::move(g).error());
    }
    auto ft = ds.begin_write();
    auto parent = Txn::begin_write(env);
    if (!parent) co_return lost(actor_error(ActorError::Transaction, std::move(parent).error()));
    Tables tables(parent->get(), h);
    const auto deadline = Clock::now() + options.max_write_duration;
    std::size_t count = 0;
    // The batch takes no further command once its changes may have used
    // half the room it started with; the other half is for its commit.
    std::uint64_t budget = free_pages() / 2;
    while (cmd) {
      if (cmd->index() == 2 || (count > 0 && tables.page_bound() > budget)) {
        slot = std::move(cmd);
        break;
      }
      if (cmd->index() == 0) {
        tables.rebind(parent->get());
        QIV_CO_TRY_VOID(handle_readonly(tables, h, std::get<ReadOnlyCommand>(*cmd), prot, replies));
      } else {
        // Each changing command runs in a nested transaction, so that one
        // that runs the map full can be rolled back alone, the map grown
        // and the command run again: it has not answered yet.
        for (;;) {
          auto child = Txn::begin_write(env, parent->get());
          if (!child) co_return lost(actor_error(ActorError::Transaction, std::move(child).error()));
          tables.rebind(child->get());
          tables.pending.clear();
          Replies answered;
          auto r = handle_readwrite(tables, std::get<ReadWriteCommand>(*cmd), prot, answered);
          if (r) {
            if (auto c = child->commit(); !c) co_return support::fail(actor_error(ActorError::Storage, std::move(c).error()));
            for (const auto& [hash, part] : tables.pending) ft.delete_parts(hash, {part});
            replies.append(std::move(answered));
            break;
          }
          if (!is_map_full(r.error())) co_return r;
          // Abort the failed child, keep what the batch did so far.
          tables.rebind(nullptr);
          { auto dead = std::move(*child); }
          if (auto c = parent->commit(); !c) co_return lost(actor_error(ActorError::Commit, std::move(c).error()));
          std::move(ft).commit();
          replies.send_all();
          if (auto g = co_await grow_map(); !g) co_return lost(std::move(g).error());
          ft = ds.begin_write();
          parent = Txn::begin_write(env);
          if (!parent) co_return lost(actor_error(ActorError::Transaction, std::move(parent).error()));
          tables.reset_page_bound();
          budget = free_pages() / 2;
        }
        tables.rebind(parent->get());
      }
      if (++count >= options.max_write_batch) break;
      cmd = co_await extract(deadline, !replies.empty());
    }
    // Every command taken is answered in `replies`; one left over was put
    // back in the slot for the next batch.
    cmd.reset();
    if (auto c = parent->commit(); !c) co_return lost(actor_error(ActorError::Commit, std::move(c).error()));
    std::move(ft).commit();
    replies.send_all();
    co_return Status{};
  }

  Status clear_run() {
    auto txn = Txn::begin_write(env);
    if (!txn) return support::fail(actor_error(ActorError::Transaction, std::move(txn).error()));
    QIV_TRY(auto dbi, open_table(txn->get(), kMetaTable, false));
    TableWriter w(txn->get());
    QIV_TRY_VOID(run::clear(w, dbi));
    if (auto c = txn->commit(); !c) return support::fail(actor_error(ActorError::Commit, std::move(c).error()));
    return {};
  }

  // Returns true when the loop ends.
  asio::awaitable<support::Result<bool>> toplevel(TopLevelCommand cmd) {
    static constexpr std::string_view kNames[] = {"SyncDbRequest", "ShutdownRequest", "Snapshot { tx: Sender }"};
    QIV_TRACE(kTarget, "{}", kNames[cmd.index()]);
    if (auto* snap = std::get_if<Snapshot>(&cmd)) {
      // A snapshot that can't be had drops its reply, which its listing
      // reports as a failed call.
      auto tables = ReadOnlyTables::open(env);
      if (!tables) {
        QIV_ERROR(kTarget, "a snapshot could not be taken: {}", tables.error());
      } else {
        (void)snap->tx.send(std::move(*tables));
      }
      co_return false;
    }
    if (auto* sync = std::get_if<SyncDbRequest>(&cmd)) {
      (void)sync->tx.send(Status{});
      co_return false;
    }
    auto& shutdown = std::get<ShutdownRequest>(cmd);
    auto cleared = clear_run();
    close_db();
    if (!cleared) co_return support::fail(std::move(cleared).error());
    (void)shutdown.tx.send(std::monostate{});
    co_return true;
  }

  asio::awaitable<Status> run_inner() {
    for (;;) {
      ++pass;
      auto cmd = co_await recv();
      if (!cmd) {
        close_db();
        co_return Status{};
      }
      if (!env) {
        QIV_ERROR(kTarget, "database not open");
        std::abort();
      }
      if (cmd->index() == 2) {
        QIV_CO_TRY(bool done, co_await toplevel(std::get<TopLevelCommand>(std::move(*cmd))));
        if (done) co_return Status{};
        continue;
      }
      const bool read_only = cmd->index() == 0;
      slot = std::move(cmd);
      if (read_only) {
        QIV_CO_TRY_VOID(co_await read_batch());
      } else {
        QIV_CO_TRY_VOID(co_await write_batch());
      }
    }
  }
};

Actor::Actor(std::unique_ptr<State> s) : s_(std::move(s)) {}
Actor::Actor(Actor&&) noexcept = default;
Actor& Actor::operator=(Actor&&) noexcept = default;
Actor::~Actor() = default;

support::Result<Actor> Actor::create(const std::filesystem::path& path, support::async::Receiver<Command> cmds,
                                     delete_set::DeleteHandle ds, BatchOptions options, bool sync,
                                     std::size_t map_size) {
  QIV_DEBUG(kTarget, "creating or opening meta database at {}", path.string());
  QIV_TRY(auto env, Env::open(path.string(), map_size));
  const PathOptions paths = *ds.options();
  std::optional<delete_set::FileTransaction> ft(ds.begin_write());
  auto txn = Txn::begin_write(env);
  if (!txn) return support::fail(actor_error(ActorError::Transaction, std::move(txn).error()));
  QIV_TRY(auto tables, Tables::open(txn->get()));
  QIV_TRY(auto meta, open_table(txn->get(), kMetaTable, true));
  TableWriter meta_writer(txn->get());
  const run::RunWireFormat current{boot_id::current(), sync};
  QIV_TRY(auto verdict, run::record(meta_writer, meta, current));
  switch (verdict) {
    case run::Verdict::NoRecord: break;
    case run::Verdict::SameBoot:
      QIV_INFO(kTarget,
               "the blob store was not shut down cleanly, but the machine kept running, so nothing that was written "
               "got lost");
      break;
    case run::Verdict::Synced:
      QIV_INFO(kTarget,
               "the blob store was not shut down cleanly, but its last run synced its files, so an OS crash cannot "
               "have damaged entries");
      break;
    case run::Verdict::NotSynced: {
      QIV_WARN(kTarget,
               "the blob store was not shut down cleanly, and the machine may have gone down too, so entries are "
               "checked again in case an OS crash lost data");
      QIV_TRY(auto report, recovery::recover(tables, paths));
      recovery::report(report);
      break;
    }
  }
  if (sync) {
    if (auto r = sync_fs::sync(paths.data_path); !r)
      return support::fail(other(std::move(r).error().context("syncing the data filesystem on open")));
  }
  if (auto c = txn->commit(); !c) return support::fail(actor_error(ActorError::Commit, std::move(c).error()));
  ft.reset();  // nothing was queued: ended without commit
  auto s = std::make_unique<State>(State{std::move(env), tables.h, meta, std::move(cmds), std::nullopt, std::move(ds),
                                         options, {}, 0});
  return Actor(std::move(s));
}

asio::awaitable<void> Actor::run() && {
  auto s = std::move(s_);
  auto r = co_await s->run_inner();
  if (!r) QIV_ERROR(kTarget, "metadata db actor stopped: {}", r.error().to_string());
  s->close_db();
}

std::thread Actor::spawn(Actor actor) {
  return std::thread([a = std::move(actor)]() mutable {
    asio::io_context ioc(1);
    asio::co_spawn(ioc, std::move(a).run(), asio::detached);
    ioc.run();
  });
}

}  // namespace varrow_blobs::store::fs::meta
