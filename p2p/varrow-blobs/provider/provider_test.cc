// Both ends of the blob protocol against a real store in a temporary folder:
// the getter's states driven over in-memory connections to the provider,
// hand-written requests for what the getter never sends, and a lying store
// that serves damaged data.
#include "varrow-blobs/provider/provider.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/testing/run.h"
#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/bao/decode.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/bao/testing/blob_fixture.h"
#include "varrow-blobs/get/error.h"
#include "varrow-blobs/get/fsm.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/provider/net_protocol.h"
#include "varrow-blobs/provider/serve.h"
#include "varrow-blobs/provider/testing/mem_connection.h"
#include "varrow-blobs/store/fs/store.h"
#include "varrow-blobs/store/fs/testing/fs_fixture.h"

namespace varrow_blobs::provider {
namespace {

namespace asio = boost::asio;
namespace proto = api::proto;
namespace fsm = get::fsm;
using events::EventModes;
using events::EventSender;
using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;
using support::async::testing::run;
using testing::MemClientConnection;
using testing::MemLink;
using testing::MemServerConnection;

// The initializer runs during static initialization, so logging is set up before the first test
// body starts.
const bool kLogs = support::log::install_from_env();

// Equal arguments must give equal bytes: the push test calls this twice with 40000 and 10 to get a
// damaged copy and its undamaged twin.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint64_t seed) { return bao::testing::blob_bytes(n, seed); }

// Imports the bytes under the global scope and returns the hash the store reports. An error item
// is recorded as a test failure and does not stop the loop; with no Done item the result is a
// default Hash.
asio::awaitable<Hash> add(const store::fs::FsStore& store, std::span<const std::uint8_t> bytes,
                          BlobFormat format = BlobFormat::Raw) {
  // The sending end moves into the command, so no copy stays here. If one did, the receive loop
  // below would never see the channel close.
  auto [tx, rx] = support::async::channel<proto::AddProgressItem>(32);
  proto::Command cmd = proto::ImportBytesRequest{support::SharedBytes::copy_of(bytes), format, proto::Scope::global(),
                                                 std::move(tx)};
  EXPECT_TRUE(co_await store.send(std::move(cmd)));
  Hash h;
  while (auto item = co_await rx.recv()) {
    if (auto* d = std::get_if<proto::add_progress::Done>(&*item)) h = d->tag.hash_and_format().hash;
    if (auto* e = std::get_if<proto::add_progress::Error>(&*item)) ADD_FAILURE() << e->error.to_string();
  }
  co_return h;
}

// What the getter read: the verified items of each blob, by blob.
struct Fetched {
  struct Blob {
    Hash hash;
    std::uint64_t size = 0;
    std::vector<fsm::VerifiedItem> items;
    // Joins the leaves in arrival order and ignores their offsets and the parents. After a partial
    // fetch the result is the fetched pieces side by side, not the blob: for chunks 17 to 19 it
    // starts at blob byte 16384.
    std::vector<std::uint8_t> data() const {
      std::vector<std::uint8_t> out;
      for (const auto& i : items) {
        if (i.kind == fsm::VerifiedItem::Kind::Leaf) out.insert(out.end(), i.data.span().begin(), i.data.span().end());
      }
      return out;
    }
  };
  std::vector<Blob> blobs;
  // Filled in when the closing state succeeds; a fetch that fails returns its error and no Fetched
  // at all.
  fsm::Stats stats;
};

// The driver: every state in order; children come from `children`.
asio::awaitable<support::Result<Fetched>> fetch(std::shared_ptr<get::GetStreamPair> conn, protocol::GetRequest req,
                                                std::vector<Hash> children = {}) {
  Fetched out;
  auto connected = co_await fsm::start(conn, std::move(req)).next();
  if (!connected) co_return std::unexpected(get::error::from_step(std::move(connected).error()));
  auto next = co_await std::move(*connected).next();
  if (!next) co_return std::unexpected(get::error::from_step(std::move(next).error()));
  std::variant<fsm::AtStartRoot, fsm::AtStartChild, fsm::AtClosing> at = std::move(*next);
  // One turn per blob. The states are used up by moving out of them, so `at` must be given a new
  // state before the next turn; both ways out of the content loop that stay in this function's
  // outer loop do that.
  for (;;) {
    std::optional<fsm::AtBlobHeader> header;
    if (auto* root = std::get_if<fsm::AtStartRoot>(&at)) header.emplace(std::move(*root).next());
    if (auto* child = std::get_if<fsm::AtStartChild>(&at)) {
      // Offset 0 is the root, so child k has its hash at children[k - 1]: offset 1 reads
      // children[0].
      const auto k = child->offset();
      // The getter learns the end of the sequence from the caller's list. With three children,
      // offset 4 gives 3 >= 3 and the walk ends, although an open request would go on.
      if (k - 1 >= children.size()) {
        at = std::move(*child).finish();
        continue;
      }
      header.emplace(std::move(*child).next(children[k - 1]));
    }
    // The one successful exit. Reaching it through finish() means the rest of the response was not
    // read, so the provider may still be ending its stream when this returns.
    if (auto* closing = std::get_if<fsm::AtClosing>(&at)) {
      auto stats = co_await std::move(*closing).next();
      if (!stats) co_return std::unexpected(get::error::from_step(std::move(stats).error()));
      out.stats = *stats;
      co_return out;
    }
    // The root and child branches have filled `header` and the closing branch has returned, so it
    // holds a value here. The hash is copied out first because the next step consumes the header.
    Fetched::Blob blob{header->hash(), 0, {}};
    auto content = co_await std::move(*header).next();
    if (!content) co_return std::unexpected(get::error::from_step(std::move(content).error()));
    blob.size = content->second;
    fsm::AtBlobContent c = std::move(content->first);
    for (;;) {
      // Each step consumes the content state and hands back either the end of the blob or one item
      // with the state to go on from. That state has to be stored in `c` again before the next
      // turn.
      auto n = co_await std::move(c).next();
      if (auto* end = std::get_if<fsm::AtEndBlob>(&n)) {
        // A blob is recorded once its end is reached, so a failure in the middle of one discards
        // what was read of it.
        out.blobs.push_back(std::move(blob));
        // After a blob comes either another child or the closing state; nothing is awaited to find
        // out which.
        auto after = std::move(*end).next_now();
        if (auto* s = std::get_if<fsm::AtStartChild>(&after)) at = std::move(*s);
        else at = std::get<fsm::AtClosing>(std::move(after));
        break;
      }
      auto& more = std::get<fsm::AtBlobContent::More>(n);
      // A failed verification arrives here as the item's error, and the fetch stops at the first
      // one. The corrupt-store test gets its leaf hash mismatch this way.
      if (!more.item) co_return std::unexpected(get::error::from_step(std::move(more.item).error()));
      blob.items.push_back(std::move(*more.item));
      c = std::move(more.next);
    }
  }
}

// A store, and a provider serving one in-memory connection to it.
struct Fixture {
  explicit Fixture(asio::any_io_executor ex) : link(std::make_shared<MemLink>(ex)) {}
  // Must stay declared before `client` and `server`: members are initialized in declaration order
  // and both of those are built from the link.
  std::shared_ptr<MemLink> link;
  std::shared_ptr<MemClientConnection> client = std::make_shared<MemClientConnection>(link);
  std::shared_ptr<MemServerConnection> server = std::make_shared<MemServerConnection>(link);

  // Returns at once, with the provider running as a detached task on `ex`. Nothing reports its
  // end, so a test closes the client and then calls settle() to let it wind down. Without `events`
  // the protocol falls back on its own defaults.
  void serve(asio::any_io_executor ex, const StoreHandle& store, std::optional<EventSender> events = {}) {
    auto protocol = net_protocol::BlobsProtocol::create(store, std::move(events));
    asio::co_spawn(ex, protocol.handle(server), asio::detached);
  }
};

// Gives detached tasks at least 20 ms and some twenty turns of the executor. It waits for time and
// not for a condition, so the checks that follow it depend on the awaited work being short.
asio::awaitable<void> settle() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

class ProviderTest : public ::testing::Test {
 protected:
  // Declared before the io_context and so destroyed after it: the folder outlasts whatever tasks
  // the context still holds.
  store::fs::testing::TempStore dir;
  asio::io_context ioc;

  // Runs `body` with a store opened in the folder and a served connection.
  // No event sender: the node's defaults.
  template <class F>
  void with_store(F body, std::optional<EventSender> events = {}) {
    // The lambda is called on the spot, and its coroutine reaches the captures through the closure
    // object. That temporary lives until this statement ends, so the coroutine has to be finished
    // when run() returns.
    run(ioc, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto loaded = co_await store::fs::FsStore::load(dir.root() / "blobs");
      CO_ASSERT_TRUE(loaded.has_value());
      // An optional, so that the store can be destroyed at a chosen point below while the
      // coroutine goes on.
      std::optional<store::fs::FsStore> store(std::move(*loaded));
      {
        // The inner block ends the fixture before the store is shut down.
        Fixture f(ex);
        f.serve(ex, store->requests(), events);
        co_await body(*store, f);
        // Closing makes the provider's wait for another stream fail, which is how it leaves its
        // accept loop. The pause then lets it finish while the store is still there.
        f.client->close();
        co_await settle();
      }
      // The store's thread ends before the test does.
      auto stopped = store->stopped();
      // stopped() has to be called while the store exists, but is awaited after this reset,
      // because the handle held here would otherwise still be keeping the store in use. A test may
      // then open the same folder again with a second with_store call.
      store.reset();
      co_await std::move(stopped);
    }());
  }
};

TEST_F(ProviderTest, WholeBlobAndRangesVerifiedEndToEnd) {
  with_store([](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
    const auto data = bytes_of(20480, 1);
    const Hash h = co_await add(store, data);
    auto r = co_await fetch(f.client, protocol::GetRequest::blob(h));
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_TRUE(r->blobs.size() == 1);
    EXPECT_EQ(r->blobs[0].size, 20480u);
    EXPECT_EQ(r->blobs[0].data(), data);
    EXPECT_EQ(r->stats.counters.payload_bytes_read, 20480u);
    // 20480 bytes are one full group of 16384 and one of 4096. Two leaves need a single parent of
    // two 32-byte hashes, and the size header takes 8 bytes.
    EXPECT_EQ(r->stats.counters.other_bytes_read, 8u + 64u);  // one parent
    // One type byte and a 32-byte hash make 33, which leaves 6 bytes for the encoded ranges.
    EXPECT_EQ(r->stats.counters.other_bytes_written, 39u);

    // Chunks 17..19 of a 100 000-byte blob: the second group alone.
    const auto big = bytes_of(100000, 2);
    const Hash hb = co_await add(store, big);
    // The range excludes its end, so it covers bytes 17408 to 20479. Data is sent in groups of 16
    // chunks, so the answer widens to chunks 16 to 31, bytes 16384 to 32767.
    auto part = co_await fetch(f.client, protocol::GetRequest::blob(hb, ChunkRanges::range(17, 20)));
    CO_ASSERT_TRUE(part.has_value());
    const auto& items = part->blobs.at(0).items;
    std::vector<std::uint64_t> leaves;
    for (const auto& i : items) {
      if (i.kind == fsm::VerifiedItem::Kind::Leaf) leaves.push_back(i.offset);
    }
    EXPECT_EQ(leaves, (std::vector<std::uint64_t>{16384}));
    EXPECT_EQ(part->blobs[0].data(), std::vector<std::uint8_t>(big.begin() + 16384, big.begin() + 32768));
    // A size past the end of the blob still gets the last group, proving the size.
    auto tail = co_await fetch(f.client, protocol::GetRequest::blob(hb, ChunkRanges::from(1000)));
    CO_ASSERT_TRUE(tail.has_value());
    // 100000 bytes hold six full groups, 6 * 16384 = 98304, so the last group is the remaining
    // 1696 bytes.
    EXPECT_EQ(tail->blobs.at(0).data(), std::vector<std::uint8_t>(big.begin() + 98304, big.end()));
    // The empty blob is served without a stored entry.
    auto empty = co_await fetch(f.client, protocol::GetRequest::blob(Hash::empty()));
    CO_ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->blobs.at(0).size, 0u);
  });
}

TEST_F(ProviderTest, HashSequenceRootAndChildren) {
  with_store([](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
    std::vector<Hash> kids;
    std::vector<std::vector<std::uint8_t>> datas;
    for (std::uint64_t i = 0; i < 3; ++i) {
      // The sizes are 1000, 21000 and 41000 bytes, so the children cover one, two and three
      // groups.
      datas.push_back(bytes_of(1000 + 20000 * i, 10 + i));
      kids.push_back(co_await add(store, datas.back()));
    }
    const auto seq = HashSeq::from_iter(kids);
    const Hash root = co_await add(store, seq.bytes().span(), BlobFormat::HashSeq);

    // The open sequence: the root and all of every child.
    protocol::GetRequest open_req{root, ChunkRangesSeq(ChunkRangesSeq::Entries{{0, ChunkRanges::all()}})};
    auto all = co_await fetch(f.client, open_req, kids);
    CO_ASSERT_TRUE(all.has_value());
    // The root comes first and the three children after it, which is why the comparison below
    // shifts the index by one.
    CO_ASSERT_TRUE(all->blobs.size() == 4);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all->blobs[i + 1].data(), datas[i]);

    // Children only: the provider stops at the end of the sequence.
    ChunkRangesSeq children_only(ChunkRangesSeq::Entries{{1, ChunkRanges::all()}});
    protocol::GetRequest kids_req{root, children_only};
    auto kids_only = co_await fetch(f.client, kids_req, kids);
    CO_ASSERT_TRUE(kids_only.has_value());
    CO_ASSERT_TRUE(kids_only->blobs.size() == 3);
    EXPECT_EQ(kids_only->blobs[0].hash, kids[0]);

    // A child past the end of the sequence, in a window of entries the
    // sequence does not reach: nothing to send, and the stream ends cleanly.
    ChunkRangesSeq far_child(ChunkRangesSeq::Entries{{40, ChunkRanges::all()}, {41, ChunkRanges()}});
    protocol::GetRequest far_req{root, far_child};
    // The first offset asked for is 40, and 39 is past the three known children, so fetch()
    // finishes without reading a header.
    auto far = co_await fetch(f.client, far_req, kids);
    CO_ASSERT_TRUE(far.has_value());
    EXPECT_TRUE(far->blobs.empty());
    co_await settle();  // the getter stopped without waiting for the end
    EXPECT_FALSE(f.link->responses.back()->reset_code.has_value());
    EXPECT_TRUE(f.link->responses.back()->finished);

    // Children of a blob that is not a hash sequence: the stream is reset with 3.
    const Hash odd = co_await add(store, bytes_of(33, 5));
    protocol::GetRequest odd_req{odd, children_only};
    auto bad = co_await fetch(f.client, odd_req, kids);
    CO_ASSERT_TRUE(!bad.has_value());
    // The getter's error wraps its cause; the lookup by category digs out the I/O error that the
    // reset produced.
    const auto* io = bad.error().find(support::io_category());
    CO_ASSERT_TRUE(io != nullptr);
    EXPECT_EQ(io->code, support::IoKind::ConnectionReset);
    EXPECT_EQ(f.link->responses.back()->reset_code, std::optional<std::uint64_t>(3));
  });
}

// Writes `request` on a fresh stream and finishes it; returns the stream's index.
asio::awaitable<get::StreamHalves> raw_request(Fixture& f, std::span<const std::uint8_t> request, bool finish = true) {
  auto halves = co_await f.client->open_stream_pair();
  EXPECT_TRUE(halves.has_value());
  EXPECT_TRUE(co_await halves->send->send(request));
  // Get requests carry no length, so the end of the stream is what marks the end of the body.
  if (finish) halves->send->finish();
  // The caller reads the answer from `recv`. Reset and stop codes are not visible through the
  // halves; the tests look them up on the link, where back() is the stream opened last.
  co_return std::move(*halves);
}

// A reset ends the loop just as a clean end does, and returns what came before it. Callers that
// care about the difference must check reset_code on the link.
asio::awaitable<std::vector<std::uint8_t>> read_all(util::stream::RecvStream& s) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto b = co_await s.recv_bytes(65536);
    if (!b || b->empty()) break;
    out.insert(out.end(), b->span().begin(), b->span().end());
  }
  co_return out;
}

TEST_F(ProviderTest, GetManySkipsEmptyPositionsAndKeepsIndexes) {
  auto [tx, rx] = support::async::channel<events::ProviderMessage>(16);
  EventModes modes;
  modes.get_many = 3;  // notify and report
  with_store(
      [&rx](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
        const auto a = bytes_of(5000, 1), b = bytes_of(6000, 2), c = bytes_of(30000, 3);
        const Hash ha = co_await add(store, a), hb = co_await add(store, b), hc = co_await add(store, c);
        // The middle set is empty, so the second hash is named in the request but nothing of it is
        // wanted.
        const std::vector<ChunkRanges> sets{ChunkRanges::all(), ChunkRanges{}, ChunkRanges::all()};
        protocol::GetManyRequest req{{ha, hb, hc}, ChunkRangesSeq::from_ranges(sets)};
        const auto bytes = protocol::Request(req).serialize();
        auto halves = co_await raw_request(f, bytes);
        const auto answer = co_await read_all(*halves.recv);
        auto first = bao::decode_response(answer, ha.as_bytes(), ChunkRanges::all());
        CO_ASSERT_TRUE(first.has_value());
        // Responses follow each other without a separator, so the second one starts where decoding
        // the first stopped.
        auto second = bao::decode_response(std::span(answer).subspan(first->consumed), hc.as_bytes(), ChunkRanges::all());
        CO_ASSERT_TRUE(second.has_value());
        // The two decoded blobs account for the whole answer. Not even a size header was sent for
        // the skipped position.
        EXPECT_EQ(first->consumed + second->consumed, answer.size());

        auto msg = co_await rx.recv();
        CO_ASSERT_TRUE(msg.has_value());
        auto* notified = std::get_if<events::RequestNotified<protocol::GetManyRequest>>(&*msg);
        CO_ASSERT_TRUE(notified != nullptr);
        EXPECT_EQ(notified->msg.request, req);
        EXPECT_EQ(notified->msg.connection_id, 42u);
        std::vector<std::uint64_t> starts;
        std::optional<events::TransferCounts> done;
        // Ends when the provider drops its sending end, so the final counts have arrived by then
        // if they were sent.
        while (auto u = co_await notified->updates.recv()) {
          if (auto* s = std::get_if<events::proto::BlobStart>(&*u)) starts.push_back(s->index);
          if (auto* d = std::get_if<events::proto::TransferDone>(&*u)) done = d->counts;
        }
        // The index is the position in the request, not a running number of blobs sent: the third
        // hash keeps 2 although it is the second one served.
        EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 2}));
        CO_ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->payload_sent, 5000u + 30000u);
        // Two size headers of 8 bytes, and one 64-byte parent for the 30000-byte blob, which spans
        // two groups. The 5000-byte blob fits in one group and has no parent.
        EXPECT_EQ(done->overhead_sent, 8u + 8u + 64u);
        // The type byte at the front is not counted as part of the request body.
        EXPECT_EQ(done->request_read, bytes.size() - 1);
      },
      EventSender(tx, modes));
}

TEST_F(ProviderTest, PushedBlobIsVerifiedAndStored) {
  EventModes modes;
  // By default a push is refused with code 1. Mode 0 lets it through without a consumer, and this
  // sender has none.
  modes.push = 0;
  with_store(
      [](store::fs::FsStore&, Fixture& f) -> asio::awaitable<void> {
        const auto data = bytes_of(40000, 9);
        const auto ob = bao::compute_outboard(data);
        const Hash h(ob.root);
        auto body = bao::encode_ranges(data, ob.outboard, ChunkRanges::all());
        CO_ASSERT_TRUE(body.has_value());
        protocol::PushRequest push{h, ChunkRangesSeq::from_ranges(ChunkRanges::all())};
        std::vector<std::uint8_t> record;
        {
          record::Writer w(record);
          push.encode(w);
        }
        // The request is the type byte 8, the record's length as a varint, the record, and then
        // the blob data on the same stream. The length is needed because the record does not end
        // where the stream does.
        std::vector<std::uint8_t> wire{8};
        record::Writer(wire).varint(record.size());
        wire.insert(wire.end(), record.begin(), record.end());
        wire.insert(wire.end(), body->begin(), body->end());
        auto halves = co_await raw_request(f, wire);
        // A push has no answer, so this returns when the provider ends its half. The blob can be
        // fetched right after it without a pause.
        EXPECT_TRUE((co_await read_all(*halves.recv)).empty());
        EXPECT_FALSE(f.link->responses.back()->reset_code.has_value());
        // Now the provider serves it back.
        auto back = co_await fetch(f.client, protocol::GetRequest::blob(h));
        CO_ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->blobs.at(0).data(), data);

        // Pushed data that does not match its hash is refused: reset and stop with 3.
        auto bad = bytes_of(40000, 10);
        // One flipped bit in the second group, bytes 16384 to 32767. The hash and outboard below
        // come from the undamaged twin, so the parents still verify and the failure is left to the
        // leaf.
        bad[20000] ^= 1;
        const auto other = bytes_of(40000, 10);
        const auto ob3 = bao::compute_outboard(other);
        // The test relies on encode_ranges accepting data that does not fit the outboard it is
        // given.
        auto body3 = bao::encode_ranges(bad, ob3.outboard, ChunkRanges::all());
        protocol::PushRequest push3{Hash(ob3.root), ChunkRangesSeq::from_ranges(ChunkRanges::all())};
        std::vector<std::uint8_t> rec3;
        {
          record::Writer w(rec3);
          push3.encode(w);
        }
        std::vector<std::uint8_t> wire3{8};
        record::Writer(wire3).varint(rec3.size());
        wire3.insert(wire3.end(), rec3.begin(), rec3.end());
        wire3.insert(wire3.end(), body3->begin(), body3->end());
        auto h3 = co_await raw_request(f, wire3);
        (void)co_await read_all(*h3.recv);
        EXPECT_EQ(f.link->responses.back()->reset_code, std::optional<std::uint64_t>(3));
        // Both directions are ended: the response is reset, and the peer is also told to stop
        // sending.
        EXPECT_EQ(f.link->requests.back()->stop_code, std::optional<std::uint64_t>(3));
      },
      EventSender(std::nullopt, modes));
}

// Reads one framed observe item.
asio::awaitable<support::Result<protocol::ObserveItem>> read_item(util::stream::RecvStream& s) {
  QIV_CO_TRY(auto item, co_await util::stream::read_length_prefixed<protocol::ObserveItem>(s, 4096));
  co_return item;
}

TEST_F(ProviderTest, ObserveSendsTheBitfieldThenItsChanges) {
  EventModes modes;
  modes.observe = 0;
  with_store(
      [](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
        const auto data = bytes_of(50000, 4);
        // Computed locally because the store does not have the blob yet; the observation starts on
        // an unknown hash.
        const Hash h(bao::compute_outboard(data).root);
        const auto req = protocol::Request(protocol::ObserveRequest{h, protocol::RangeSpec(ChunkRanges::all())}).serialize();
        auto halves = co_await raw_request(f, req);
        // This has to be read before the blob is added. Otherwise the first item might already
        // describe the complete blob and no change would follow.
        auto first = co_await read_item(*halves.recv);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->size, 0u);
        EXPECT_TRUE(first->ranges.is_empty());
        (void)co_await add(store, data);
        auto second = co_await read_item(*halves.recv);
        CO_ASSERT_TRUE(second.has_value());
        // The import shows up as a single change from nothing to complete, and the size becomes
        // known with it.
        EXPECT_EQ(second->size, 50000u);
        EXPECT_EQ(second->ranges, ChunkRanges::all());

      },
      EventSender(std::nullopt, modes));
}

// In these cases the size is taken from the bitfield whose ranges reach further, an open range
// reaches furthest, and on a tie the second argument wins. The larger size does not decide.
TEST(ObserveItemSize, FollowsTheRangeEnds) {
  using proto::Bitfield;
  auto bf = [](ChunkRanges r, std::uint64_t size) {
    Bitfield b;
    b = Bitfield(std::move(r), size);
    return b;
  };
  // A bitfield built with the last chunk present is open; one without it finite.
  EXPECT_EQ(observe_item_size(bf(ChunkRanges::range(0, 2), 100000), bf(ChunkRanges::range(0, 4), 200000)), 200000u);
  // The first argument ends at chunk 4 and the second at chunk 2, so the first one's size is used
  // although it is the smaller.
  EXPECT_EQ(observe_item_size(bf(ChunkRanges::range(0, 4), 100000), bf(ChunkRanges::range(0, 2), 200000)), 100000u);
  // Both end at chunk 2, so the second argument's size is used.
  EXPECT_EQ(observe_item_size(bf(ChunkRanges::range(0, 2), 100000), bf(ChunkRanges::range(0, 2), 200000)), 200000u);
  // `all` has no end and so beats a range ending at chunk 1, although 500 is far below 900000.
  EXPECT_EQ(observe_item_size(bf(ChunkRanges::all(), 500), bf(ChunkRanges::range(0, 1), 900000)), 500u);
  EXPECT_EQ(observe_item_size(bf(ChunkRanges{}, 0), bf(ChunkRanges::all(), 500)), 500u);
}

TEST_F(ProviderTest, MalformedAndOversizedRequestsAreRefused) {
  with_store([](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
    const Hash h = co_await add(store, bytes_of(3000, 1));
    struct Case {
      const char* what;
      std::vector<std::uint8_t> bytes;
      // An empty value also demands that the response was finished; a code must appear both as the
      // reset of the response and as the stop of the request.
      std::optional<std::uint64_t> reset;  // the code, or a clean end without data
    };
    std::vector<std::uint8_t> big = protocol::Request(protocol::GetRequest::blob(h)).serialize();
    // The limit applies to the body, so the type byte comes on top of it. The zeros after the real
    // request are padding that the provider has to read and ignore.
    big.resize(1 + protocol::kMaxRequestSize, 0);  // body exactly at the limit, trailing bytes ignored
    std::vector<std::uint8_t> too_big = big;
    too_big.push_back(0);
    // The varint reads 1 + (0 << 7) + (0x40 << 14) = 1 + 1048576, one more than 1 MiB. No record
    // follows, so the prefix alone must lead to the refusal.
    std::vector<std::uint8_t> push_prefix{8, 0x81, 0x80, 0x40};  // 1048577
    std::vector<std::uint8_t> long_varint{8};
    // A 64-bit varint takes at most 10 bytes, and every 0xff says that another byte follows.
    long_varint.insert(long_varint.end(), 11, 0xff);
    std::vector<std::uint8_t> bad_spec = {0};
    bad_spec.insert(bad_spec.end(), h.as_bytes().begin(), h.as_bytes().end());
    bad_spec.insert(bad_spec.end(), {0x01, 0x00, 0x02, 0x05, 0x00});  // a zero-length range
    // The count decodes to 4294967295. At 32 bytes a hash that would be about 128 GiB, so it has
    // to be checked against the bytes present before space is set aside for it.
    std::vector<std::uint8_t> huge_count = {9, 0xff, 0xff, 0xff, 0xff, 0x0f};  // 4 G hashes, none there
    std::vector<Case> cases{
        {"reserved type", {2}, std::nullopt},
        {"type 10", {10}, std::nullopt},
        {"body over the limit", too_big, std::nullopt},
        {"push length too large", push_prefix, std::nullopt},
        {"push varint too long", long_varint, std::nullopt},
        {"zero-length range", bad_spec, std::nullopt},
        {"get-many count beyond the bytes", huge_count, std::nullopt},
        {"push refused by default", protocol::Request(protocol::PushRequest{h, ChunkRangesSeq::from_ranges(ChunkRanges::all())}).serialize(), 1},
        {"observe refused by default", protocol::Request(protocol::ObserveRequest{h, protocol::RangeSpec(ChunkRanges::all())}).serialize(), 1},
    };
    // The cases share one connection and each uses a fresh stream, so refusing one request must
    // leave the connection able to serve the next.
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto halves = co_await raw_request(f, c.bytes);
      const auto answer = co_await read_all(*halves.recv);
      EXPECT_TRUE(answer.empty());
      const auto& resp = f.link->responses.back();
      EXPECT_EQ(resp->reset_code, c.reset);
      if (c.reset) {
        EXPECT_EQ(f.link->requests.back()->stop_code, c.reset);
      } else {
        EXPECT_TRUE(resp->finished);
      }
    }
    // A body exactly at the limit is read and served.
    auto halves = co_await raw_request(f, big);
    auto answer = co_await read_all(*halves.recv);
    // 3000 bytes fit in one group, so the answer is the 8-byte size and the data, without parents.
    EXPECT_EQ(answer.size(), 8u + 3000u);
  });
}

TEST_F(ProviderTest, ConsumerVerdictsAndThrottle) {
  auto [tx, rx] = support::async::channel<events::ProviderMessage>(16);
  EventModes modes;
  // With 4 the consumer is asked for a verdict before the request is served, which is what the
  // RequestAsked messages below answer.
  modes.get = 4;
  modes.throttle = 1;
  modes.connected = 1;
  with_store(
      [&rx](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
        const auto data = bytes_of(40000, 3);
        const Hash h = co_await add(store, data);
        // The connection notice is taken here, before the consumer task starts, so that `seen`
        // begins with the first request.
        auto connected = co_await rx.recv();
        CO_ASSERT_TRUE(connected.has_value());
        CO_ASSERT_TRUE(std::holds_alternative<events::ClientConnectedNotified>(*connected));
        EXPECT_EQ(std::get<events::ClientConnectedNotified>(*connected).msg.endpoint_id[0], 7);

        // The consumer answers: a limit first, then allow with one throttle refusal.
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> seen;
        // The lambda is passed without being called, so co_spawn keeps the closure for as long as
        // the coroutine runs. `rx` and `seen` are held by reference and must outlive the task.
        asio::co_spawn(
            ex,
            [&rx, &seen]() -> asio::awaitable<void> {
              int asked = 0, throttles = 0;
              while (auto m = co_await rx.recv()) {
                // The first request is refused with LimitReached and later ones are allowed, so
                // the two fetches below end with codes 2 and 1 for different reasons.
                if (auto* a = std::get_if<events::RequestAsked<protocol::GetRequest>>(&*m)) {
                  seen.push_back("asked");
                  (void)a->tx.send(++asked == 1 ? events::Verdict(events::AbortReason::LimitReached) : events::Verdict{});
                } else if (auto* t = std::get_if<events::ThrottleAsked>(&*m)) {
                  seen.push_back(fmt::format("throttle {}", t->msg.size));
                  (void)t->tx.send(++throttles == 2 ? events::Verdict(events::AbortReason::PermissionDenied) : events::Verdict{});
                } else if (std::holds_alternative<events::ConnectionClosedNotified>(*m)) {
                  seen.push_back("closed");
                  // Leaving on the closed notice ends the task while `seen` still exists; the
                  // close and pause at the end of the test make sure the notice comes.
                  break;
                }
              }
            },
            asio::detached);
        auto limited = co_await fetch(f.client, protocol::GetRequest::blob(h));
        EXPECT_FALSE(limited.has_value());
        EXPECT_EQ(f.link->responses.back()->reset_code, std::optional<std::uint64_t>(2));
        auto throttled = co_await fetch(f.client, protocol::GetRequest::blob(h));
        EXPECT_FALSE(throttled.has_value());
        EXPECT_EQ(f.link->responses.back()->reset_code, std::optional<std::uint64_t>(1));
        f.client->close();
        co_await settle();
        // The refused request never reaches the throttle. The second asks once per group, 16384
        // bytes each, and is denied at the second, so the last 7232 bytes of the 40000 are never
        // asked about.
        EXPECT_EQ(seen, (std::vector<std::string>{"asked", "asked", "throttle 16384", "throttle 16384", "closed"}));
      },
      EventSender(tx, modes));
}

TEST_F(ProviderTest, ConnectionRefusedWithoutSinkAndThrottleWithoutSink) {
  EventModes modes;
  // This mode needs an answer to the connection event, and without a consumer that counts as a
  // refusal.
  modes.connected = 2;
  with_store(
      [](store::fs::FsStore&, Fixture& f) -> asio::awaitable<void> {
        // The refusal happens in the detached provider task and no stream is opened here, so there
        // is nothing to await but time.
        co_await settle();
        CO_ASSERT_TRUE(f.link->close_info.has_value());
        EXPECT_EQ(f.link->close_info->first, 1u);
        EXPECT_EQ(f.link->close_info->second, "permission");
      },
      EventSender(std::nullopt, modes));
  // Back to the defaults first; with the connected mode left at 2 the connection would be refused
  // before a request could reach the throttle.
  modes = EventModes{};
  modes.throttle = 1;
  with_store(
      [](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
        const Hash h = co_await add(store, bytes_of(100, 1));
        auto r = co_await fetch(f.client, protocol::GetRequest::blob(h));
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(f.link->responses.back()->reset_code, std::optional<std::uint64_t>(1));
      },
      EventSender(std::nullopt, modes));
}

TEST_F(ProviderTest, UpdatesInOrderAndSilentChannel) {
  auto [tx, rx] = support::async::channel<events::ProviderMessage>(16);
  EventModes modes;
  modes.get = 4;
  with_store(
      [&rx](store::fs::FsStore& store, Fixture& f) -> asio::awaitable<void> {
        const auto data = bytes_of(40000, 6);  // 3 groups, 2 parents
        const Hash h = co_await add(store, data);
        auto ex = co_await asio::this_coro::executor;
        std::vector<events::proto::RequestUpdate> updates;
        bool closed = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto m = co_await rx.recv();
              if (!m) co_return;
              auto* a = std::get_if<events::RequestAsked<protocol::GetRequest>>(&*m);
              if (!a) co_return;
              // The update receiver is taken out before the verdict goes out, since the provider
              // may start sending updates as soon as it is allowed to serve.
              auto updates_rx = std::move(a->updates);
              (void)a->tx.send(events::Verdict{});
              while (auto u = co_await updates_rx.recv()) updates.push_back(std::move(*u));
              // Reached when the update channel closes, so it shows that the provider let go of
              // its sender after the transfer.
              closed = true;
            },
            asio::detached);
        auto r = co_await fetch(f.client, protocol::GetRequest::blob(h));
        CO_ASSERT_TRUE(r.has_value());
        // The getter can be done before the consumer task has drained its channel; the pause lets
        // it catch up.
        co_await settle();
        EXPECT_TRUE(closed);
        // One start, one progress update for each of the three groups, and the final counts.
        CO_ASSERT_TRUE(updates.size() == 5);
        EXPECT_EQ(std::get<events::proto::BlobStart>(updates[0]).size, 40000u);
        EXPECT_EQ(std::get<events::proto::BlobProgress>(updates[1]).end_offset, 16384u);
        EXPECT_EQ(std::get<events::proto::BlobProgress>(updates[2]).end_offset, 32768u);
        EXPECT_EQ(std::get<events::proto::BlobProgress>(updates[3]).end_offset, 40000u);
        const auto& done = std::get<events::proto::TransferDone>(updates[4]).counts;
        EXPECT_EQ(done.payload_sent, 40000u);
        // Three leaves are joined by two parents of 64 bytes each, next to the 8-byte size header.
        EXPECT_EQ(done.overhead_sent, 8u + 2 * 64u);
      },
      EventSender(tx, modes));
}

// A store that answers every Bao export from a damaged copy of one blob.
asio::awaitable<void> lying_store(proto::Rx<proto::Command> rx, std::vector<std::uint8_t> data,
                                  std::vector<std::uint8_t> damaged) {
  const auto ob = bao::compute_outboard(data);
  while (auto cmd = co_await rx.recv()) {
    auto* exp = std::get_if<proto::ExportBaoRequest>(&*cmd);
    // Other commands are dropped unanswered; this test sends get requests, which need exports
    // alone.
    if (!exp) continue;
    // The outboard belongs to the undamaged data, so parents verify against the requested hash and
    // the leaf holding the damage does not.
    auto stream = bao::encode_ranges(damaged, ob.outboard, exp->ranges);
    // Send the items as an honest encoder would, without checking.
    const bao::BaoTree tree(data.size());
    // The walk must visit nodes in the order in which encode_ranges wrote them, because `pos`
    // steps through the stream by the size of each item visited.
    bao::PreOrderWalk walk(tree, tree.truncate(exp->ranges));
    // Skips the size header at the front of the encoded stream, which goes out as an item of its
    // own.
    std::size_t pos = 8;
    proto::BaoItem size_item(proto::bao_item::Size{data.size()});
    co_await exp->tx.send(std::move(size_item));
    while (auto item = walk.next()) {
      if (item->kind == bao::TreeItem::Kind::Parent) {
        proto::BaoParent p{item->node, {}};
        std::copy_n(stream->begin() + static_cast<std::ptrdiff_t>(pos), 64, p.pair.begin());
        pos += 64;
        proto::BaoItem parent(std::move(p));
        co_await exp->tx.send(std::move(parent));
      } else {
        auto bytes = std::span(*stream).subspan(pos, item->len);
        pos += item->len;
        proto::BaoItem leaf(proto::BaoLeaf{item->offset, support::SharedBytes::copy_of(bytes)});
        co_await exp->tx.send(std::move(leaf));
      }
    }
    proto::BaoItem done_item(proto::bao_item::Done{});
    co_await exp->tx.send(std::move(done_item));
  }
}

TEST(ProviderCorrupt, GetterDetectsDamagedDataAtTheExactChunk) {
  asio::io_context ioc;
  run(ioc, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto data = bytes_of(40000, 8);
    auto damaged = data;
    // 20000 lies between 16384 and 32767. The first group therefore still verifies and the error
    // has to come from the second.
    damaged[20000] ^= 0x40;  // inside the second group
    auto [tx, rx] = support::async::channel<proto::Command>(8);
    asio::co_spawn(ex, lying_store(std::move(rx), data, damaged), asio::detached);
    Fixture f(ex);
    f.serve(ex, tx);
    const Hash h(bao::compute_outboard(data).root);
    auto r = co_await fetch(f.client, protocol::GetRequest::blob(h));
    CO_ASSERT_TRUE(!r.has_value());
    // The number is the first chunk of the failing group, 16384 / 1024 = 16, not chunk 19 in which
    // the damaged byte lies.
    EXPECT_EQ(r.error().to_string(), "leaf hash mismatch: 16");
    EXPECT_TRUE(r.error().has(get::fsm::DecodeError::LeafHashMismatch));
    // lying_store runs until its channel closes. That takes the end of the connection, which
    // releases the provider's senders, and then the drop of the one held here.
    f.client->close();
    { auto gone = std::move(tx); }
    co_await settle();
  }());
}

// A store whose observations stay open: one bitfield, then nothing, until
// the test ends.
asio::awaitable<void> holding_store(proto::Rx<proto::Command> rx) {
  // Keeps the observations open. If a sender were dropped, the provider would see the updates end
  // and could finish by itself, and the test would pass without the peer's stop being noticed.
  std::vector<proto::Tx<proto::Bitfield>> held;
  while (auto cmd = co_await rx.recv()) {
    auto* obs = std::get_if<proto::ObserveRequest>(&*cmd);
    if (!obs) continue;
    proto::Bitfield half(ChunkRanges::range(0, 16), 40000);
    co_await obs->tx.send(std::move(half));
    held.push_back(std::move(obs->tx));
  }
}

TEST(ProviderObserve, PeerThatStopsReadingEndsTheRequestCleanly) {
  asio::io_context ioc;
  run(ioc, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = support::async::channel<proto::Command>(8);
    asio::co_spawn(ex, holding_store(std::move(rx)), asio::detached);
    EventModes modes;
    modes.observe = 0;
    Fixture f(ex);
    f.serve(ex, tx, EventSender(std::nullopt, modes));
    // holding_store ignores the hash and answers with the same bitfield whatever is asked, so the
    // 40000 below has nothing to do with these 10 bytes.
    const auto req = protocol::Request(protocol::ObserveRequest{Hash::of(bytes_of(10, 1)), {}}).serialize();
    auto watch = co_await raw_request(f, req);
    auto initial = co_await read_item(*watch.recv);
    CO_ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(initial->size, 40000u);
    EXPECT_EQ(initial->ranges, ChunkRanges::range(0, 16));
    // No further update is coming, so the provider cannot learn of this from a failed write. It
    // has to watch for the stop while it waits for the store.
    watch.recv->stop(0);
    co_await settle();
    EXPECT_FALSE(f.link->responses.back()->reset_code.has_value());
    // A peer that loses interest is a normal end for an observation: the response is finished, not
    // reset.
    EXPECT_TRUE(f.link->responses.back()->finished);
    f.client->close();
    { auto gone = std::move(tx); }
    co_await settle();
  }());
}

}  // namespace
}  // namespace varrow_blobs::provider
