#include "varrow-blobs/store/gc.h"

#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/async/oneshot.h"
#include "support/async/testing/run.h"
#include "support/log.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/store/fs/meta/actor.h"
#include "varrow-blobs/store/fs/meta/handlers.h"
#include "varrow-blobs/util/temp_tag.h"

namespace varrow_blobs::store::gc {
namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace meta = fs::meta;
using support::async::testing::run;
using namespace std::string_literals;

Hash h(std::uint16_t n) {
  Hash::Bytes b{};
  b[0] = static_cast<std::uint8_t>(n >> 8);
  b[1] = static_cast<std::uint8_t>(n);
  b[31] = 0x6c;
  return Hash(b);
}

template <class T>
using Stream = Store::Stream<T>;

// The client operations over a real metadata actor and a temp-tag registry,
// as the store actor would serve them; hash sequences are read from inline
// data. Records the delete requests and can break the tag listing.
class DbStore final : public Store {
 public:
  DbStore(meta::Db db, util::temp_tag::TempTags& temp) : db_(std::move(db)), temp_(temp) {}

  asio::awaitable<support::Status> clear_protected() override {
    auto r = co_await call<support::Status>(
        [](auto tx) { return meta::ReadOnlyCommand(meta::ClearProtectedRequest{std::move(tx)}); });
    if (!r) co_return support::fail(std::move(r).error());
    co_return *r;
  }

  asio::awaitable<support::Result<Stream<HashAndFormat>>> list_temp_tags() override {
    auto values = temp_.list();
    auto ch = support::async::channel<support::Result<HashAndFormat>>(values.size() + 1);
    for (auto& v : values) (void)ch.first.try_send(v);
    co_return std::move(ch.second);
  }

  asio::awaitable<support::Result<Stream<meta::TagInfo>>> list_tags() override {
    ++tag_listings;
    auto ch = support::async::channel<support::Result<meta::TagInfo>>(1);
    if (fail_tags) {
      (void)ch.first.try_send(support::fail(meta::store_error(support::IoKind::Other, "tags unreadable")));
      co_return std::move(ch.second);
    }
    auto snap = co_await db_.snapshot();
    if (!snap) co_return support::fail(std::move(snap).error());
    // Named, not a temporary of the co_await expression: g++ 12 may destroy
    // such temporaries twice.
    auto listing = [s = std::move(*snap)](support::async::Sender<meta::ListTagsItem> tx) mutable {
      return meta::list_tags(std::move(s), meta::ListTagsRequest{}, std::move(tx));
    };
    co_return co_await forward<meta::ListTagsItem, meta::TagInfo>(std::move(listing));
  }

  asio::awaitable<support::Result<Stream<std::pair<std::uint64_t, Hash>>>> hashes_with_index(
      const Hash& hash) override {
    auto entry = co_await db_.get(hash);
    if (!entry) co_return support::fail(std::move(entry).error());
    auto ch = support::async::channel<support::Result<std::pair<std::uint64_t, Hash>>>(64);
    if (!*entry) {
      (void)ch.first.try_send(support::fail(meta::store_error(support::IoKind::NotFound, "blob not found")));
      co_return std::move(ch.second);
    }
    auto seq = HashSeq::try_from((*entry)->data.payload);
    if (!seq) {
      (void)ch.first.try_send(support::fail(std::move(seq).error()));
      co_return std::move(ch.second);
    }
    EXPECT_LE(seq->size(), 63u);  // one channel's worth, for this double
    for (std::size_t i = 0; i < seq->size(); ++i) (void)ch.first.try_send(std::pair{std::uint64_t{i}, *seq->get(i)});
    co_return std::move(ch.second);
  }

  asio::awaitable<support::Result<Stream<Hash>>> list_blobs() override {
    auto snap = co_await db_.snapshot();
    if (!snap) co_return support::fail(std::move(snap).error());
    auto listing = [s = std::move(*snap)](support::async::Sender<meta::ListBlobsItem> tx) mutable {
      return meta::list_blobs(std::move(s), std::move(tx));
    };
    co_return co_await forward<meta::ListBlobsItem, Hash>(std::move(listing));
  }

  asio::awaitable<support::Status> delete_blobs(std::vector<Hash> hashes) override {
    delete_requests.push_back(hashes.size());
    auto r = co_await call<support::Status>([&](auto tx) {
      return meta::ReadWriteCommand(meta::BlobDeleteRequest{std::move(hashes), false, std::move(tx)});
    });
    if (!r) co_return support::fail(std::move(r).error());
    co_return *r;
  }

  std::vector<std::size_t> delete_requests;
  int tag_listings = 0;
  bool fail_tags = false;

 private:
  template <class T, class Make>
  asio::awaitable<support::Result<T>> call(Make make) {
    auto ch = support::async::oneshot<T>();
    meta::Command cmd = make(std::move(ch.first));
    if (auto sent = co_await db_.send(std::move(cmd)); !sent) co_return support::fail(std::move(sent).error());
    co_return co_await ch.second.recv();
  }

  // Runs a metadata listing as a task of its own and turns its items into
  // a stream that closes at the listing's end.
  template <class Item, class T, class Listing>
  asio::awaitable<support::Result<Stream<T>>> forward(Listing listing) {
    auto ex = co_await asio::this_coro::executor;
    auto in = support::async::channel<Item>(32);
    auto out = support::async::channel<support::Result<T>>(32);
    asio::co_spawn(ex, listing(std::move(in.first)), asio::detached);
    asio::co_spawn(
        ex,
        [](support::async::Receiver<Item> rx, support::async::Sender<support::Result<T>> tx) -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await rx.recv();
            if (!item || std::holds_alternative<meta::ListDone>(*item)) co_return;
            if (auto* e = std::get_if<support::Error>(&*item)) {
              (void)co_await tx.send(support::fail(std::move(*e)));
              co_return;
            }
            if (!co_await tx.send(std::get<T>(std::move(*item)))) co_return;
          }
        }(std::move(in.second), std::move(out.first)),
        asio::detached);
    co_return std::move(out.second);
  }

  meta::Db db_;
  util::temp_tag::TempTags& temp_;
};

class Gc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / fmt::format("h14-gc-{}", std::random_device{}());
    fsys::create_directories(dir_ / "data");
    auto paths = std::make_shared<fs::PathOptions>(fs::PathOptions{dir_ / "data", dir_ / "temp"});
    auto [protect, del] = fs::delete_set::pair(paths);
    auto ch = support::async::channel<meta::Command>(meta::kCommandCapacity);
    auto actor = meta::Actor::create(dir_ / "blobs.db", std::move(ch.second), std::move(del), {}, false);
    ASSERT_TRUE(actor) << actor.error().to_string();
    db_.emplace(ch.first);
    store_ = std::make_shared<DbStore>(meta::Db(std::move(ch.first)), temp_);
    thread_ = meta::Actor::spawn(std::move(*actor));
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    if (thread_.joinable()) thread_.join();
    fsys::remove_all(dir_);
  }

  asio::awaitable<void> put(const Hash& hash) { return put(hash, std::string_view("x")); }
  asio::awaitable<void> put(const Hash& hash, std::string_view content) {
    auto data = support::SharedBytes::copy_of(meta::as_bytes(content));
    EXPECT_TRUE(co_await db_->set(
        hash, meta::EntryState::complete(meta::DataLocation::inline_data(data), meta::OutboardLocation::not_needed())));
  }
  asio::awaitable<void> put_seq(const Hash& hash, std::vector<Hash> children) {
    auto seq = HashSeq::from_iter(children);
    co_await put(hash, std::string_view(reinterpret_cast<const char*>(seq.bytes().data()), seq.bytes().size()));
  }
  asio::awaitable<void> tag(std::string name, HashAndFormat value) {
    auto ch = support::async::oneshot<support::Status>();
    meta::Command cmd = meta::ReadWriteCommand(meta::SetTagRequest{Tag(name), value, std::move(ch.first)});
    EXPECT_TRUE(co_await db_->send(std::move(cmd)));
    auto r = co_await ch.second.recv();
    EXPECT_TRUE(r && *r);
  }
  // What the store still holds, sorted.
  asio::awaitable<std::vector<Hash>> blobs() {
    std::vector<Hash> out;
    auto stream = co_await store_->list_blobs();
    EXPECT_TRUE(stream);
    if (!stream) co_return out;
    while (auto item = co_await stream->recv()) {
      EXPECT_TRUE(*item);
      if (*item) out.push_back(**item);
    }
    std::sort(out.begin(), out.end());
    co_return out;
  }

  fsys::path dir_;
  util::temp_tag::TempTags temp_;
  std::optional<meta::Db> db_;
  std::shared_ptr<DbStore> store_;
  std::thread thread_;
};

std::vector<std::string> notes(const std::vector<GcMarkEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* n = std::get_if<Note>(&e)) out.push_back(n->text);
  return out;
}

TEST_F(Gc, WithoutRootsEveryBlobGoesInRequestsOfAHundred) {
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < 250; ++i) co_await put(h(i));
    // Freshly written blobs are protected until the collector clears that.
    EXPECT_TRUE(co_await store_->clear_protected());
    LiveSet live;
    std::vector<GcMarkEvent> marked, swept;
    co_await gc_mark(*store_, live, [&](GcMarkEvent e) { marked.push_back(std::move(e)); });
    EXPECT_EQ(notes(marked), (std::vector<std::string>{"traversing temp roots", "traversing tags",
                                                       "gc mark done. found 0 live blobs"}));
    co_await gc_sweep(*store_, live, [&](GcSweepEvent e) { swept.push_back(std::move(e)); });
    EXPECT_EQ(notes(swept), (std::vector<std::string>{"deleted 250 blobs"}));
    EXPECT_EQ(store_->delete_requests, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_TRUE((co_await blobs()).empty());
  }());
}

TEST_F(Gc, MarksTagsTempTagsAndOneLevelOfHashSequences) {
  run([&]() -> asio::awaitable<void> {
    // Tagged: raw 1; sequence 10 = [11, sequence 12 = [13]].
    // Temp tags: raw 2; sequence 20 = [21]. Sequence 30 is unreadable,
    // sequence 40 is missing; 31 (named nowhere) and 99 are garbage.
    const std::vector<std::uint16_t> plain{1, 2, 11, 13, 21, 31, 99};
    for (auto n : plain) co_await put(h(n));
    // (Braced lists of hashes stay out of co_await expressions: g++ 12
    // cannot put their arrays in the coroutine frame.)
    const std::vector<Hash> s12{h(13)}, s10{h(11), h(12)}, s20{h(21)};
    co_await put_seq(h(12), s12);
    co_await put_seq(h(10), s10);
    co_await put_seq(h(20), s20);
    co_await put(h(30), std::string_view("not a multiple of 32 bytes"));
    co_await tag("a"s, HashAndFormat::raw(h(1)));
    co_await tag("seq"s, HashAndFormat::hash_seq(h(10)));
    co_await tag("broken"s, HashAndFormat::hash_seq(h(30)));
    co_await tag("gone"s, HashAndFormat::hash_seq(h(40)));
    auto t1 = temp_.create(util::temp_tag::Scope::global(), HashAndFormat::raw(h(2)));
    auto [scope, _] = temp_.create_scope();
    auto t2 = temp_.create(scope, HashAndFormat::hash_seq(h(20)));

    EXPECT_TRUE(co_await store_->clear_protected());
    LiveSet live;
    std::vector<GcMarkEvent> marked;
    co_await gc_mark(*store_, live, [&](GcMarkEvent e) { marked.push_back(std::move(e)); });
    EXPECT_EQ(live, (LiveSet{h(1), h(2), h(10), h(11), h(12), h(20), h(21), h(30), h(40)}));
    int warnings = 0;
    for (const auto& e : marked) {
      if (auto* w = std::get_if<Warning>(&e)) {
        ++warnings;
        EXPECT_TRUE(w->text.starts_with("error while traversing hashseq: ")) << w->text;
        EXPECT_FALSE(w->error);
      }
      EXPECT_FALSE(std::holds_alternative<Failure>(e));
    }
    EXPECT_EQ(warnings, 2);
    const auto n = notes(marked);
    EXPECT_NE(std::find(n.begin(), n.end(), "adding temp root " + HashAndFormat::raw(h(2)).debug()), n.end());
    EXPECT_NE(std::find(n.begin(), n.end(), "adding root Tag(\"a\") " + HashAndFormat::raw(h(1)).debug()), n.end());
    EXPECT_EQ(n.back(), "gc mark done. found 9 live blobs");

    live.clear();
    auto r = co_await gc_run_once(*store_, live, GcConfig{});
    EXPECT_TRUE(r) << r.error().to_string();
    const std::vector<Hash> kept{h(1), h(2), h(10), h(11), h(12), h(20), h(21), h(30)};
    EXPECT_EQ(co_await blobs(), kept);
  }());
}

TEST_F(Gc, ProtectCallbackAddsOrAborts) {
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t n = 1; n <= 3; ++n) co_await put(h(n));
    GcConfig config;
    config.add_protected = std::make_shared<const ProtectCb>([&](LiveSet& live) -> asio::awaitable<ProtectOutcome> {
      live.insert(h(1));
      // Written during the run, after the protection was cleared: the
      // store protects it again and the non-forced delete spares it.
      co_await put(h(4));
      co_return ProtectOutcome::Continue;
    });
    LiveSet live;
    EXPECT_TRUE(co_await gc_run_once(*store_, live, config));
    const std::vector<Hash> kept{h(1), h(4)};
    EXPECT_EQ(co_await blobs(), kept);

    config.add_protected = std::make_shared<const ProtectCb>(
        [](LiveSet&) -> asio::awaitable<ProtectOutcome> { co_return ProtectOutcome::Abort; });
    live.clear();
    store_->delete_requests.clear();
    EXPECT_TRUE(co_await gc_run_once(*store_, live, config));
    EXPECT_TRUE(store_->delete_requests.empty());
    EXPECT_EQ(co_await blobs(), kept);
  }());
}

// The collector's own diagnostics, captured from standard error.
class GcTask : public Gc {
 protected:
  void SetUp() override {
    Gc::SetUp();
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
  store_->fail_tags = true;
  run([&]() -> asio::awaitable<void> {
    co_await put(h(1));
    co_await run_gc(store_, GcConfig{std::chrono::milliseconds(1), nullptr});
  }());
  const auto text = log();
  EXPECT_EQ(store_->tag_listings, 1);
  EXPECT_TRUE(store_->delete_requests.empty());
  EXPECT_NE(text.find("gc enabled with interval 1ms"), std::string::npos) << text;
  const auto mark = text.find("error during gc mark: Error::Io: tags unreadable");
  const auto run_end = text.find("error during gc run: Error::Io: tags unreadable");
  EXPECT_NE(mark, std::string::npos) << text;
  EXPECT_NE(run_end, std::string::npos) << text;
  EXPECT_LT(mark, run_end);
}

TEST_F(GcTask, StopsOnceTheStoreIsDropped) {
  run([&]() -> asio::awaitable<void> {
    co_await put(h(1));
    std::weak_ptr<Store> weak = store_;
    auto ex = co_await asio::this_coro::executor;
    // Drop the store once a run has swept it.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(ex);
          while (store_->delete_requests.empty()) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
          }
          store_.reset();
        },
        asio::detached);
    co_await run_gc(weak, GcConfig{std::chrono::milliseconds(2), nullptr});
  }());
  const auto text = log();
  EXPECT_FALSE(store_);
  EXPECT_NE(text.find("gc: done"), std::string::npos) << text;
  EXPECT_NE(text.find("gc: store dropped, stopping"), std::string::npos) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

}  // namespace
}  // namespace varrow_blobs::store::gc
