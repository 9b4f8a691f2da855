#include "varrow-blobs/store/gc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_set>
#include <vector>

#include "support/log.h"
#include "varrow-blobs/api/blobs.h"
#include "varrow-blobs/api/tags.h"

namespace varrow_blobs::store::gc {

namespace asio = boost::asio;
namespace proto = api::proto;
using support::Status;

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::gc";

std::string interval_text(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == d.zero()) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == d.zero())
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  if (d % microseconds(1) == d.zero())
    return fmt::format("{}µs", duration_cast<microseconds>(d).count());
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

// Feeds every value of a listing to `each`. The listing streams of the
// client end only after the store's end marker: a stream that closes
// before it gives an error item, which fails the listing here.
template <class Stream, class Each>
asio::awaitable<Status> drain(support::Result<Stream> stream, Each each) {
  if (!stream) co_return std::unexpected(std::move(stream).error());
  while (auto item = co_await stream->next()) {
    if (!*item) co_return std::unexpected(std::move(*item).error());
    each(**item);
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> clear_protected(const api::Client& store) {
  co_return co_await store.call_fallible<void>([](support::async::OneshotSender<Status> tx) {
    return proto::Command(proto::ClearProtectedRequest{std::move(tx)});
  });
}

asio::awaitable<void> gc_mark(const api::Client& store, LiveSet& live,
                              const std::function<void(GcMarkEvent)>& events) {
  const api::tags::Tags tags(store);
  const api::blobs::Blobs blobs(store);
  std::unordered_set<Hash> roots;
  auto root = [&](const HashAndFormat& value) {
    live.insert(value.hash);
    if (value.format == BlobFormat::HashSeq) roots.insert(value.hash);
  };

  events(Note{"traversing temp roots"});
  {
    auto stream = co_await tags.list_temp_tags();
    auto done = co_await drain(std::move(stream), [&](const HashAndFormat& value) {
      events(Note{fmt::format("adding temp root {}", value.debug())});
      root(value);
    });
    if (!done) {
      events(Failure{std::move(done).error()});
      co_return;
    }
  }

  events(Note{"traversing tags"});
  {
    // Named: a temporary inside a co_await is destroyed twice by g++ 12.
    api::tags::ListTagsRequest all = api::tags::ListTagsRequest::all();
    auto stream = co_await tags.list_with_opts(std::move(all));
    auto done = co_await drain(std::move(stream), [&](const api::tags::TagInfo& tag) {
      const HashAndFormat value{tag.hash, tag.format};
      events(Note{fmt::format("adding root {} {}", tag.name.debug(), value.debug())});
      root(value);
    });
    if (!done) {
      events(Failure{std::move(done).error()});
      co_return;
    }
  }

  // One level only: a sequence that is a child is kept, its children are
  // not followed. A sequence the store cannot give (missing, damaged, not a
  // sequence) only warns, and its children may go; one whose export the
  // store cut short is a partial listing like any other and ends the run.
  for (const Hash& seq : roots) {
    auto progress =
        blobs.export_bao_with_opts(seq, proto::ChunkRanges::all(), api::kProgressCapacity);
    auto children = std::move(progress).hashes_with_index();
    while (auto item = co_await children.next()) {
      if (*item) {
        live.insert((*item)->second);
        continue;
      }
      if (api::blobs::is_export_bao_ended_early(item->error())) {
        events(Failure{std::move(*item).error()});
        co_return;
      }
      events(Warning{fmt::format("error while traversing hashseq: {}", item->error().to_string()),
                     std::nullopt});
    }
  }

  events(Note{fmt::format("gc mark done. found {} live blobs", live.size())});
}

asio::awaitable<void> gc_sweep(const api::Client& store, const LiveSet& live,
                               const std::function<void(GcSweepEvent)>& events) {
  const api::blobs::Blobs blobs(store);
  // The whole listing first: a listing that ends early must not have
  // deleted its first batches already.
  std::vector<Hash> dead;
  {
    auto listing = blobs.list();
    auto stream = co_await std::move(listing).stream();
    auto done = co_await drain(std::move(stream), [&](const Hash& hash) {
      // The empty blob is never stored, so never garbage.
      if (hash != Hash::empty() && !live.contains(hash)) dead.push_back(hash);
    });
    if (!done) {
      events(Failure{std::move(done).error()});
      co_return;
    }
  }
  for (std::size_t at = 0; at < dead.size(); at += kDeleteBatch) {
    const auto end =
        dead.begin() + static_cast<std::ptrdiff_t>(std::min(at + kDeleteBatch, dead.size()));
    std::vector<Hash> batch(dead.begin() + static_cast<std::ptrdiff_t>(at), end);
    auto r = co_await blobs.delete_(std::move(batch));
    if (!r) {
      events(Failure{std::move(r).error()});
      co_return;
    }
  }
  events(Note{fmt::format("deleted {} blobs", dead.size())});
}

asio::awaitable<Status> gc_run_once(const api::Client& store, LiveSet& live,
                                    const GcConfig& config) {
  QIV_DEBUG(kTarget, "gc: start externally_protected={}", live.size());
  QIV_CO_TRY_VOID(co_await clear_protected(store));

  EventLog mark{"mark", std::nullopt};
  co_await gc_mark(store, live, [&](GcMarkEvent ev) { mark(std::move(ev)); });
  if (mark.failure) co_return support::fail(std::move(*mark.failure));

  if (config.add_protected) {
    const ProtectOutcome outcome = co_await (*config.add_protected)(live);
    if (outcome == ProtectOutcome::Abort) {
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

asio::awaitable<void> run_gc(support::async::WeakSender<proto::Command> weak, GcConfig config) {
  QIV_DEBUG(kTarget, "gc enabled with interval {}", interval_text(config.interval));
  LiveSet live;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(config.interval);
    // A cancelled wait wakes the collector early; it then finds the store
    // gone (the store cancels it when it ends) and stops.
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await asio::this_coro::reset_cancellation_state();
    auto sender = weak.upgrade();
    if (!sender) {
      QIV_DEBUG(kTarget, "gc: store dropped, stopping");
      co_return;
    }
    const api::Client store(std::move(*sender));
    auto r = co_await gc_run_once(store, live, config);
    if (!r) {
      QIV_ERROR(kTarget, "error during gc run: {}", r.error().to_string());
      co_return;
    }
    live.clear();
  }
}

}  // namespace varrow_blobs::store::gc
