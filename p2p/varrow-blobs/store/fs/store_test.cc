// The whole engine through its request set: a store in a temporary folder
// on a real metadata database, on its own runtime thread.
#include "varrow-blobs/store/fs/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/async/task_handle.h"
#include "support/async/testing/run.h"
#include "support/io_error.h"
#include "support/log.h"
#include "support/testing/small_disk.h"
#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::store::fs {
namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace proto = api::proto;
namespace ap = api::proto::add_progress;
using support::async::testing::run;
using testing::Blob;
using testing::make_blob;

// QIV_LOG shows the store's diagnostics while these tests run.
const bool kLogs = support::log::install_from_env();

// Receives until the channel reports its end, which comes once the sending side is gone, and
// returns the items in the order they arrived. A request whose reply channel stays open would keep
// this waiting, which is why `observe` hands out its receiver instead of collecting from it.
template <class T>
asio::awaitable<std::vector<T>> collect(proto::Rx<T> rx) {
  std::vector<T> out;
  while (auto r = co_await rx.recv()) out.push_back(std::move(*r));
  co_return out;
}

// What a client of the request set does, one helper per request kind used.
struct Client {
  // The handle that the helpers send through. `close` moves it out, so a test must not use the
  // client again until it has opened a new one.
  FsStore store;

  // Sends the request first and reads the progress afterwards, so up to 32 items can queue before
  // this side starts to take them. The last item tells the outcome: `done_with_tag` and
  // `add_error` both look there.
  asio::awaitable<std::vector<proto::AddProgressItem>> add_bytes(
      std::span<const std::uint8_t> bytes) {
    auto [tx, rx] = support::async::channel<proto::AddProgressItem>(32);
    proto::Command cmd =
        proto::ImportBytesRequest{support::SharedBytes::copy_of(bytes), BlobFormat::Raw,
                                  proto::Scope::global(), std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return co_await collect(std::move(rx));
  }
  asio::awaitable<std::vector<proto::BaoItem>> export_bao(const Hash& h, bao::ChunkRanges ranges) {
    auto [tx, rx] = support::async::channel<proto::BaoItem>(32);
    proto::Command cmd = proto::ExportBaoRequest{h, std::move(ranges), std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return co_await collect(std::move(rx));
  }
  asio::awaitable<std::vector<proto::ExportRangesItem>> export_ranges(const Hash& h,
                                                                      support::RangeSet ranges) {
    auto [tx, rx] = support::async::channel<proto::ExportRangesItem>(32);
    proto::Command cmd = proto::ExportRangesRequest{h, std::move(ranges), std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return co_await collect(std::move(rx));
  }
  // Feeds one batch through a channel of its own and returns the store's verdict on it. Three
  // steps must keep their order: send the request, send the items, then drop the item sender so
  // that the store sees the end of the batch. Waiting for the verdict with the sender still open
  // could wait for ever.
  asio::awaitable<support::Status> import_bao(const Hash& h, std::uint64_t size,
                                              std::vector<bao_file::BaoContentItem> items) {
    auto [itx, irx] = support::async::channel<bao_file::BaoContentItem>(8);
    auto [rtx, rrx] = support::async::oneshot<support::Status>();
    proto::Command cmd = proto::ImportBaoRequest{h, size, std::move(irx), std::move(rtx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    for (auto& item : items) {
      // A failed send means that the store has stopped reading the batch, for instance because it
      // refused an earlier item. That is no failure of the helper: the reason arrives through the
      // result channel, so the loop just ends and the status is read below.
      if (!co_await itx.send(std::move(item))) break;
    }
    { auto end = std::move(itx); }
    auto r = co_await rrx.recv();
    // A reply channel dropped without an answer becomes an error of its own, so a test that
    // compares messages can tell it from a refusal such as "invalid size".
    if (!r) co_return support::fail("no answer");
    co_return std::move(*r);
  }
  // Returns the receiver still open, since an observation goes on until its receiver is dropped.
  // The caller has to drop it before `close`, or the store's thread would never end and `close`
  // would not return.
  asio::awaitable<proto::Rx<proto::Bitfield>> observe(const Hash& h) {
    auto [tx, rx] = support::async::channel<proto::Bitfield>(4);
    proto::Command cmd = proto::ObserveRequest{h, std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return std::move(rx);
  }
  // A reply that never comes is turned into a default-constructed status and not into a test
  // failure of its own, so callers judge by the kind they compare.
  asio::awaitable<store::fs::meta::BlobStatus> status(const Hash& h) {
    auto [tx, rx] = support::async::oneshot<store::fs::meta::BlobStatus>();
    proto::Command cmd = proto::BlobStatusRequest{h, std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    auto r = co_await rx.recv();
    co_return r ? *r : store::fs::meta::BlobStatus{};
  }
  // True means that the store answered, false that it dropped the reply channel. Tests use it to
  // let work that goes on after an answer, such as the end of a batch, settle before they look at
  // its effects.
  asio::awaitable<bool> wait_idle() {
    auto [tx, rx] = support::async::oneshot<std::monostate>();
    proto::Command cmd = proto::WaitIdleRequest{std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return (co_await rx.recv()).has_value();
  }
  asio::awaitable<std::vector<proto::ExportProgressItem>> export_path(const Hash& h,
                                                                      fsys::path target) {
    auto [tx, rx] = support::async::channel<proto::ExportProgressItem>(32);
    proto::Command cmd =
        proto::ExportPathRequest{h, proto::ExportMode::Copy, std::move(target), std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return co_await collect(std::move(rx));
  }
  // Sends every piece before it reads any progress. The progress channel therefore needs room for
  // what the store reports meanwhile: were it full, the store could stop taking updates, the
  // update channel of 4 would fill as well, and both sides would wait for each other. Keep the
  // number of pieces small against the 64 places.
  asio::awaitable<std::vector<proto::AddProgressItem>> add_stream(
      std::vector<std::vector<std::uint8_t>> pieces, bool end_marker) {
    auto [tx, rx] = support::async::channel<proto::AddProgressItem>(64);
    auto [utx, urx] = support::async::channel<proto::ImportByteStreamUpdate>(4);
    proto::Command cmd = proto::ImportByteStreamRequest{BlobFormat::Raw, proto::Scope::global(),
                                                        std::move(tx), std::move(urx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    for (auto& p : pieces) {
      proto::ImportByteStreamUpdate u =
          proto::byte_stream::Bytes{support::SharedBytes(std::move(p))};
      EXPECT_TRUE(co_await utx.send(std::move(u)));
    }
    // Dropping the update sender without this marker is how a test plays a client that goes away
    // in the middle of its data. The store then answers with an unexpected-end error instead of
    // storing what it has.
    if (end_marker) {
      proto::ImportByteStreamUpdate end = proto::byte_stream::Done{};
      EXPECT_TRUE(co_await utx.send(std::move(end)));
    }
    { auto gone = std::move(utx); }
    co_return co_await collect(std::move(rx));
  }
  asio::awaitable<std::vector<proto::AddProgressItem>> add_path(fsys::path path,
                                                                proto::ImportMode mode) {
    auto [tx, rx] = support::async::channel<proto::AddProgressItem>(64);
    proto::Command cmd = proto::ImportPathRequest{std::move(path), mode, BlobFormat::Raw,
                                                  proto::Scope::global(), std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return co_await collect(std::move(rx));
  }
  // Returns the listed values without the end marker. Two listings can be compared directly as
  // long as they hold at most one value; with more, a test would have to allow for their order.
  asio::awaitable<std::vector<HashAndFormat>> temp_tags() {
    auto [tx, rx] = support::async::channel<proto::ListTempTagsItem>(16);
    proto::Command cmd = proto::ListTempTagsRequest{std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    auto items = co_await collect(std::move(rx));
    std::vector<HashAndFormat> out;
    // The listing must end with its marker, otherwise it was cut short and an empty result would
    // prove nothing. The emptiness test comes first because `back` on an empty vector is
    // undefined.
    EXPECT_TRUE(!items.empty() && std::holds_alternative<store::fs::meta::ListDone>(items.back()));
    for (auto& item : items) {
      if (auto* v = std::get_if<HashAndFormat>(&item)) out.push_back(*v);
    }
    co_return out;
  }
  // The caller owns the returned tag, and the value stays listed while that tag lives, so a test
  // decides when it ends by resetting the optional. An empty result means that the store gave no
  // answer.
  asio::awaitable<std::optional<varrow_blobs::util::temp_tag::TempTag>> temp_tag(
      proto::Scope scope, HashAndFormat value) {
    auto [tx, rx] = support::async::oneshot<varrow_blobs::util::temp_tag::TempTag>();
    proto::Command cmd = proto::CreateTempTagRequest{scope, value, std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    auto r = co_await rx.recv();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  // Records a clean close of the database; answered once it is closed.
  asio::awaitable<bool> shutdown_db() {
    auto [tx, rx] = support::async::oneshot<std::monostate>();
    proto::Command cmd = proto::ShutdownRequest{std::move(tx)};
    EXPECT_TRUE(co_await store.send(std::move(cmd)));
    co_return (co_await rx.recv()).has_value();
  }
};

asio::awaitable<Client> open(const fsys::path& root) {
  auto s = co_await FsStore::load(root);
  if (!s) ADD_FAILURE() << s.error().to_string();
  co_return Client{std::move(*s)};
}

// Records a clean close, drops the client's handle and waits for the
// store's thread to end.
asio::awaitable<void> close(std::optional<Client>& c) {
  // The clean close must be requested while a handle still exists, since the request travels
  // through it. Any observation has to be over by now, because the wait at the end lasts until the
  // store's tasks have finished.
  EXPECT_TRUE(co_await c->shutdown_db());
  // The store actor itself keeps serving what needs no database.
  EXPECT_TRUE(co_await c->wait_idle());
  // The handle is moved out before the client is destroyed, which makes `last` the one remaining
  // copy and leaves the optional empty. A test can then change the files on disk without the store
  // running, and `emplace` a reopened store into the same variable.
  FsStore last = std::move(c->store);
  c.reset();
  co_await testing::drop_last_handle(std::move(last));
}

// Flattens the items into the byte stream that the encoder writes, so that both can be compared
// whole: the size, then hash pairs and leaf data in the order of the items. Done and Error items
// add no bytes, so a stream broken off by an error comes out shorter than the expected one.
std::vector<std::uint8_t> wire(const std::vector<proto::BaoItem>& items) {
  std::vector<std::uint8_t> out;
  for (const auto& item : items) {
    if (auto* s = std::get_if<proto::bao_item::Size>(&item)) {
      // The size is written as eight bytes, lowest first: 1000 is 0x3e8 and becomes e8 03 followed
      // by six zero bytes.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(s->size >> (8 * i)));
    } else if (auto* p = std::get_if<proto::BaoParent>(&item)) {
      out.insert(out.end(), p->pair.begin(), p->pair.end());
    } else if (auto* l = std::get_if<proto::BaoLeaf>(&item)) {
      out.insert(out.end(), l->data.begin(), l->data.end());
    }
  }
  return out;
}

// Looks at the last item alone, because an error ends the stream. An empty list also gives no
// error, so a test for success has to check for the closing Done item or for the data as well.
std::optional<support::Error> error_of(const std::vector<proto::BaoItem>& items) {
  if (items.empty()) return std::nullopt;
  if (auto* e = std::get_if<proto::bao_item::Error>(&items.back())) return e->error;
  return std::nullopt;
}

// The bytes of a byte-range export, or its error's text.
struct Ranges {
  // Stays empty when no size item came, which keeps a missing size apart from a size of 0.
  std::optional<std::uint64_t> size;
  std::vector<std::uint8_t> data;
  // Offset and length of each data item in order of arrival, for tests of how a range is cut.
  // `data` alone can't show this.
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
  std::optional<support::Error> error;
};
// Joins the data of all pieces without the gaps between ranges: a position in `data` equals a
// position in the blob just when the export began at 0 and had no gap. Data that came before an
// error is kept beside it, so a test has to check `error` separately.
Ranges read_ranges(const std::vector<proto::ExportRangesItem>& items) {
  Ranges r;
  for (const auto& item : items) {
    if (auto* s = std::get_if<proto::export_ranges::Size>(&item)) r.size = s->size;
    if (auto* d = std::get_if<proto::export_ranges::Data>(&item)) {
      r.data.insert(r.data.end(), d->data.begin(), d->data.end());
      r.pieces.emplace_back(d->offset, d->data.size());
    }
    if (auto* e = std::get_if<proto::export_ranges::Error>(&item)) r.error = e->error;
  }
  return r;
}

// The hash is compared too, so an import that finished with the tag of other content counts as
// failed. An empty list, or one that ends in anything but Done, gives false.
bool done_with_tag(const std::vector<proto::AddProgressItem>& items, const Hash& h) {
  if (items.empty()) return false;
  auto* d = std::get_if<ap::Done>(&items.back());
  return d && d->tag.hash() == h;
}

// Threads of this process whose name starts like a store thread's.
int store_threads() {
  int n = 0;
  for (const auto& t : fsys::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind("varrow-blob-sto", 0) == 0;
  }
  return n;
}

// "size 20000", "copy 10000", "copy done", "outboard 0", "done", "error"
std::vector<std::string> names(const std::vector<proto::AddProgressItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (auto* c = std::get_if<ap::CopyProgress>(&i))
      out.push_back(fmt::format("copy {}", c->offset));
    if (auto* z = std::get_if<ap::Size>(&i)) out.push_back(fmt::format("size {}", z->size));
    if (std::holds_alternative<ap::CopyDone>(i)) out.push_back("copy done");
    if (auto* o = std::get_if<ap::OutboardProgress>(&i))
      out.push_back(fmt::format("outboard {}", o->offset));
    if (std::holds_alternative<ap::Done>(i)) out.push_back("done");
    if (std::holds_alternative<ap::Error>(i)) out.push_back("error");
  }
  return out;
}
// Like `error_of`, but for imports: the error is looked for in the last item, and an empty list
// counts as no error.
std::optional<support::Error> add_error(const std::vector<proto::AddProgressItem>& items) {
  if (items.empty()) return std::nullopt;
  if (auto* e = std::get_if<ap::Error>(&items.back())) return e->error;
  return std::nullopt;
}

// Each test gets a fresh temporary folder. The store lives in its subfolder "files", so sources,
// links and export targets that a test puts beside it never mix with the store's own folders. The
// subfolder does not exist at first, and opening the store creates it.
class Store : public ::testing::Test {
 protected:
  testing::TempStore dir_;
  fsys::path root() const { return dir_.root() / "files"; }
};

TEST_F(Store, ImportsSmallBytesInlineAndLargeOnesAsOwnedFilesAndExportsThemBack) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    const Blob small = make_blob(1000, 1);
    const Blob large = make_blob(200000, 2);
    auto s_items = co_await c->add_bytes(small.data);
    auto l_items = co_await c->add_bytes(large.data);
    CO_ASSERT_TRUE(done_with_tag(s_items, small.hash()));
    CO_ASSERT_TRUE(done_with_tag(l_items, large.hash()));
    // Inline data leaves no file; the large one has its data file (its
    // outboard of 768 bytes is inline).
    EXPECT_FALSE(fsys::exists(root() / "data" / (small.hash().to_hex() + ".data")));
    // The size is compared exactly, so padding or a cut-off tail would show. The outboard needs
    // one hash pair of 64 bytes for each parent: 200000 bytes make 13 groups of 16384, hence 12
    // parents and 768 bytes.
    EXPECT_EQ(fsys::file_size(root() / "data" / (large.hash().to_hex() + ".data")),
              large.data.size());
    EXPECT_EQ((co_await c->status(large.hash())).kind, meta::BlobStatus::Kind::Complete);

    for (const Blob* b : {&small, &large}) {
      SCOPED_TRACE(b->data.size());
      auto all = read_ranges(co_await c->export_ranges(b->hash(), support::RangeSet::all()));
      EXPECT_FALSE(all.error);
      EXPECT_EQ(all.size, b->data.size());
      EXPECT_TRUE(all.data == b->data);
      // The verified stream is the one the encoder makes from the same data.
      for (auto ranges : {bao::ChunkRanges::all(), bao::ChunkRanges::range(20, 40),
                          bao::ChunkRanges::range(0, 1)}) {
        // Chunks have 1024 bytes. For the large blob, 20 to 40 starts inside group 1 and ends
        // inside group 2, so neither end falls on a group's edge. For the small blob, which is one
        // chunk, the same range lies wholly past the end, and the store still has to agree with
        // the encoder.
        auto items = co_await c->export_bao(b->hash(), ranges);
        EXPECT_FALSE(error_of(items));
        EXPECT_TRUE(std::holds_alternative<proto::bao_item::Done>(items.back()));
        auto expected = bao::encode_ranges(b->data, b->ob.outboard, ranges);
        CO_ASSERT_TRUE(expected.has_value());
        EXPECT_TRUE(wire(items) == *expected);
      }
    }
    // Byte ranges are cut into 1024-byte pieces from each range's start,
    // clipped at the size.
    auto some = read_ranges(co_await c->export_ranges(
        small.hash(), support::RangeSet::range(100, 2148) | support::RangeSet::range(5000, 6000)));
    // The first piece runs from 100 to the blob's end at 1000 and so has 900 bytes instead of
    // 1024. What was asked for beyond the end shows as one empty piece at 1000 and not as an
    // error.
    EXPECT_EQ(some.pieces,
              (std::vector<std::pair<std::uint64_t, std::size_t>>{{100, 900}, {1000, 0}}));
    co_await close(c);
  }());
}

// Groups of 16384 bytes are 16 chunks, so chunk ranges here are multiples of 16: 0 to 16 is group
// 0 and 32 to 48 is group 2. The blob is imported in two batches under one observer, which has to
// see the first as partial and the second as completion.
TEST_F(Store, BaoImportOfPartialRangesIsObservedUntilComplete) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    const Blob b = make_blob(100000, 3);  // 7 chunk groups
    // The observation starts before the store knows anything of this hash. Its first item
    // describes the state at that time, with no chunks and size 0, and later items report changes.
    auto bits = co_await c->observe(b.hash());
    auto first = co_await bits.recv();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 0u);
    EXPECT_TRUE(first->ranges().is_empty());

    // Groups 0 and 2, as a verified stream for those chunks decodes them.
    const auto part = bao::ChunkRanges::range(0, 16) | bao::ChunkRanges::range(32, 48);
    auto stream = bao::encode_ranges(b.data, b.ob.outboard, part);
    CO_ASSERT_TRUE(stream.has_value());
    // Decoding the stream against the root shows that these ranges verify on their own. The import
    // below takes the items from the fixture, not from this result.
    auto decoded = bao::decode_response(*stream, b.ob.root, part);
    CO_ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(co_await c->import_bao(b.hash(), b.data.size(), b.items(part)));
    // The observer sees the present chunks (not yet the size: the last
    // chunk is missing).
    std::optional<proto::Bitfield> seen;
    // The import may be reported in several steps, so states in between are read and passed over
    // until the chunks match exactly. A closed channel fails the assertion inside instead of
    // looping on.
    while (!seen || seen->ranges() != part) {
      auto next = co_await bits.recv();
      CO_ASSERT_TRUE(next.has_value());
      seen = *next;
    }
    EXPECT_FALSE(seen->is_complete());
    EXPECT_EQ((co_await c->status(b.hash())).kind, meta::BlobStatus::Kind::Partial);

    // Present parts export; a missing one is refused.
    auto g2 =
        read_ranges(co_await c->export_ranges(b.hash(), support::RangeSet::range(32768, 49152)));
    EXPECT_FALSE(g2.error);
    EXPECT_TRUE(std::equal(g2.data.begin(), g2.data.end(), b.data.begin() + 32768));
    auto missing =
        read_ranges(co_await c->export_ranges(b.hash(), support::RangeSet::range(16000, 17000)));
    // Bytes 16000 to 17000 cross the end of group 0 at 16384: the first 384 bytes are present, the
    // rest belongs to the missing group 1. A partly present range is refused with an error.
    CO_ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(support::io_kind(*missing.error), support::IoKind::NotFound);
    EXPECT_EQ(missing.error->message().rfind("missing range: ", 0), 0u) << missing.error->message();
    auto bao_missing = co_await c->export_bao(b.hash(), bao::ChunkRanges::range(48, 64));
    EXPECT_TRUE(error_of(bao_missing).has_value());

    // The rest completes the blob: the observer sees it whole.
    EXPECT_TRUE(
        co_await c->import_bao(b.hash(), b.data.size(), b.items(bao::ChunkRanges::all() - part)));
    while (!seen->is_complete()) {
      auto next = co_await bits.recv();
      CO_ASSERT_TRUE(next.has_value());
      seen = *next;
    }
    EXPECT_EQ(seen->size(), b.data.size());
    EXPECT_EQ((co_await c->status(b.hash())).kind, meta::BlobStatus::Kind::Complete);
    auto all = co_await c->export_bao(b.hash(), bao::ChunkRanges::all());
    auto expected = bao::encode_ranges(b.data, b.ob.outboard, bao::ChunkRanges::all());
    EXPECT_TRUE(wire(all) == *expected);
    { auto hang_up = std::move(bits); }
    // The observer was dropped just before this, because a running observation counts as work the
    // store waits for.
    EXPECT_TRUE(co_await c->wait_idle());
    co_await close(c);
  }());
}

TEST_F(Store, CorruptStreamsNeverReachOrDamageTheStoredData) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    const Blob b = make_blob(50000, 4);
    const auto first = bao::ChunkRanges::range(0, 16);
    EXPECT_TRUE(co_await c->import_bao(b.hash(), b.data.size(), b.items(first)));

    // A flipped byte fails the verifying decoder, so nothing of it is fed
    // to the store.
    auto stream = bao::encode_ranges(b.data, b.ob.outboard, bao::ChunkRanges::all());
    // The result must be checked before the next line writes into it. The last leaf has 50000 - 3
    // * 16384 = 848 bytes, so the byte ten from the end is blob data, not a hash or the size.
    CO_ASSERT_TRUE(stream.has_value());
    (*stream)[stream->size() - 10] ^= 1;
    EXPECT_FALSE(bao::decode_response(*stream, b.ob.root, bao::ChunkRanges::all()).has_value());

    // A last leaf that does not end at the declared size is refused, and
    // the earlier batch stays.
    auto items = b.items(bao::ChunkRanges::range(48, 49));
    auto& last = std::get<bao_file::BaoLeaf>(items.back());
    last.data = last.data.slice(0, last.data.size() - 1);
    auto refused = co_await c->import_bao(b.hash(), b.data.size(), std::move(items));
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid size");
    // So is a leaf past the declared end.
    std::vector<bao_file::BaoContentItem> beyond{bao_file::BaoLeaf{
        std::uint64_t{1} << 40, support::SharedBytes::copy_of(std::span(b.data).first(1024))}};
    // The leaf's offset of 2 to the power of 40 is far past the declared 50000 bytes. The store
    // must refuse it by its position, before any such offset reaches a file.
    auto far = co_await c->import_bao(b.hash(), b.data.size(), std::move(beyond));
    CO_ASSERT_TRUE(!far.has_value());
    EXPECT_EQ(far.error().message(), "invalid size");
    auto kept =
        read_ranges(co_await c->export_ranges(b.hash(), support::RangeSet::range(0, 16384)));
    EXPECT_FALSE(kept.error);
    EXPECT_TRUE(std::equal(kept.data.begin(), kept.data.end(), b.data.begin()));

    // Complete, the blob ignores any further batch, damaged or not.
    EXPECT_TRUE(
        co_await c->import_bao(b.hash(), b.data.size(), b.items(bao::ChunkRanges::all() - first)));
    auto bad = b.items(bao::ChunkRanges::all());
    auto it = std::find_if(bad.begin(), bad.end(), [](const auto& i) {
      return std::holds_alternative<bao_file::BaoLeaf>(i);
    });
    CO_ASSERT_TRUE(it != bad.end());
    auto& leaf = std::get<bao_file::BaoLeaf>(*it);
    // The byte is flipped in a copy of its own, and the leaf then gets that copy. This leaves
    // `b.data` untouched, which the comparisons below depend on.
    std::vector<std::uint8_t> flipped(leaf.data.begin(), leaf.data.end());
    flipped[5] ^= 0xff;
    leaf.data = support::SharedBytes(std::move(flipped));
    // The import reports success although a leaf is damaged, because a complete blob takes nothing
    // from the batch. The exports that follow prove that the flipped byte was not written.
    EXPECT_TRUE(co_await c->import_bao(b.hash(), b.data.size(), std::move(bad)));
    auto whole = read_ranges(co_await c->export_ranges(b.hash(), support::RangeSet::all()));
    EXPECT_TRUE(whole.data == b.data);
    auto verified = co_await c->export_bao(b.hash(), bao::ChunkRanges::all());
    EXPECT_FALSE(error_of(verified));
    co_await close(c);
  }());
}

TEST_F(Store, DamagedStoredDataIsNotServedAsVerified) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    const Blob b = make_blob(40000, 5);
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(b.data), b.hash()));
    co_await close(c);
    // Damage the owned data file behind the store's back.
    {
      // Opening for both reading and writing keeps the file's contents; opening for writing alone
      // would empty it, and the test would then meet a short file instead of a changed byte.
      std::fstream f(root() / "data" / (b.hash().to_hex() + ".data"),
                     std::ios::in | std::ios::out | std::ios::binary);
      // Byte 20000 lies in group 1, which covers 16384 to 32768, so group 0 stays intact and can
      // still be sent. XOR with a nonzero value changes the byte whatever it was.
      f.seekp(20000);
      f.put(static_cast<char>(b.data[20000] ^ 0x55));
    }
    c.emplace(co_await open(root()));
    auto items = co_await c->export_bao(b.hash(), bao::ChunkRanges::all());
    auto err = error_of(items);
    CO_ASSERT_TRUE(err.has_value());
    // The kind of error matters: the hash of the leaf itself fails, which shows that the store
    // checks the data it reads against the outboard while exporting.
    EXPECT_TRUE(err->is(bao::DecodeError::LeafHashMismatch)) << err->to_string();
    // The intact first group went out before the error.
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const proto::BaoItem& i) {
      auto* l = std::get_if<proto::BaoLeaf>(&i);
      return l && l->offset == 0;
    }));
    co_await close(c);
  }());
}

TEST_F(Store, ConcurrentCommandsOnOneBlobAreServedByItsOneEntity) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    const Blob b = make_blob(16384 * 8, 6);
    auto ex = co_await asio::this_coro::executor;
    // Eight imports of one group each, all at once, with observers and
    // exports in between: every batch lands, none is lost to another.
    std::vector<support::async::TaskHandle<support::Status>> imports;
    // Group g is chunks 16 * g to 16 * g + 16, so the eight batches don't overlap and together
    // cover the blob: group 7 ends at chunk 128, which is byte 131072. The tasks are started
    // before any is joined, so they can interleave.
    for (std::uint64_t g = 0; g < 8; ++g) {
      imports.push_back(support::async::spawn_task(
          ex, c->import_bao(b.hash(), b.data.size(),
                            b.items(bao::ChunkRanges::range(g * 16, g * 16 + 16)))));
    }
    for (auto& t : imports) EXPECT_TRUE(co_await t.join());
    // The observation starts after every import was joined, so its first item must already show
    // the whole blob. No loop over later states is needed, and one here would hide a lost batch
    // behind a wait.
    auto bits = co_await c->observe(b.hash());
    auto now = co_await bits.recv();
    CO_ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(now->is_complete());
    { auto hang_up = std::move(bits); }
    auto whole = read_ranges(co_await c->export_ranges(b.hash(), support::RangeSet::all()));
    EXPECT_TRUE(whole.data == b.data);
    // Once idle, every entity actor has gone back to the pool.
    EXPECT_TRUE(co_await c->wait_idle());
    co_await close(c);
  }());
}

TEST_F(Store, RefusalsAndTheEmptyBlob) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    // A hash the store does not have: one not-found error item.
    const Blob b = make_blob(3000, 7);
    auto none = co_await c->export_bao(b.hash(), bao::ChunkRanges::all());
    // One item and nothing else: no size or data precedes the refusal. The check also makes sure
    // that there is an item before the error is read on the next line.
    CO_ASSERT_TRUE(none.size() == 1u);
    EXPECT_EQ(support::io_kind(*error_of(none)), support::IoKind::NotFound);
    auto observed = co_await c->observe(b.hash());
    auto nothing = co_await observed.recv();
    CO_ASSERT_TRUE(nothing.has_value());
    // Observing an unknown hash is not an error: the observer gets the empty bitfield and could go
    // on to watch a later import.
    EXPECT_EQ(*nothing, proto::Bitfield());
    { auto hang_up = std::move(observed); }

    // The empty blob is exported to a path without an entity.
    auto rel = co_await c->export_path(Hash::empty(), "relative/file");
    CO_ASSERT_TRUE(rel.size() == 1u);
    EXPECT_EQ(std::get<proto::export_progress::Error>(rel[0]).error.message(),
              "path is not absolute");
    const auto target = dir_.root() / "out" / "deeper" / "empty";
    // The folders "out" and "deeper" don't exist yet, so the export has to create them.
    auto ok = co_await c->export_path(Hash::empty(), target);
    CO_ASSERT_TRUE(ok.size() == 2u);
    EXPECT_EQ(std::get<proto::export_progress::Size>(ok[0]).size, 0u);
    EXPECT_TRUE(std::holds_alternative<proto::export_progress::Done>(ok[1]));
    EXPECT_EQ(fsys::file_size(target), 0u);

    // Importing no bytes answers with the empty blob's tag.
    auto empty = co_await c->add_bytes({});
    EXPECT_TRUE(done_with_tag(empty, Hash::empty()));
    co_await close(c);
  }());
}

// Covers three ways a blob can be kept: inline data, a file of its own, and a partial blob with
// groups 1 and 2 of 7. Each has to be readable from what is on disk, since the second store shares
// no memory with the first.
TEST_F(Store, ShutdownKeepsCompleteAndPartialBlobsForTheNextOpen) {
  const Blob small = make_blob(500, 8);
  const Blob large = make_blob(300000, 9);
  const Blob partial = make_blob(100000, 10);
  const auto part = bao::ChunkRanges::range(16, 48);
  run([&]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(small.data), small.hash()));
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(large.data), large.hash()));
    EXPECT_TRUE(co_await c->import_bao(partial.hash(), partial.data.size(), partial.items(part)));
    co_await close(c);
    // The store's thread ends right after it reported the stop.
    EXPECT_TRUE(support::async::testing::eventually([] { return store_threads() == 0; }));

    c.emplace(co_await open(root()));
    for (const Blob* b : {&small, &large}) {
      EXPECT_EQ((co_await c->status(b->hash())).kind, meta::BlobStatus::Kind::Complete);
      auto back = read_ranges(co_await c->export_ranges(b->hash(), support::RangeSet::all()));
      EXPECT_TRUE(back.data == b->data);
    }
    auto bits = co_await c->observe(partial.hash());
    // The first item describes the state at the start of the observation, which here can come from
    // the persisted entry alone. Chunks 16 to 48 are bytes 16384 to 49152, the range exported
    // below.
    auto kept = co_await bits.recv();
    CO_ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->ranges(), part);
    { auto hang_up = std::move(bits); }
    auto piece = read_ranges(
        co_await c->export_ranges(partial.hash(), support::RangeSet::range(16384, 49152)));
    EXPECT_FALSE(piece.error);
    EXPECT_TRUE(std::equal(piece.data.begin(), piece.data.end(), partial.data.begin() + 16384));
    co_await close(c);
  }());
}

TEST_F(Store, ImportsStreamsAndFilesAndClearsStaleTempFilesAtStart) {
  // A temporary file left by an earlier run.
  fsys::create_directories(root() / "temp");
  // Written before the store is opened, since clearing the folder belongs to the start. The folder
  // is made by hand for the same reason.
  testing::write_file(root() / "temp" / "stale.temp", std::vector<std::uint8_t>(10, 1));
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    EXPECT_FALSE(fsys::exists(root() / "temp" / "stale.temp"));
    const Blob b = make_blob(20000, 11);
    std::vector<std::vector<std::uint8_t>> pieces{{b.data.begin(), b.data.begin() + 10000},
                                                  {b.data.begin() + 10000, b.data.end()}};
    // A stream's size is unknown until it ends, so the size item comes after the copying, just
    // before "copy done". The 20000 bytes make two groups, reported by their start offsets 0 and
    // 16384.
    auto items = co_await c->add_stream(std::move(pieces), true);
    // The second piece crosses the inline limit and moves the data to a
    // file, without a progress item of its own.
    EXPECT_EQ(names(items), (std::vector<std::string>{"copy 10000", "size 20000", "copy done",
                                                      "outboard 0", "outboard 16384", "done"}));
    EXPECT_TRUE(done_with_tag(items, b.hash()));
    EXPECT_TRUE(fsys::exists(root() / "data" / (b.hash().to_hex() + ".data")));

    std::vector<std::vector<std::uint8_t>> unfinished{{1, 2, 3}};
    // Three bytes and then no end marker. Nothing but the error is reported, not even progress for
    // the bytes that did arrive.
    auto cut = co_await c->add_stream(std::move(unfinished), false);
    CO_ASSERT_TRUE(add_error(cut).has_value());
    EXPECT_EQ(support::io_kind(*add_error(cut)), support::IoKind::UnexpectedEof);
    EXPECT_EQ(names(cut), std::vector<std::string>{"error"});

    auto rel = co_await c->add_path("not/absolute", proto::ImportMode::Copy);
    CO_ASSERT_TRUE(add_error(rel).has_value());
    EXPECT_EQ(add_error(rel)->message(), "path must be absolute");
    auto dir = co_await c->add_path(dir_.root(), proto::ImportMode::Copy);
    CO_ASSERT_TRUE(add_error(dir).has_value());
    EXPECT_EQ(add_error(dir)->message(), "path is not a file or symlink");

    const Blob f = make_blob(70000, 12);
    const auto source = dir_.root() / "source.bin";
    testing::write_file(source, f.data);
    auto copied = co_await c->add_path(source, proto::ImportMode::Copy);
    EXPECT_TRUE(done_with_tag(copied, f.hash()));
    const Blob g = make_blob(80000, 13);
    const auto kept = dir_.root() / "kept.bin";
    testing::write_file(kept, g.data);
    // The store reads a referenced file where it is, so "kept.bin" has to stay in place and
    // unchanged for as long as the blob is used. The export below reads it back from there.
    auto referenced = co_await c->add_path(kept, proto::ImportMode::TryReference);
    EXPECT_TRUE(done_with_tag(referenced, g.hash()));
    // A referenced file is not copied: no CopyDone, no data file.
    const auto seen = names(referenced);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "copy done"), 0);
    EXPECT_FALSE(fsys::exists(root() / "data" / (g.hash().to_hex() + ".data")));
    for (const Blob* x : {&f, &g}) {
      auto back = read_ranges(co_await c->export_ranges(x->hash(), support::RangeSet::all()));
      EXPECT_TRUE(back.data == x->data);
    }
    // Neither the finished imports nor the refused and unfinished ones may leave a temporary file
    // behind. This is checked while the store is still open, so a cleanup at the next start can't
    // hide a leftover.
    EXPECT_TRUE(fsys::is_empty(root() / "temp"));
    co_await close(c);
  }());
}

// A link to a FIFO passes the path checks, and opening the FIFO to read it
// would wait for a writer for ever. Refused at once instead; should the
// refusal not come, the guard lets the open finish so the test can fail.
TEST_F(Store, ImportOfALinkToAFifoIsRefusedWithoutWaiting) {
  const auto fifo = dir_.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir_.root() / "link";
  fsys::create_symlink(fifo, link);
  std::atomic<bool> answered{false};
  // The guard runs on a thread of its own because a blocked open would stall the test's coroutine,
  // which could then do nothing about it. It returns as soon as `answered` is set and acts only
  // after 30 seconds without that.
  std::thread guard([&] {
    if (support::async::testing::eventually([&] { return answered.load(); }, std::chrono::seconds(30))) return;
    // Opening the write end releases a reader that is stuck in its own open. With the non-blocking
    // flag the call fails at once when there is no reader, so the guard can't get stuck in turn.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  run([&]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    for (auto mode : {proto::ImportMode::Copy, proto::ImportMode::TryReference}) {
      auto items = co_await c->add_path(link, mode);
      CO_ASSERT_TRUE(add_error(items).has_value());
      // This message differs from the one for the FIFO given directly. The link gets past the
      // check of the path, and the refusal comes from looking at what it leads to.
      EXPECT_EQ(add_error(items)->message(), "path is not a regular file");
      EXPECT_EQ(add_error(items)->code(), std::make_error_code(std::errc::invalid_argument));
    }
    answered = true;
    auto direct = co_await c->add_path(fifo, proto::ImportMode::Copy);
    CO_ASSERT_TRUE(add_error(direct).has_value());
    EXPECT_EQ(add_error(direct)->message(), "path is not a file or symlink");
    co_await close(c);
  }());
  // Set once more because a failed assertion leaves the coroutine before it reaches its own
  // assignment. Without this, the join would wait out the full 30 seconds.
  answered = true;
  guard.join();
}

// The status request goes in once the import is hashing, and its answer
// must come while the import is still at it: the hashing is not on the
// store's thread. Counted by the import's own progress, which every group
// reports (the channel has room for all of them).
TEST_F(Store, AStatusIsAnsweredWhileALargeImportHashes) {
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  const auto source = dir_.root() / "large.bin";
  testing::write_file(source, testing::blob_bytes(kSize, 41));
  // Start offset of the last group, 67108864 - 16384 = 67092480. Progress below this value means
  // that at least one group had not been reported when the status came.
  const std::uint64_t last_group = kSize - 16384;
  run([&]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    // 64 MiB make 4096 groups, so the channel has 4112 places. With fewer, the import could stall
    // on a full channel while the test waits for the status, and an answer in that pause would
    // prove nothing about hashing.
    auto [tx, rx] = support::async::channel<proto::AddProgressItem>(kSize / 16384 + 16);
    proto::Command cmd = proto::ImportPathRequest{source, proto::ImportMode::TryReference, BlobFormat::Raw,
                                                  proto::Scope::global(), std::move(tx)};
    EXPECT_TRUE(co_await c->store.send(std::move(cmd)));
    // Reads up to the first report of hashing, so that the status request can't be sent before
    // hashing has begun.
    for (;;) {
      auto item = co_await rx.recv();
      CO_ASSERT_TRUE(item.has_value());
      if (std::holds_alternative<ap::OutboardProgress>(*item)) break;
    }
    const auto status = co_await c->status(make_blob(10, 42).hash());
    EXPECT_EQ(status.kind, meta::BlobStatus::Kind::NotFound);
    // What the import had reported by the time the answer came.
    std::uint64_t reached = 0;
    bool done = false;
    // Takes what is queued at this moment and does not wait, which makes the last offset a
    // snapshot. A waiting receive would follow the import to its end and always find it done.
    while (auto item = rx.try_recv()) {
      if (auto* p = std::get_if<ap::OutboardProgress>(&*item)) reached = p->offset;
      done = done || std::holds_alternative<ap::Done>(*item);
    }
    EXPECT_FALSE(done);
    EXPECT_LT(reached, last_group);
    auto rest = co_await collect(std::move(rx));
    CO_ASSERT_TRUE(!rest.empty());
    // The import must also finish properly, so the status request has neither stopped nor damaged
    // it.
    EXPECT_TRUE(std::holds_alternative<ap::Done>(rest.back()));
    co_await close(c);
  }());
}

TEST_F(Store, TempTagsLiveAsLongAsTheirTagOrTheirBatch) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    const auto a = HashAndFormat::raw(make_blob(10, 14).hash());
    const auto b = HashAndFormat::hash_seq(make_blob(10, 15).hash());
    auto tag = co_await c->temp_tag(proto::Scope::global(), a);
    CO_ASSERT_TRUE(tag.has_value());
    auto listed = co_await c->temp_tags();
    EXPECT_EQ(listed, std::vector<HashAndFormat>{a});
    tag.reset();
    // Dropping the tag is enough: the next listing no longer has the value, and no idle wait is
    // needed in between.
    EXPECT_TRUE((co_await c->temp_tags()).empty());

    // A batch's scope holds what is tagged in it until the batch ends.
    auto [stx, srx] = support::async::oneshot<proto::Scope>();
    // The sender kept here stands for the batch: the store holds the receiving end, and dropping
    // the sender ends the batch. The scope to tag in comes back on the other channel.
    auto [btx, brx] = support::async::channel<proto::BatchResponse>(4);
    proto::Command cmd = proto::BatchRequest{std::move(stx), std::move(brx)};
    EXPECT_TRUE(co_await c->store.send(std::move(cmd)));
    auto scope = co_await srx.recv();
    CO_ASSERT_TRUE(scope.has_value());
    EXPECT_NE(scope->value, 0u);
    auto held = co_await c->temp_tag(*scope, b);
    CO_ASSERT_TRUE(held.has_value());
    held->leak();  // counted by the scope alone from now on
    // After the leak, the end of the tag object must not release the value. The listing below
    // still finds it, held by the batch's scope.
    held.reset();
    listed = co_await c->temp_tags();
    EXPECT_EQ(listed, std::vector<HashAndFormat>{b});
    { auto end = std::move(btx); }
    // Dropping the sender gives no answer, so the store may not have handled the end of the batch
    // yet. Once it is idle, it has, and the listing is certain to show the result.
    EXPECT_TRUE(co_await c->wait_idle());
    EXPECT_TRUE((co_await c->temp_tags()).empty());
    co_await close(c);
  }());
}

TEST_F(Store, DroppingTheLastHandleLetsRunningOperationsFinishFirst) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    EXPECT_GE(store_threads(), 1);
    const Blob b = make_blob(30000, 16);
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(b.data), b.hash()));
    auto bits = co_await c->observe(b.hash());
    // The first item proves that the observation has really begun. Without it, the handle could be
    // gone before there was a running operation to wait for.
    CO_ASSERT_TRUE((co_await bits.recv()).has_value());
    EXPECT_TRUE(co_await c->shutdown_db());
    // The handle is dropped by hand here because `close` would wait for the store's end while the
    // observer is still held, and so never return.
    FsStore last = std::move(c->store);
    c.reset();
    // Taken from the handle before it is dropped. The wait doesn't keep the store alive, so it
    // can't be the cause of a delay.
    auto signal = last.stopped();
    { auto drop = std::move(last); }
    // The observation is still running: the store waits for it.
    auto ex = co_await asio::this_coro::executor;
    auto waiting = support::async::spawn_task(ex, std::move(signal));
    // Gives a store that fails to wait the time to end. A slow machine can at worst hide such a
    // fault; it can't make a correct store fail here.
    co_await support::async::testing::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiting.is_finished());
    { auto hang_up = std::move(bits); }
    EXPECT_TRUE(co_await waiting.join());
  }());
}

TEST_F(Store, ABlobWhoseDataFileIsGoneIsPoisonedNotServed) {
  const Blob b = make_blob(40000, 17);
  run([&]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(b.data), b.hash()));
    co_await close(c);
    // Removed after the close, so the metadata still calls the blob complete and the next open
    // meets an entry without its file.
    fsys::remove(root() / "data" / (b.hash().to_hex() + ".data"));
    c.emplace(co_await open(root()));
    auto items = co_await c->export_bao(b.hash(), bao::ChunkRanges::all());
    CO_ASSERT_TRUE(items.size() == 1u);
    EXPECT_EQ(error_of(items)->message(), "poisoned storage");
    // Writes into it are refused too, and the entry stays as it was.
    auto written =
        co_await c->import_bao(b.hash(), b.data.size(), b.items(bao::ChunkRanges::range(0, 16)));
    CO_ASSERT_TRUE(!written.has_value());
    EXPECT_EQ(written.error().message(), "poisoned storage");
    // The status comes from the metadata, which neither the failed export nor the refused write
    // has changed.
    EXPECT_EQ((co_await c->status(b.hash())).kind, meta::BlobStatus::Kind::Complete);
    co_await close(c);
  }());
}

// A disk that fills under the store: what it stops fails, and once there is
// room again new blobs and their tags are taken; all that was reported
// done is there after a reopen.
TEST_F(Store, ADiskThatFillsFailsWhatItStopsAndTheStoreGoesOnOnceThereIsRoom) {
  support::testing::SmallDisk disk(8, root());
  if (!disk.why_not().empty()) GTEST_SKIP() << "can't mount a small disk: " << disk.why_not();
  const Blob before = make_blob(2000, 20);
  const Blob small_after = make_blob(3000, 21);
  const Blob large_after = make_blob(300000, 22);
  run([&]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(before.data), before.hash()));
    disk.fill(root() / "filler");
    // Small blobs go to the database alone, large ones to files of their own.
    std::vector<Hash> refused;
    // Twenty new blobs, ten of each size: odd seeds give 3000 bytes and even ones 100000. The
    // differing seeds keep them from being blobs the store already has, which it could accept
    // without needing room. At least one has to be refused; which ones depends on the room that is
    // left.
    for (std::uint8_t seed = 30; seed < 50; ++seed) {
      const Blob b = make_blob(seed % 2 ? 3000 : 100000, seed);
      auto added = co_await c->add_bytes(b.data);
      if (add_error(added)) refused.push_back(b.hash());
    }
    EXPECT_FALSE(refused.empty());
    // Makes room while the same store keeps running, so the imports that follow test its recovery
    // without a restart.
    fsys::remove(root() / "filler");
    for (const Blob* b : {&small_after, &large_after})
      CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(b->data), b->hash()));
    co_await close(c);

    c.emplace(co_await open(root()));
    for (const Blob* b : {&before, &small_after, &large_after}) {
      EXPECT_EQ((co_await c->status(b->hash())).kind, meta::BlobStatus::Kind::Complete);
      auto back = read_ranges(co_await c->export_ranges(b->hash(), support::RangeSet::all()));
      EXPECT_TRUE(back.data == b->data);
    }
    co_await close(c);
  }());
}

TEST_F(Store, ListsDeletesAndExportsToPathsThroughTheRequests) {
  run([this]() -> asio::awaitable<void> {
    std::optional<Client> c(co_await open(root()));
    const Blob a = make_blob(2000, 18);
    const Blob b = make_blob(90000, 19);
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(a.data), a.hash()));
    CO_ASSERT_TRUE(done_with_tag(co_await c->add_bytes(b.data), b.hash()));

    auto [ltx, lrx] = support::async::channel<meta::ListBlobsItem>(8);
    proto::Command list = proto::ListRequest{std::move(ltx)};
    EXPECT_TRUE(co_await c->store.send(std::move(list)));
    std::vector<Hash> listed;
    for (auto& item : co_await collect(std::move(lrx))) {
      if (auto* h = std::get_if<Hash>(&item)) listed.push_back(*h);
    }
    // The order of a listing is not part of what is tested, so both lists are sorted before they
    // are compared.
    std::sort(listed.begin(), listed.end());
    std::vector<Hash> both{a.hash(), b.hash()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(listed, both);

    const auto target = dir_.root() / "exported" / "b.bin";
    auto exported = co_await c->export_path(b.hash(), target);
    CO_ASSERT_TRUE(!exported.empty());
    EXPECT_TRUE(std::holds_alternative<proto::export_progress::Done>(exported.back()));
    EXPECT_TRUE(testing::read_file(target) == b.data);

    auto [dtx, drx] = support::async::oneshot<support::Status>();
    proto::Command del = proto::BlobDeleteRequest{{b.hash()}, true, std::move(dtx)};
    EXPECT_TRUE(co_await c->store.send(std::move(del)));
    auto deleted = co_await drx.recv();
    // The answer has two layers: the optional tells whether the store replied at all, the status
    // inside whether the deletion worked.
    CO_ASSERT_TRUE(deleted.has_value());
    EXPECT_TRUE(deleted->has_value());
    // Checked right after the reply without an idle wait, so the deletion has to be visible by the
    // time it is answered.
    EXPECT_EQ((co_await c->status(b.hash())).kind, meta::BlobStatus::Kind::NotFound);
    auto gone = co_await c->export_bao(b.hash(), bao::ChunkRanges::all());
    EXPECT_EQ(support::io_kind(*error_of(gone)), support::IoKind::NotFound);
    co_await close(c);
  }());
}

TEST_F(Store, AFailedConstructionLeavesNothingRunning) {
  // The database's folder cannot be made under a regular file.
  testing::write_file(dir_.root() / "plain", std::vector<std::uint8_t>(3, 0));
  options::Options opts;
  opts.path = PathOptions{dir_.root() / "d", dir_.root() / "t"};
  auto made =
      run(FsStore::load_with_opts(dir_.root() / "plain" / "sub" / "blobs.db", std::move(opts)));
  EXPECT_FALSE(made.has_value());
  // The thread may need a moment to end after the error was returned, hence the repeated check.
  // The count covers the whole process, so a store left running by an earlier test would fail this
  // one too.
  EXPECT_TRUE(support::async::testing::eventually([] { return store_threads() == 0; }));
}

}  // namespace
}  // namespace varrow_blobs::store::fs
