// The collector against a real store in a temporary folder, reached
// through a tap on the request channel that records the delete requests and
// can cut a listing short (every item passed on, only its end withheld) or
// make the tag listing fail.
#include "varrow-blobs/store/gc.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "support/async/join_set.h"
#include "support/async/oneshot.h"
#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow-blobs/api/store.h"
#include "varrow-blobs/api/testing/store_fixture.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::store::gc {
namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace meta = fs::meta;
namespace proto = api::proto;
using api::testing::with_store;
using support::async::testing::run;
using varrow_blobs::util::temp_tag::TempTag;
using namespace std::string_literals;

// Which reply the tap cuts short.
enum class Cut { None, Blobs, Tags, TempTags, HashSeqExport };

template <class Item, class Stop>
asio::awaitable<void> pass_until(proto::Rx<Item> in, proto::Tx<Item> out, Stop stop) {
  while (auto item = co_await in.recv()) {
    if (stop(*item)) co_return;  // `out` goes: the requester's stream ends here
    if (!co_await out.send(std::move(*item))) co_return;
  }
}

class Tap {
 public:
  Tap(asio::any_io_executor ex, api::Store store) : ex_(std::move(ex)) {
    auto [tx, rx] = support::async::channel<proto::Command>(8);
    tx_.emplace(std::move(tx));
    auto [done_tx, done_rx] = support::async::oneshot<std::monostate>();
    done_.emplace(std::move(done_rx));
    asio::co_spawn(ex_, serve(std::move(rx), std::move(store), std::move(done_tx)), asio::detached);
  }

  api::Client client() const { return api::Client(*tx_); }
  support::async::WeakSender<proto::Command> weak() const { return tx_->downgrade(); }
  // Drops the tap's own sender and waits until the tap has let go of the
  // store (every other sender must be gone too).
  asio::awaitable<void> close() {
    tx_.reset();
    (void)co_await done_->recv();
  }
  void drop_sender() { tx_.reset(); }

  Cut cut = Cut::None;
  bool fail_tags = false;
  int tag_listings = 0;
  std::vector<std::size_t> delete_sizes;

 private:
  template <class Item, class Stop>
  void divert(proto::Tx<Item>& reply, Stop stop) {
    auto [tx, rx] = support::async::channel<Item>(32);
    asio::co_spawn(ex_, pass_until(std::move(rx), std::move(reply), stop), asio::detached);
    reply = std::move(tx);
  }

  asio::awaitable<void> serve(proto::Rx<proto::Command> rx, api::Store store,
                              support::async::OneshotSender<std::monostate> done) {
    auto is_done = [](const auto& item) { return std::holds_alternative<meta::ListDone>(item); };
    while (auto cmd = co_await rx.recv()) {
      if (auto* del = std::get_if<proto::BlobDeleteRequest>(&*cmd))
        delete_sizes.push_back(del->hashes.size());
      if (auto* req = std::get_if<proto::ListRequest>(&*cmd); req && cut == Cut::Blobs)
        divert(req->tx, is_done);
      if (auto* req = std::get_if<proto::ListTempTagsRequest>(&*cmd); req && cut == Cut::TempTags) {
        divert(req->tx, is_done);
      }
      if (auto* req = std::get_if<proto::ListTagsRequest>(&*cmd)) {
        ++tag_listings;
        if (fail_tags) {
          meta::ListTagsItem failure = api::io(support::IoKind::Other, "tags unreadable");
          (void)co_await req->tx.send(std::move(failure));
          continue;
        }
        if (cut == Cut::Tags) divert(req->tx, is_done);
      }
      if (auto* req = std::get_if<proto::ExportBaoRequest>(&*cmd);
          req && cut == Cut::HashSeqExport) {
        divert(req->tx, [](const proto::BaoItem& item) {
          return !std::holds_alternative<proto::bao_item::Size>(item);
        });
      }
      EXPECT_TRUE(co_await store.send(std::move(*cmd)));
    }
    { auto gone = std::move(store); }
    (void)done.send(std::monostate{});
  }

  asio::any_io_executor ex_;
  std::optional<support::async::Sender<proto::Command>> tx_;
  std::optional<support::async::OneshotReceiver<std::monostate>> done_;
};

class Gc : public ::testing::Test {
 protected:
  void TearDown() override { fsys::remove_all(dir_); }

  // Runs `body` with a fresh store behind a tap.
  template <class F>
  void with_tap(F body) {
    with_store(dir_, [&](api::Store store) -> asio::awaitable<void> {
      Tap tap(co_await asio::this_coro::executor, store);
      co_await body(store, tap);
      co_await tap.close();
    });
  }

  fsys::path dir_ = fsys::temp_directory_path() / fmt::format("qiv-gc-{}", std::random_device{}());
};

asio::awaitable<TempTag> add(const api::Store& store, std::vector<std::uint8_t> data,
                             BlobFormat format = BlobFormat::Raw) {
  api::blobs::ImportBytes req{support::SharedBytes(std::move(data)), format,
                              proto::Scope::global()};
  auto progress = store.blobs().add_bytes_impl(std::move(req));
  auto tag = co_await std::move(progress).temp_tag();
  EXPECT_TRUE(tag) << tag.error().to_string();
  co_return std::move(*tag);
}

// The hash of an added blob whose temp tag is dropped at once.
asio::awaitable<Hash> add_hash(const api::Store& store, std::vector<std::uint8_t> data,
                               BlobFormat format = BlobFormat::Raw) {
  TempTag tag = co_await add(store, std::move(data), format);
  co_return tag.hash();
}

// A blob only its content tells apart.
asio::awaitable<Hash> add_plain(const api::Store& store, std::uint8_t seed) {
  co_return co_await add_hash(store, api::testing::bytes(64, seed));
}

std::vector<std::uint8_t> seq_bytes(const std::vector<Hash>& children) {
  const auto seq = HashSeq::from_iter(children);
  return std::vector<std::uint8_t>(seq.bytes().begin(), seq.bytes().end());
}

asio::awaitable<void> tag(const api::Store& store, std::string name, HashAndFormat value) {
  auto set = co_await store.tags().set(name, value);
  EXPECT_TRUE(set) << set.error().to_string();
}

asio::awaitable<void> clear_protected(const api::Client& client) {
  auto cleared =
      co_await client.call_fallible<void>([](support::async::OneshotSender<support::Status> tx) {
        return proto::Command(proto::ClearProtectedRequest{std::move(tx)});
      });
  EXPECT_TRUE(cleared);
}

// What the store still holds, sorted, the empty blob left out.
asio::awaitable<std::vector<Hash>> blobs(const api::Store& store) {
  std::vector<Hash> out;
  auto listing = store.blobs().list();
  auto stream = co_await std::move(listing).stream();
  EXPECT_TRUE(stream);
  if (!stream) co_return out;
  while (auto item = co_await stream->next()) {
    EXPECT_TRUE(*item);
    if (*item && **item != Hash::empty()) out.push_back(**item);
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

std::vector<Hash> sorted(std::vector<Hash> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> notes(const std::vector<GcMarkEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* n = std::get_if<Note>(&e)) out.push_back(n->text);
  return out;
}

TEST_F(Gc, NeverRemovesTaggedOrTemporarilyTaggedBlobs) {
  with_tap([](api::Store& store, Tap& tap) -> asio::awaitable<void> {
    // Tagged: raw a; sequence s10 = [b, sequence s12 = [c]]. Temporarily
    // tagged: raw d; sequence s20 = [e]. Tagged but unreadable as a
    // sequence: odd; tagged and missing: gone. Garbage: c (the child of a
    // child), f, and a blob whose temp tag was dropped.
    const Hash a = co_await add_plain(store, 1);
    const Hash b = co_await add_plain(store, 2);
    const Hash c = co_await add_plain(store, 3);
    const Hash e = co_await add_plain(store, 5);
    (void)co_await add_plain(store, 6);
    (void)co_await add_plain(store, 8);
    // (Braced lists of hashes stay out of co_await expressions: g++ 12
    // cannot put their arrays in the coroutine frame.)
    const std::vector<Hash> s12_children{c};
    const Hash s12 = co_await add_hash(store, seq_bytes(s12_children), BlobFormat::HashSeq);
    const std::vector<Hash> s10_children{b, s12};
    const Hash s10 = co_await add_hash(store, seq_bytes(s10_children), BlobFormat::HashSeq);
    const Hash odd = co_await add_hash(store, api::testing::bytes(33, 7), BlobFormat::HashSeq);
    TempTag d = co_await add(store, api::testing::bytes(64, 4));
    const std::vector<Hash> s20_children{e};
    TempTag s20 = co_await add(store, seq_bytes(s20_children), BlobFormat::HashSeq);
    co_await tag(store, "a"s, HashAndFormat::raw(a));
    co_await tag(store, "seq"s, HashAndFormat::hash_seq(s10));
    co_await tag(store, "broken"s, HashAndFormat::hash_seq(odd));
    const Hash gone = Hash::of(api::testing::bytes(64, 9));
    co_await tag(store, "gone"s, HashAndFormat::hash_seq(gone));

    LiveSet live;
    std::vector<GcMarkEvent> marked;
    auto client = tap.client();
    co_await clear_protected(client);
    co_await gc_mark(client, live, [&](GcMarkEvent ev) { marked.push_back(std::move(ev)); });
    EXPECT_EQ(live, (LiveSet{a, b, s10, s12, d.hash(), s20.hash(), e, odd, gone}));
    int warnings = 0;
    for (const auto& ev : marked) {
      if (auto* w = std::get_if<Warning>(&ev)) {
        ++warnings;
        EXPECT_TRUE(w->text.starts_with("error while traversing hashseq: ")) << w->text;
      }
      EXPECT_FALSE(std::holds_alternative<Failure>(ev));
    }
    EXPECT_EQ(warnings, 2);  // odd and gone
    const auto n = notes(marked);
    EXPECT_NE(std::find(n.begin(), n.end(), "adding temp root " + d.hash_and_format().debug()),
              n.end());
    EXPECT_NE(
        std::find(n.begin(), n.end(), "adding root Tag(\"a\") " + HashAndFormat::raw(a).debug()),
        n.end());
    EXPECT_EQ(n.back(), "gc mark done. found 9 live blobs");

    live.clear();
    auto r = co_await gc_run_once(client, live, GcConfig{});
    EXPECT_TRUE(r) << r.error().to_string();
    const auto left = co_await blobs(store);
    EXPECT_EQ(left, sorted({a, b, s10, s12, d.hash(), s20.hash(), e, odd}));
    EXPECT_EQ(tap.delete_sizes, (std::vector<std::size_t>{3}));  // c and the two plain ones
  });
}

// A tag set on content that is already there but untagged, after the mark
// has listed the tags and before the sweep: the tagged blob, and what a
// tagged sequence lists, stay; untagged garbage still goes.
TEST_F(Gc, ATagSetDuringARunProtectsItsBlob) {
  with_tap([](api::Store& store, Tap& tap) -> asio::awaitable<void> {
    const Hash late = co_await add_plain(store, 1);
    const Hash child = co_await add_plain(store, 2);
    const std::vector<Hash> seq_children{child};
    const Hash seq = co_await add_hash(store, seq_bytes(seq_children), BlobFormat::HashSeq);
    const Hash garbage = co_await add_plain(store, 3);
    auto client = tap.client();
    LiveSet live;
    co_await clear_protected(client);
    co_await gc_mark(client, live, [](GcMarkEvent) {});
    EXPECT_TRUE(live.empty());
    co_await tag(store, "late"s, HashAndFormat::raw(late));
    co_await tag(store, "seq"s, HashAndFormat::hash_seq(seq));
    co_await gc_sweep(client, live, [](GcSweepEvent) {});
    const auto left = co_await blobs(store);
    EXPECT_EQ(left, sorted({late, child, seq}));
    EXPECT_FALSE(std::find(left.begin(), left.end(), garbage) != left.end());
  });
}

TEST_F(Gc, UnreferencedBlobsGoInRequestsOfAHundred) {
  with_tap([](api::Store& store, Tap& tap) -> asio::awaitable<void> {
    // Added side by side, so that the store commits them together.
    support::async::JoinSet<Hash> adds;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 250; ++i) {
      auto data = api::testing::bytes(16, static_cast<std::uint8_t>(i));
      data[0] = static_cast<std::uint8_t>(i >> 8);
      adds.spawn(ex, add_hash(store, std::move(data)));
    }
    while (auto added = co_await adds.join_next()) EXPECT_TRUE(*added);
    auto client = tap.client();
    LiveSet live;
    std::vector<GcSweepEvent> swept;
    auto r = co_await gc_run_once(client, live, GcConfig{});
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(tap.delete_sizes, (std::vector<std::size_t>{100, 100, 50}));
    const auto left = co_await blobs(store);
    EXPECT_TRUE(left.empty());
    // The count in the sweep's note is that of the hashes sent.
    for (int i = 0; i < 3; ++i) (void)co_await add_plain(store, static_cast<std::uint8_t>(i));
    co_await clear_protected(client);
    co_await gc_sweep(client, live, [&](GcSweepEvent ev) { swept.push_back(std::move(ev)); });
    EXPECT_EQ(notes(swept), (std::vector<std::string>{"deleted 3 blobs"}));
  });
}

TEST_F(Gc, AListingCutShortDeletesNothing) {
  with_tap([](api::Store& store, Tap& tap) -> asio::awaitable<void> {
    const Hash child = co_await add_plain(store, 1);
    const std::vector<Hash> children{child};
    const Hash seq = co_await add_hash(store, seq_bytes(children), BlobFormat::HashSeq);
    co_await tag(store, "seq"s, HashAndFormat::hash_seq(seq));
    TempTag held = co_await add(store, api::testing::bytes(64, 2));
    const Hash garbage = co_await add_plain(store, 3);
    const auto everything = sorted({child, seq, held.hash(), garbage});

    // Each listing arrives whole but for its end: the collector stops
    // before its sweep deletes anything, and its error says why.
    const std::vector<std::pair<Cut, std::string>> cases = {
        {Cut::TempTags, "temporary-tag listing ended before completion"},
        {Cut::Tags, "tag listing ended before completion"},
        {Cut::HashSeqExport, "export bao stream ended before all requested data was sent"},
        {Cut::Blobs, "blob listing ended before completion"},
    };
    auto client = tap.client();
    for (const auto& [cut, text] : cases) {
      tap.cut = cut;
      LiveSet live;
      auto r = co_await gc_run_once(client, live, GcConfig{});
      EXPECT_FALSE(r) << text;
      if (!r) {
        EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
      }
      EXPECT_TRUE(tap.delete_sizes.empty()) << text;
      const auto left = co_await blobs(store);
      EXPECT_EQ(left, everything) << text;
    }
    // Whole listings: the garbage goes, nothing else.
    tap.cut = Cut::None;
    LiveSet live;
    auto r = co_await gc_run_once(client, live, GcConfig{});
    EXPECT_TRUE(r) << r.error().to_string();
    const auto left = co_await blobs(store);
    EXPECT_EQ(left, sorted({child, seq, held.hash()}));
  });
}

TEST_F(Gc, ProtectCallbackAddsOrAborts) {
  with_tap([](api::Store& store, Tap& tap) -> asio::awaitable<void> {
    const Hash one = co_await add_plain(store, 1);
    (void)co_await add_plain(store, 2);
    std::optional<Hash> late;
    GcConfig config;
    config.add_protected =
        std::make_shared<const ProtectCb>([&](LiveSet& live) -> asio::awaitable<ProtectOutcome> {
          live.insert(one);
          // Written during the run, after the protection was cleared: the
          // store protects it again and the non-forced delete spares it.
          late = co_await add_plain(store, 3);
          co_return ProtectOutcome::Continue;
        });
    auto client = tap.client();
    LiveSet live;
    auto r = co_await gc_run_once(client, live, config);
    EXPECT_TRUE(r);
    CO_ASSERT_TRUE(late.has_value());
    const auto kept = sorted({one, *late});
    auto left = co_await blobs(store);
    EXPECT_EQ(left, kept);

    config.add_protected = std::make_shared<const ProtectCb>(
        [](LiveSet&) -> asio::awaitable<ProtectOutcome> { co_return ProtectOutcome::Abort; });
    live.clear();
    tap.delete_sizes.clear();
    r = co_await gc_run_once(client, live, config);
    EXPECT_TRUE(r);
    EXPECT_TRUE(tap.delete_sizes.empty());
    left = co_await blobs(store);
    EXPECT_EQ(left, kept);
  });
}

// The collector's own diagnostics, captured from standard error.
class GcTask : public Gc {
 protected:
  void SetUp() override {
    support::log::install("varrow_blobs::store::gc=debug");
    ::testing::internal::CaptureStderr();
  }
  std::string log() {
    auto text = ::testing::internal::GetCapturedStderr();
    support::log::uninstall();
    return text;
  }
};

TEST_F(GcTask, AFailedRunEndsTheCollectorForGood) {
  int listings = 0;
  std::vector<std::size_t> deletes;
  with_tap([&](api::Store& store, Tap& tap) -> asio::awaitable<void> {
    tap.fail_tags = true;
    (void)co_await add_plain(store, 1);
    co_await run_gc(tap.weak(), GcConfig{std::chrono::milliseconds(1), nullptr});
    listings = tap.tag_listings;
    deletes = tap.delete_sizes;
  });
  const auto text = log();
  EXPECT_EQ(listings, 1);
  EXPECT_TRUE(deletes.empty());
  EXPECT_NE(text.find("gc enabled with interval 1ms"), std::string::npos) << text;
  const auto mark = text.find("error during gc mark: Error::Io: tags unreadable");
  const auto run_end = text.find("error during gc run: Error::Io: tags unreadable");
  EXPECT_NE(mark, std::string::npos) << text;
  EXPECT_NE(run_end, std::string::npos) << text;
  EXPECT_LT(mark, run_end);
}

TEST_F(GcTask, StopsOnceTheStoreIsDropped) {
  with_tap([&](api::Store& store, Tap& tap) -> asio::awaitable<void> {
    (void)co_await add_plain(store, 1);
    auto ex = co_await asio::this_coro::executor;
    // Drop the tap's sender once a run has swept: the collector holds only
    // a weak one between runs.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(ex);
          for (int i = 0; i < 5000 && tap.delete_sizes.empty(); ++i) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
          }
          tap.drop_sender();
        },
        asio::detached);
    co_await run_gc(tap.weak(), GcConfig{std::chrono::milliseconds(2), nullptr});
  });
  const auto text = log();
  EXPECT_NE(text.find("gc: done"), std::string::npos) << text;
  EXPECT_NE(text.find("gc: store dropped, stopping"), std::string::npos) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

// The store's own collector, as its options ask.
TEST_F(Gc, TheStoreRunsTheCollectorItsOptionsAskFor) {
  auto open = [&](std::chrono::steady_clock::duration interval) {
    fs::options::Options opts;
    opts.path = fs::PathOptions{dir_ / "data", dir_ / "temp"};
    opts.gc = GcConfig{interval, nullptr};
    return fs::FsStore::load_with_opts(dir_ / "blobs.db", std::move(opts));
  };
  run([&]() -> asio::awaitable<void> {
    {
      auto fs = co_await open(std::chrono::milliseconds(5));
      CO_ASSERT_TRUE(fs.has_value());
      std::optional<api::Store> store(std::in_place, *fs);
      // The temp tag keeps the blob until its tag is set: a run may come in
      // between.
      TempTag held = co_await add(*store, api::testing::bytes(64, 1));
      const Hash kept = held.hash();
      co_await tag(*store, "kept"s, HashAndFormat::raw(kept));
      { auto drop = std::move(held); }
      (void)co_await add_plain(*store, 2);
      // Garbage goes within a few runs; the bound only stops a broken test.
      const std::vector<Hash> only_kept{kept};
      std::vector<Hash> left;
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000; ++i) {
        left = co_await blobs(*store);
        if (left == only_kept) break;
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(left, only_kept);
      store.reset();
      co_await varrow_blobs::store::fs::testing::drop_last_handle(std::move(*fs));
    }
    // A collector that waits an hour does not keep an ended store's thread.
    auto fs = co_await open(std::chrono::hours(1));
    CO_ASSERT_TRUE(fs.has_value());
    auto stopped = fs->stopped();
    { auto gone = std::move(*fs); }
    auto ended = co_await support::async::timeout(std::chrono::seconds(10), std::move(stopped));
    EXPECT_TRUE(ended) << ended.error().to_string();
  }());
}

}  // namespace
}  // namespace varrow_blobs::store::gc
