/*
 * Runs a blob store as one actor on a single-threaded runtime of its own. Loading starts the
 * thread, prepares folders and the metadata database on it, then detaches the run loop. The loop
 * passes a request to the metadata actor, to the actor of the blob's hash or to a new task, or
 * answers it on the spot. Tasks report back over an internal channel, so that the loop itself
 * creates tags and starts entities. Once the client channel closes, the loop ends, entities and
 * tasks are wound down, and the thread signals the stop.
 */
#include "varrow-blobs/store/fs/store.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>

#include "support/async/join_set.h"
#include "support/async/select.h"
#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/store/fs/entity_ops.h"
#include "varrow-blobs/store/fs/import_tasks.h"
#include "varrow-blobs/store/fs/meta/handlers.h"
#include "varrow-blobs/store/fs/util.h"
#include "varrow-blobs/store/gc.h"
#include "varrow-blobs/store/fs/workers.h"

namespace varrow_blobs::store::fs {

namespace {

namespace asio = boost::asio;
namespace proto = api::proto;
using support::async::Receiver;
using support::async::Sender;
using varrow_blobs::util::temp_tag::TempTag;
using varrow_blobs::util::temp_tag::TempTags;
using varrow_blobs::util::temp_tag::TempTagScope;
constexpr std::string_view kTarget = "varrow_blobs::store::fs";

// The full name is kept here because the system's copy may be cut: at 15 characters
// "varrow-blob-store-0" becomes "varrow-blob-sto" and loses its number.
thread_local std::string t_thread_name;
std::atomic<std::uint64_t> g_thread_counter{0};

// The system's name of the calling thread, as much of it as fits.
void set_os_thread_name(const std::string& name) {
#if defined(__APPLE__)
  ::pthread_setname_np(name.substr(0, 63).c_str());
#else
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#endif
}

// The store's runtime: an io_context served by one thread of its own. The
// thread ends once nothing is left to run and the owner has let go; it
// then destroys the context and reports the stop.
struct Runtime {
  // Declared before `workers` and so destroyed after it: the worker threads are taken down while
  // the context still exists.
  asio::io_context ioc{1};
  // `build` replaces this with the caller's watchable, the one whose watcher ends up in the
  // `FsStore`.
  support::async::Watchable<bool> stopped{false};
  // Destroyed after the store's thread has run everything, so no task
  // waits for a worker any more by then.
  std::unique_ptr<Workers> workers;
};

// Move-only owner of the runtime's thread. Letting go detaches the thread instead of joining it,
// because `Actor::run` drops its wrapper on that very thread, and a thread cannot join itself.
class RtWrapper {
 public:
  RtWrapper() = default;
  // Moving leaves the source's thread not joinable, so the source's destructor finds nothing to
  // release.
  RtWrapper(RtWrapper&&) = default;
  // The runtime held so far is released first: assigning to a `std::thread` that is still joinable
  // would terminate the process.
  RtWrapper& operator=(RtWrapper&& o) noexcept {
    if (this != &o) {
      release();
      executor_ = std::move(o.executor_);
      workers_ = std::move(o.workers_);
      guard_ = std::move(o.guard_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~RtWrapper() { release(); }

  // The wrapper is filled step by step and returned once the thread runs. A failure to start
  // threads comes back as an error, not as an exception.
  static support::Result<RtWrapper> build(support::async::Watchable<bool> stopped) {
    auto rt = std::make_shared<Runtime>();
    rt->stopped = stopped;
    RtWrapper w;
    try {
      rt->workers = std::make_unique<Workers>(default_worker_threads());
    } catch (const std::system_error& e) {
      return support::fail(support::Error(e.code(), "cannot start the blob store's worker threads"));
    }
    w.workers_ = rt->workers->executor();
    w.executor_ = rt->ioc.get_executor();
    // Without this guard `run()` would find an empty context and return at once, ending the thread
    // before the first coroutine is spawned on it.
    w.guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        rt->ioc.get_executor());
    try {
      // The closure takes the one reference to the runtime, so the reset at its end destroys the
      // context on this thread.
      w.thread_ = std::thread([rt = std::move(rt)]() mutable {
        t_thread_name = "varrow-blob-store-" + std::to_string(g_thread_counter.fetch_add(1));
        set_os_thread_name(t_thread_name);
        rt->ioc.run();
        // Copied out because the reset destroys the member. Setting it after the reset means that
        // whoever sees `true` knows the context and the coroutines left in it are gone.
        auto stopped = rt->stopped;
        rt.reset();  // the context and whatever it still held
        stopped.set(true);
      });
    } catch (const std::system_error& e) {
      return support::fail(support::Error(e.code(), "cannot start the blob store's thread"));
    }
    return w;
  }
  asio::any_io_executor executor() const { return executor_; }
  asio::any_io_executor workers() const { return workers_; }
  bool empty() const { return !thread_.joinable(); }

 private:
  // Dropping the guard does not interrupt anything: `run()` goes on until the outstanding work is
  // done. A second call returns early, since a detached thread is not joinable.
  void release() {
    if (!thread_.joinable()) return;
    QIV_TRACE(kTarget, "shutting down the blob store's runtime");
    guard_.reset();
    thread_.detach();
  }

  asio::any_io_executor executor_;
  asio::any_io_executor workers_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

support::Error other(std::string text) {
  return support::io_error(support::IoKind::Other, std::move(text));
}

// A folder that already exists counts as success.
support::Status create_dir_all(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec)
    return support::fail(support::Error::from_errno(ec.value()).context("creating " + p.string()));
  return {};
}

// The store's central actor. Its loop and the tasks it spawns share one single-threaded executor,
// so its members are used without locks; a step that awaits can still interleave with other tasks.
class Actor {
 public:
  // Must run on the runtime's executor, since the metadata actor is spawned on whichever executor
  // runs this. The folders come first because the database file is created inside one of them. The
  // temporary folder is emptied after the database has opened, so a failed open leaves it as it
  // was, and before any import can put a new file there.
  static asio::awaitable<support::Result<std::unique_ptr<Actor>>> create(
      std::filesystem::path db_path, Receiver<proto::Command> client,
      Receiver<InternalCommand> internal_rx, Sender<InternalCommand> internal_tx,
      options::Options options, asio::any_io_executor workers) {
    // Refers into `options`, which is moved into the task context below; every use of `paths` has
    // to stay above that move.
    const auto& paths = options.path;
    QIV_TRACE(kTarget, "creating data directory: {}", paths.data_path.string());
    QIV_CO_TRY_VOID(create_dir_all(paths.data_path));
    QIV_TRACE(kTarget, "creating temp directory: {}", paths.temp_path.string());
    QIV_CO_TRY_VOID(create_dir_all(paths.temp_path));
    QIV_TRACE(kTarget, "creating parent directory for db file{}", db_path.parent_path().string());
    QIV_CO_TRY_VOID(create_dir_all(db_path.parent_path()));
    auto [meta_tx, meta_rx] = support::async::channel<meta::Command>(meta::kCommandCapacity);
    // The two halves part here: `protect` goes to the tasks through their context, `deletes` to
    // the metadata actor.
    auto [protect, deletes] = delete_set::pair(std::make_shared<PathOptions>(paths));
    const meta::BatchOptions batch{options.batch.max_read_batch, options.batch.max_read_duration,
                                   options.batch.max_write_batch, options.batch.max_write_duration};
    QIV_CO_TRY(meta::Actor db_actor, meta::Actor::create(db_path, std::move(meta_rx),
                                                         std::move(deletes), batch, options.sync));
    // Temporary files of an earlier run are never reused.
    util::remove_all_files(paths.temp_path);
    auto ctx = std::make_shared<TaskContext>(
        TaskContext{std::make_shared<const options::Options>(std::move(options)),
                    meta::Db(std::move(meta_tx)), std::move(internal_tx), std::move(protect),
                    std::move(workers)});
    auto ex = co_await asio::this_coro::executor;
    // Detached and not put in `tasks_`: `idle_check` waits for that set to be empty, so an actor
    // that lives as long as the store would keep it from ever being idle.
    asio::co_spawn(ex, std::move(db_actor).run(), asio::detached);
    co_return std::unique_ptr<Actor>(
        new Actor(std::move(ctx), std::move(client), std::move(internal_rx)));
  }

  // Owns both the actor and the runtime for the store's whole life. The wrapper sits in the actor
  // during the loop and moves to a local at the end, so that it outlives the actor.
  static asio::awaitable<void> run(std::unique_ptr<Actor> self, RtWrapper rt) {
    self->rt_ = std::move(rt);
    co_await self->run_loop();
    co_await self->shutdown();
    // Last, the runtime owner: the thread ends once the tasks still
    // finishing (the metadata actor closing its database) are done.
    RtWrapper owner = std::move(self->rt_);
    // Explicit, because a coroutine's parameters are destroyed after its locals: otherwise the
    // runtime would be let go before the actor and its channels.
    self.reset();
  }

 private:
  // `em_` is built from the member `ctx_`, as the parameter has been moved from by then; `ctx_`
  // must therefore stay declared before `em_`.
  Actor(std::shared_ptr<const TaskContext> ctx, Receiver<proto::Command> client,
        Receiver<InternalCommand> internal)
      : ctx_(std::move(ctx)),
        client_(std::move(client)),
        internal_(std::move(internal)),
        em_(std::in_place, ctx_, 1024, 32, 32, 2) {}

  // One source's news: an entity actor to start, an internal command, a
  // client request, or a finished task's result.
  using Event = std::variant<std::optional<boost::asio::awaitable<void>>, InternalCommand,
                             proto::Command, support::Status, std::monostate>;

  // An empty `op` means there is nothing new to run, so callers can pass on what the entity
  // manager returned without checking it.
  void start(std::optional<boost::asio::awaitable<void>> op) {
    if (op) tasks_.spawn(executor_, std::move(*op));
  }

  template <class F>
  void spawn(F&& f) {
    tasks_.spawn(executor_, std::forward<F>(f));
  }

  // A failed task is logged and nothing more; it does not stop the store.
  static void log_task_result(const support::Status& r) {
    if (!r) QIV_ERROR(kTarget, "task failed: {}", r.error());
  }

  // Each round answers idle waiters if it can, handles commands set aside, then waits for news
  // from four sources and handles whatever came. It returns when the client channel has closed; a
  // closed internal channel merely silences its branch.
  asio::awaitable<void> run_loop() {
    executor_ = co_await asio::this_coro::executor;
    std::minstd_rand rng(std::random_device{}());
    // Once the internal channel is closed, `recv` would fail immediately in every round and the
    // loop would spin; with the flag cleared, that branch waits forever instead.
    bool internal_open = true;
    for (;;) {
      if (!idle_waiters_.empty()) idle_check();
      if (!pending_internal_.empty()) {
        // The commands are swapped out before the first await, and the `continue` afterwards lets
        // the idle check look again at the state they leave behind.
        for (auto& cmd : std::exchange(pending_internal_, {}))
          co_await handle_internal(std::move(cmd));
        continue;
      }
      std::vector<Event> events;
      bool closed = false;
      auto tick = [this]() -> asio::awaitable<std::optional<Event>> {
        auto op = co_await em_->tick();
        co_return Event(std::move(op));
      };
      auto internal = [this, &internal_open]() -> asio::awaitable<std::optional<Event>> {
        if (!internal_open) {
          co_await support::async::wait_forever();
          co_return std::nullopt;
        }
        auto r = co_await internal_.recv();
        if (r) co_return Event(std::move(*r));
        // Other errors yield no event, and the next round simply asks again.
        if (r.error().is(support::CommonError::Closed)) internal_open = false;
        co_return std::nullopt;
      };
      auto client = [this, &closed]() -> asio::awaitable<std::optional<Event>> {
        auto r = co_await client_.recv();
        if (r) co_return Event(std::move(*r));
        if (r.error().is(support::CommonError::Closed)) closed = true;
        co_return std::nullopt;
      };
      auto finished = [this]() -> asio::awaitable<std::optional<Event>> {
        // Joining an empty set returns at once with nothing, which would turn the loop into a busy
        // one, so this branch sleeps until a later round has tasks.
        if (tasks_.empty()) {
          co_await support::async::wait_forever();
          co_return std::nullopt;
        }
        auto r = co_await tasks_.join_next();
        // A cancelled result is no failure to report and is dropped without a log line.
        if (!r || (!*r && r->error().is(support::CommonError::Cancelled))) co_return std::nullopt;
        co_return Event(std::move(*r));
      };
      auto [a, b, c, d] = co_await support::async::select(tick(), internal(), client(), finished());
      // The outer optional tells whether the branch finished, the inner one whether it brought an
      // event. A closed client channel, for instance, gives a set outer and an empty inner one.
      for (auto* slot : {&a, &b, &c, &d}) {
        if (*slot && **slot) events.push_back(std::move(***slot));
      }
      // Neither source is preferred when several had news at once.
      std::shuffle(events.begin(), events.end(), rng);
      for (auto& e : events) co_await handle_event(std::move(e));
      // Tested after the round's events, so that a result arriving together with the close is
      // still handled.
      if (closed) co_return;
    }
  }

  asio::awaitable<void> handle_event(Event e) {
    // Picked by index: the first alternative is an optional coroutine, which may be empty.
    if (auto* op = std::get_if<0>(&e)) {
      start(std::move(*op));
    } else if (auto* cmd = std::get_if<InternalCommand>(&e)) {
      co_await handle_internal(std::move(*cmd));
    } else if (auto* req = std::get_if<proto::Command>(&e)) {
      co_await handle_command(std::move(*req));
    } else if (auto* r = std::get_if<support::Status>(&e)) {
      log_task_result(*r);
    }
  }

  // Answers the idle waiters once nothing runs and nothing is queued. The
  // entity manager's queued reports and finished tasks are served here
  // first; a queued internal command is set aside for the loop, and keeps
  // the store busy.
  void idle_check() {
    while (auto op = em_->try_tick()) start(std::move(*op));
    while (auto r = tasks_.try_join_next()) log_task_result(*r);
    // The waiters stay queued. When a task finishes, `finished` wakes the loop, and the next round
    // checks again.
    if (!tasks_.empty()) return;
    // An internal command is not handled here (it may wait); its presence
    // alone keeps the store busy.
    auto peek = internal_.try_recv();
    // Peeking has already taken the command out of the channel, so it must be kept or it would be
    // lost.
    if (peek) {
      pending_internal_.push_back(std::move(*peek));
      return;
    }
    if (!pending_internal_.empty()) return;
    // Swapped out so that each waiter is answered once.
    auto waiters = std::exchange(idle_waiters_, {});
    for (auto& w : waiters) (void)w.send(std::monostate{});
  }

  asio::awaitable<void> handle_internal(InternalCommand cmd) {
    if (auto* finish = std::get_if<FinishImport>(&cmd)) {
      QIV_TRACE(kTarget, "FinishImport {}", finish->entry.debug());
      // Copied now, because `finish` is moved into the operation further down.
      const HashAndFormat value{finish->entry.hash, finish->entry.format};
      // This tag is built directly and not through `temp_tags_`, so it is not entered in any
      // scope.
      if (finish->entry.hash == Hash::empty()) {
        // Nothing to store: the empty blob is always there.
        proto::AddProgressItem done = proto::add_progress::Done{TempTag(value, {})};
        (void)co_await finish->tx.send(std::move(done));
        co_return;
      }
      // Created before the operation starts and carried by it, so the hash is already tagged while
      // its data is being put in place.
      TempTag tag = temp_tags_.create(finish->entry.scope, value);
      // A copy, since the same call that takes the hash also moves `finish` away.
      const Hash hash = finish->entry.hash;
      auto op = co_await em_->spawn(hash, finish_import_op(std::move(*finish), std::move(tag)));
      start(std::move(op));
      co_return;
    }
    auto& clear = std::get<ClearScope>(cmd);
    QIV_TRACE(kTarget, "ClearScope {}", clear.scope.debug());
    // Sent by `batch` as its last act, whether or not its requester was ever reached.
    temp_tags_.end_scope(clear.scope);
  }

  // Awaited inside the loop, so commands are passed to the metadata actor in the order the loop
  // took them.
  asio::awaitable<void> forward(meta::Command cmd) {
    meta::Db db = ctx_->db;
    // A stopped metadata actor drops the request; its requester sees the
    // reply channel close.
    (void)co_await db.send(std::move(cmd));
  }

  // `hash` is a reference held across an await; callers pass a local that lives in their own
  // suspended frame.
  asio::awaitable<void> to_entity(const Hash& hash, Operation op) {
    auto run = co_await em_->spawn(hash, std::move(op));
    start(std::move(run));
  }

  // The case numbers are positions in `proto::Command`. Reordering its alternatives means
  // renumbering here, as `std::get` by type throws when the number and the type disagree.
  asio::awaitable<void> handle_command(proto::Command cmd) {
    QIV_TRACE(kTarget, "{}", proto::debug(cmd));
    switch (cmd.index()) {
      case 0: {  // ListRequest
        auto& req = std::get<proto::ListRequest>(cmd);
        meta::Db db = ctx_->db;
        // The snapshot is obtained in the loop, but the listing reads it in a task, so a slow
        // receiver does not hold up other requests.
        auto snap = co_await db.snapshot();
        if (snap) {
          spawn(meta::list_blobs(std::move(*snap), std::move(req.tx)));
        } else {
          spawn(send_one(std::move(req.tx),
                         meta::ListBlobsItem(wrap_other(std::move(snap).error()))));
        }
        break;
      }
      case 1: {  // BatchRequest
        auto& req = std::get<proto::BatchRequest>(cmd);
        // The scope exists before the task starts; the task hands it to the requester and has it
        // cleared when the batch ends.
        auto [scope, bookkeeping] = temp_tags_.create_scope();
        spawn(batch(std::move(req), scope, std::move(bookkeeping), ctx_));
        break;
      }
      case 2:
        co_await forward(
            meta::ReadWriteCommand(std::get<proto::BlobDeleteRequest>(std::move(cmd))));
        break;
      case 3: {
        auto& req = std::get<proto::ImportBaoRequest>(cmd);
        // Copied because the request is moved into the operation in the same call; a reference to
        // its hash could be read after the move. The cases below do the same.
        const Hash h = req.hash;
        co_await to_entity(h, import_bao_op(std::move(req)));
        break;
      }
      case 4: {
        auto& req = std::get<proto::ExportBaoRequest>(cmd);
        const Hash h = req.hash;
        co_await to_entity(h, export_bao_op(std::move(req)));
        break;
      }
      case 5: {
        auto& req = std::get<proto::ExportRangesRequest>(cmd);
        const Hash h = req.hash;
        co_await to_entity(h, export_ranges_op(std::move(req)));
        break;
      }
      case 6: {
        auto& req = std::get<proto::ObserveRequest>(cmd);
        const Hash h = req.hash;
        co_await to_entity(h, observe_op(std::move(req)));
        break;
      }
      case 7:
        co_await forward(meta::ReadOnlyCommand(std::get<proto::BlobStatusRequest>(std::move(cmd))));
        break;
      case 8:
        // Imports start as plain tasks. Their finished entry returns through `handle_internal`,
        // which is where the hash's entity gets involved.
        spawn(import::import_bytes(std::get<proto::ImportBytesRequest>(std::move(cmd)), ctx_));
        break;
      case 9:
        spawn(import::import_byte_stream(std::get<proto::ImportByteStreamRequest>(std::move(cmd)),
                                         ctx_));
        break;
      case 10:
        spawn(import::import_path(std::get<proto::ImportPathRequest>(std::move(cmd)), ctx_));
        break;
      case 11: {
        auto& req = std::get<proto::ExportPathRequest>(cmd);
        // The empty blob needs no entity: exporting it amounts to creating an empty file.
        if (req.hash == Hash::empty()) {
          spawn(export_empty(std::move(req)));
        } else {
          const Hash h = req.hash;
          co_await to_entity(h, export_path_op(std::move(req)));
        }
        break;
      }
      case 12: {  // ListTagsRequest
        auto& req = std::get<proto::ListTagsRequest>(cmd);
        meta::Db db = ctx_->db;
        auto snap = co_await db.snapshot();
        if (snap) {
          spawn(meta::list_tags(std::move(*snap), std::move(req.request), std::move(req.tx)));
        } else {
          spawn(
              send_one(std::move(req.tx), meta::ListTagsItem(wrap_other(std::move(snap).error()))));
        }
        break;
      }
      case 13:
        co_await forward(meta::ReadWriteCommand(std::get<proto::SetTagRequest>(std::move(cmd))));
        break;
      case 14:
        co_await forward(
            meta::ReadWriteCommand(std::get<proto::DeleteTagsRequest>(std::move(cmd))));
        break;
      case 15:
        co_await forward(meta::ReadWriteCommand(std::get<proto::RenameTagRequest>(std::move(cmd))));
        break;
      case 16:
        co_await forward(meta::ReadWriteCommand(std::get<proto::CreateTagRequest>(std::move(cmd))));
        break;
      case 17: {  // ListTempTagsRequest
        auto& req = std::get<proto::ListTempTagsRequest>(cmd);
        std::vector<proto::ListTempTagsItem> items;
        // The tags are copied out here, in the loop, and the task sends the copies. An end marker
        // follows them, so two tags make three items, and no tags make one.
        for (const auto& value : temp_tags_.list()) items.emplace_back(value);
        items.emplace_back(meta::ListDone{});
        spawn(send_all(std::move(req.tx), std::move(items)));
        break;
      }
      case 18: {  // CreateTempTagRequest
        auto& req = std::get<proto::CreateTempTagRequest>(cmd);
        // A requester that is gone drops the tag at once, and with it the
        // protection.
        (void)req.tx.send(temp_tags_.create(req.scope, req.value));
        break;
      }
      case 19:
        co_await forward(meta::TopLevelCommand(std::get<proto::SyncDbRequest>(std::move(cmd))));
        break;
      case 20:
        // Answered by `idle_check`, at the start of the next round at the earliest.
        idle_waiters_.push_back(std::move(std::get<proto::WaitIdleRequest>(cmd).tx));
        break;
      case 21:
        // Forwarding is all that happens here: the loop keeps serving until the client channel
        // closes.
        co_await forward(meta::TopLevelCommand(std::get<proto::ShutdownRequest>(std::move(cmd))));
        break;
      case 22:
        co_await forward(
            meta::ReadOnlyCommand(std::get<proto::ClearProtectedRequest>(std::move(cmd))));
        break;
    }
  }

  // Gives a metadata error the general `Other` kind for the requester while keeping the original
  // inside.
  static support::Error wrap_other(support::Error e) {
    return support::Error::transparent(support::make_error_code(support::IoKind::Other),
                                       std::move(e));
  }

  template <class T>
  static asio::awaitable<void> send_one(Sender<T> tx, T item) {
    (void)co_await tx.send(std::move(item));
  }
  template <class T>
  static asio::awaitable<void> send_all(Sender<T> tx, std::vector<T> items) {
    for (auto& item : items) {
      // A failed send means that nobody is listening any more, so the remaining items are dropped.
      if (!co_await tx.send(std::move(item))) co_return;
    }
  }

  static asio::awaitable<void> batch(proto::BatchRequest req, proto::Scope scope,
                                     std::shared_ptr<TempTagScope> bookkeeping,
                                     std::shared_ptr<const TaskContext> ctx) {
    QIV_TRACE(kTarget, "created scope {}", scope.debug());
    // With the requester gone there is nothing to receive, but control still reaches the
    // `ClearScope` below; returning here would leave the scope registered.
    if (!req.tx.send(scope)) {
      QIV_ERROR(kTarget, "batch failed: {}", support::io_error(support::IoKind::BrokenPipe));
    } else {
      for (;;) {
        auto item = co_await req.rx.recv();
        // The batch lasts until its request stream ends or fails; messages other than `Drop` are
        // ignored.
        if (!item) break;
        if (auto* drop = std::get_if<proto::batch_response::Drop>(&*item))
          bookkeeping->on_drop(drop->value);
      }
    }
    auto internal = ctx->internal;
    InternalCommand clear = ClearScope{scope};
    (void)co_await internal.send(std::move(clear));
  }

  static asio::awaitable<void> export_empty(proto::ExportPathRequest req) {
    namespace ep = proto::export_progress;
    // Captures by reference, which holds because each call is awaited within this frame.
    auto fail_with = [&](support::Error e) -> asio::awaitable<void> {
      proto::ExportProgressItem item = ep::Error{std::move(e)};
      (void)co_await req.tx.send(std::move(item));
    };
    const auto& target = req.target;
    // The emptiness test must come first, as `front()` on an empty string is undefined. A relative
    // path such as "out/file" is refused before any folder is made.
    if (target.empty() || target.native().front() != '/') {
      co_await fail_with(support::Error(std::make_error_code(std::errc::invalid_argument),
                                        "path is not absolute"));
      co_return;
    }
    if (auto ok = check_path(target); !ok) {
      co_await fail_with(std::move(ok).error());
      co_return;
    }
    if (target.has_parent_path()) {
      if (auto made = create_dir_all(target.parent_path()); !made) {
        co_await fail_with(std::move(made).error());
        co_return;
      }
    }
    // The handle is closed again at the end of this statement; no data is written.
    if (auto f = File::create(target); !f) {
      co_await fail_with(std::move(f).error());
      co_return;
    }
    proto::ExportProgressItem size = ep::Size{0};
    // If the receiver is gone, `Done` is skipped, but the file has already been created.
    if (!co_await req.tx.send(std::move(size))) co_return;
    proto::ExportProgressItem done = ep::Done{};
    (void)co_await req.tx.send(std::move(done));
  }

  // The entity manager goes first: entity actors run inside `tasks_`, so joining before they were
  // told to end could wait forever.
  asio::awaitable<void> shutdown() {
    if (em_) {
      EntityManager em = std::move(*em_);
      em_.reset();
      co_await EntityManager::shutdown(std::move(em));
    }
    while (auto r = co_await tasks_.join_next()) log_task_result(*r);
  }

  std::shared_ptr<const TaskContext> ctx_;
  Receiver<proto::Command> client_;
  Receiver<InternalCommand> internal_;
  // Commands that `idle_check` took from the channel; the loop handles them before it waits for
  // new events.
  std::vector<InternalCommand> pending_internal_;
  support::async::JoinSet<void> tasks_;
  // Optional so that `shutdown` can move the manager out and leave nothing behind.
  std::optional<EntityManager> em_;
  TempTags temp_tags_;
  std::vector<proto::Reply<std::monostate>> idle_waiters_;
  // Set at the start of `run_loop`; nothing may be spawned before that.
  asio::any_io_executor executor_;
  RtWrapper rt_;
};

// The collector on the store's runtime, for as long as the store lives:
// the store actor lets go of its internal channel last, and that wakes the
// collector at once, so that a long interval does not keep the store's
// thread after the store has ended.
void start_gc(const asio::any_io_executor& ex, support::async::WeakSender<proto::Command> store,
              Sender<InternalCommand> internal, gc::GcConfig config) {
  // Everything is passed as a parameter and nothing captured: the lambda object dies when
  // `start_gc` returns, while its coroutine lives on. The store's sender is weak, since a strong
  // one would keep the client channel open and the loop from ending.
  auto both = [](support::async::WeakSender<proto::Command> store, Sender<InternalCommand> internal,
                 gc::GcConfig config) -> asio::awaitable<void> {
    (void)co_await support::async::select(gc::run_gc(std::move(store), std::move(config)), internal.closed());
  };
  asio::co_spawn(ex, both(std::move(store), std::move(internal), std::move(config)), asio::detached);
}

}  // namespace

// Empty on threads that `RtWrapper::build` did not start.
const std::string& store_thread_name() {
  return t_thread_name;
}

// Uses default options, so no collector runs. `root` is a reference read once the coroutine is
// awaited; the caller must keep the path alive until it completes.
asio::awaitable<support::Result<FsStore>> FsStore::load(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec)
    co_return support::fail(
        support::Error::from_errno(ec.value()).context("creating " + root.string()));
  options::Options opts;
  opts.path = PathOptions{root / "data", root / "temp"};
  co_return co_await load_with_opts(root / "blobs.db", std::move(opts));
}

asio::awaitable<support::Result<FsStore>> FsStore::load_with_opts(std::filesystem::path db_path,
                                                                  options::Options options) {
  support::async::Watchable<bool> stopped(false);
  auto watcher = stopped.watch();
  QIV_CO_TRY(RtWrapper rt, RtWrapper::build(std::move(stopped)));
  auto [client_tx, client_rx] = support::async::channel<proto::Command>(kRequestCapacity);
  auto [internal_tx, internal_rx] = support::async::channel<InternalCommand>(kInternalCapacity);
  // Copied before `options` is moved into the actor.
  std::optional<gc::GcConfig> gc_config = options.gc;
  // Creation runs on the store's thread while the caller waits; the await resumes on the caller's
  // own executor.
  auto made = co_await asio::co_spawn(
      rt.executor(),
      Actor::create(std::move(db_path), std::move(client_rx), std::move(internal_rx), internal_tx,
                    std::move(options), rt.workers()),
      asio::use_awaitable);
  if (!made) co_return std::unexpected(std::move(made).error());  // `rt` lets the thread go
  // Taken before `rt` is moved into the run coroutine, and needed again for the collector.
  const auto ex = rt.executor();
  asio::co_spawn(ex, Actor::run(std::move(*made), std::move(rt)), asio::detached);
  if (gc_config) start_gc(ex, client_tx.downgrade(), internal_tx, std::move(*gc_config));
  co_return FsStore(std::move(client_tx), std::move(internal_tx), std::move(watcher));
}

// The sender is copied because the method is const; the copy also holds the channel open while the
// send waits for room.
asio::awaitable<support::Status> FsStore::send(proto::Command cmd) const {
  auto tx = client_;
  auto sent = co_await tx.send(std::move(cmd));
  if (!sent) co_return support::fail(other("the blob store has stopped"));
  co_return support::Status{};
}

namespace {
asio::awaitable<void> wait_stopped(support::async::Watcher<bool> w) {
  for (;;) {
    // The current value is looked at before waiting: if the store has already stopped, no further
    // change would come. A failed wait also counts as stopped.
    if (w.get()) co_return;
    auto r = co_await w.changed();
    if (!r) co_return;
  }
}
}  // namespace

// The watcher is copied now, so that the wait does not need this handle:
// the caller may drop it (and so let the store stop) before awaiting.
asio::awaitable<void> FsStore::stopped() const {
  return wait_stopped(stopped_);
}

}  // namespace varrow_blobs::store::fs
