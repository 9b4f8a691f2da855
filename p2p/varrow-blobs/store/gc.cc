#include "varrow-blobs/store/gc.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.h"

namespace varrow_blobs::store::gc {

namespace asio = boost::asio;
using support::Status;

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::gc";

std::string interval_text(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == d.zero()) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == d.zero()) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  if (d % microseconds(1) == d.zero()) return fmt::format("{}µs", duration_cast<microseconds>(d).count());
  return fmt::format("{}ns", duration_cast<nanoseconds>(d).count());
}

// Emits the diagnostics of Note and Warning; keeps the error of a Failure.
struct EventLog {
  std::string_view phase;
  std::optional<support::Error> failure;

  void operator()(GcMarkEvent ev) {
    if (auto* n = std::get_if<Note>(&ev)) {
      QIV_DEBUG(kTarget, "{}", n->text);
    } else if (auto* w = std::get_if<Warning>(&ev)) {
      QIV_WARN(kTarget, "{}: {}", w->text, w->error ? w->error->to_string() : std::string("None"));
    } else {
      auto& f = std::get<Failure>(ev);
      QIV_ERROR(kTarget, "error during gc {}: {}", phase, f.error.to_string());
      failure = std::move(f.error);
    }
  }
};

}  // namespace

asio::awaitable<void> gc_mark(Store& store, LiveSet& live, const std::function<void(GcMarkEvent)>& events) {
  std::unordered_set<Hash> roots;
  auto root = [&](const HashAndFormat& value) {
    live.insert(value.hash);
    if (value.format == BlobFormat::HashSeq) roots.insert(value.hash);
  };

  events(Note{"traversing temp roots"});
  {
    auto stream = co_await store.list_temp_tags();
    if (!stream) {
      events(Failure{std::move(stream).error()});
      co_return;
    }
    for (;;) {
      auto item = co_await stream->recv();
      if (!item) break;  // the listing's end
      if (!*item) {
        events(Failure{std::move(*item).error()});
        co_return;
      }
      const HashAndFormat& value = **item;
      events(Note{fmt::format("adding temp root {}", value.debug())});
      root(value);
    }
  }

  events(Note{"traversing tags"});
  {
    auto stream = co_await store.list_tags();
    if (!stream) {
      events(Failure{std::move(stream).error()});
      co_return;
    }
    for (;;) {
      auto item = co_await stream->recv();
      if (!item) break;
      if (!*item) {
        events(Failure{std::move(*item).error()});
        co_return;
      }
      const auto& tag = **item;
      const HashAndFormat value{tag.hash, tag.format};
      events(Note{fmt::format("adding root {} {}", tag.name.debug(), value.debug())});
      root(value);
    }
  }

  // One level only: a sequence that is a child is kept, its children are
  // not followed.
  for (const Hash& seq : roots) {
    auto stream = co_await store.hashes_with_index(seq);
    if (!stream) {
      events(Warning{fmt::format("error while traversing hashseq: {}", stream.error().to_string()), std::nullopt});
      continue;
    }
    for (;;) {
      auto item = co_await stream->recv();
      if (!item) break;
      if (!*item) {
        events(Warning{fmt::format("error while traversing hashseq: {}", item->error().to_string()), std::nullopt});
        continue;
      }
      live.insert((*item)->second);
    }
  }

  events(Note{fmt::format("gc mark done. found {} live blobs", live.size())});
}

asio::awaitable<void> gc_sweep(Store& store, const LiveSet& live, const std::function<void(GcSweepEvent)>& events) {
  auto stream = co_await store.list_blobs();
  if (!stream) {
    events(Failure{std::move(stream).error()});
    co_return;
  }
  std::vector<Hash> batch;
  std::uint64_t count = 0;
  for (;;) {
    auto item = co_await stream->recv();
    if (!item) break;
    if (!*item) {
      events(Failure{std::move(*item).error()});
      co_return;
    }
    if (live.contains(**item)) continue;
    batch.push_back(**item);
    ++count;
    if (batch.size() == kDeleteBatch) {
      if (auto r = co_await store.delete_blobs(std::exchange(batch, {})); !r) {
        events(Failure{std::move(r).error()});
        co_return;
      }
    }
  }
  if (!batch.empty()) {
    if (auto r = co_await store.delete_blobs(std::move(batch)); !r) {
      events(Failure{std::move(r).error()});
      co_return;
    }
  }
  events(Note{fmt::format("deleted {} blobs", count)});
}

asio::awaitable<Status> gc_run_once(Store& store, LiveSet& live, const GcConfig& config) {
  QIV_DEBUG(kTarget, "gc: start externally_protected={}", live.size());
  QIV_CO_TRY_VOID(co_await store.clear_protected());

  EventLog mark{"mark", std::nullopt};
  co_await gc_mark(store, live, [&](GcMarkEvent ev) { mark(std::move(ev)); });
  if (mark.failure) co_return support::fail(std::move(*mark.failure));

  if (config.add_protected) {
    if (co_await (*config.add_protected)(live) == ProtectOutcome::Abort) {
      QIV_INFO(kTarget, "abort gc run: protect callback indicated abort");
      co_return Status{};
    }
  }

  QIV_DEBUG(kTarget, "gc: sweep total_protected={}", live.size());
  EventLog sweep{"sweep", std::nullopt};
  co_await gc_sweep(store, live, [&](GcSweepEvent ev) { sweep(std::move(ev)); });
  if (sweep.failure) co_return support::fail(std::move(*sweep.failure));

  QIV_DEBUG(kTarget, "gc: done");
  co_return Status{};
}

asio::awaitable<void> run_gc(std::weak_ptr<Store> weak, GcConfig config) {
  QIV_DEBUG(kTarget, "gc enabled with interval {}", interval_text(config.interval));
  LiveSet live;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(config.interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto store = weak.lock();
    if (!store) {
      QIV_DEBUG(kTarget, "gc: store dropped, stopping");
      co_return;
    }
    auto r = co_await gc_run_once(*store, live, config);
    if (!r) {
      QIV_ERROR(kTarget, "error during gc run: {}", r.error().to_string());
      co_return;
    }
    live.clear();
  }
}

}  // namespace varrow_blobs::store::gc
