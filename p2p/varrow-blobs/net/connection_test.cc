// The blob protocol between two real endpoints on loopback, each with a
// real store: fetches byte-exact, a fetch cut midway and resumed, refusals
// reaching the getter as stream resets with their codes, and an observation
// that follows the provider's store while watching for the getter's stop.
#include "varrow-blobs/net/connection.h"

#include <gtest/gtest.h>

#include "support/io_error.h"
#include "varrow-blobs/api/testing/store_fixture.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/net/testing/two_peers.h"
#include "varrow-blobs/util/testing/pipe.h"

namespace varrow_blobs::net {
namespace {

namespace asio = boost::asio;
namespace proto = api::proto;
namespace events = provider::events;
using api::remote::GetProgressItem;
using api::testing::add_part;
using api::testing::bytes;
using protocol::ChunkRanges;
using testing::TwoPeers;
using testing::with_two_peers;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Stores the data and returns its hash. After a failure it records the error and returns a default
// Hash, so the calling test goes on and fails at its own checks.
asio::awaitable<Hash> add(const api::Store& store, const std::vector<std::uint8_t>& data,
                          BlobFormat format = BlobFormat::Raw) {
  auto progress = store.blobs().add_bytes_impl(
      {support::SharedBytes::copy_of(data), format, proto::Scope::global()});
  auto tag = co_await std::move(progress).temp_tag();
  EXPECT_TRUE(tag.has_value()) << tag.error().to_string();
  if (!tag) co_return Hash();
  tag->leak();  // kept: protection is not what these tests look at
  co_return tag->hash_and_format().hash;
}

// Compares the stored blob with `want`, length included, since std::equal is given both ends of
// both ranges. A blob that cannot be read counts as a mismatch.
asio::awaitable<bool> holds(const api::Store& store, const Hash& h,
                            const std::vector<std::uint8_t>& want) {
  auto got = co_await store.blobs().get_bytes(h);
  EXPECT_TRUE(got.has_value()) << got.error().to_string();
  co_return got&& std::equal(got->begin(), got->end(), want.begin(), want.end());
}

// The bytes of a blob of `size` that `present` chunks cover.
std::uint64_t covered_bytes(const ChunkRanges& present, std::uint64_t size) {
  // Boundaries alternate between the start and the end of a range, in chunks of 1024 bytes. An odd
  // count leaves the last range open, so it runs to the end of the blob.
  const auto b = present.boundaries();
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    // Clamping handles a short last chunk. With boundaries {0, 4, 8} and a size of 10000, the
    // first range gives 4096 bytes and the open one 10000 - 8192 = 1808, together 5904.
    const std::uint64_t start = std::min(b[i] * 1024, size);
    const std::uint64_t end = i + 1 < b.size() ? std::min(b[i + 1] * 1024, size) : size;
    n += end - start;
  }
  return n;
}

// The request carries the sender for its own reply, so the call resumes when the store answers it.
asio::awaitable<void> wait_idle(const api::Store& store) {
  auto idle =
      co_await store.call<std::monostate>([](support::async::OneshotSender<std::monostate> tx) {
        return proto::Command(proto::WaitIdleRequest{std::move(tx)});
      });
  EXPECT_TRUE(idle.has_value());
}

TEST(BlobsOverQuic, FetchesABlobAndAHashSequenceByteExact) {
  with_two_peers([](TwoPeers& p) -> asio::awaitable<void> {
    const auto provider = p.provider.store();
    const auto getter = p.getter.store();
    // The size is not a multiple of 1024, so the last chunk is a partial one.
    const auto big = bytes(5 * kMiB + 1234, 1);
    const Hash h = co_await add(provider, big);
    // The children include an empty blob, a single byte, exactly 16 chunks, and a length that ends
    // inside a chunk.
    std::vector<std::vector<std::uint8_t>> kids = {bytes(0, 2), bytes(1, 3), bytes(16384, 4),
                                                   bytes(300000, 5)};
    std::vector<Hash> hashes;
    for (const auto& k : kids) {
      const Hash kh = co_await add(provider, k);
      hashes.push_back(kh);
    }
    const auto seq = HashSeq::from_iter(hashes);
    const std::vector<std::uint8_t> root(seq.bytes().begin(), seq.bytes().end());
    // The root is stored like any blob; its content is the four child hashes in order, 128 bytes.
    const Hash r = co_await add(provider, root, BlobFormat::HashSeq);

    auto conn = co_await p.dial();
    CO_ASSERT_TRUE(conn.has_value());
    auto blobs = BlobsConnection::make(*conn);

    auto raw = co_await getter.remote().fetch(blobs, HashAndFormat::raw(h)).complete();
    CO_ASSERT_TRUE(raw.has_value());
    // The counter covers blob content alone, without the hashes and sizes sent along for
    // verification, so it can be compared with the length directly.
    EXPECT_EQ(raw->counters.payload_bytes_read, big.size());
    const bool big_ok = co_await holds(getter, h, big);
    EXPECT_TRUE(big_ok);

    // The second request of the connection, on its second stream.
    auto all = co_await getter.remote().fetch(blobs, HashAndFormat::hash_seq(r)).complete();
    CO_ASSERT_TRUE(all.has_value());
    // The root counts as payload too: 128 + 0 + 1 + 16384 + 300000 = 316513 bytes.
    EXPECT_EQ(all->counters.payload_bytes_read, root.size() + 1 + 16384 + 300000);
    const bool root_ok = co_await holds(getter, r, root);
    EXPECT_TRUE(root_ok);
    for (std::size_t i = 0; i < kids.size(); ++i) {
      const bool kid_ok = co_await holds(getter, hashes[i], kids[i]);
      EXPECT_TRUE(kid_ok) << "child " << i;
    }
    conn->close(0, "");
  });
}

// Closes the connection once a mebibyte has arrived, measures what the getter kept, then fetches
// again over a new connection. What was kept and what the second fetch reads must add up to the
// whole blob.
TEST(BlobsOverQuic, AFetchCutMidwayResumesWithOnlyTheMissingRanges) {
  with_two_peers([](TwoPeers& p) -> asio::awaitable<void> {
    const auto getter = p.getter.store();
    // Well beyond what QUIC buffers of one stream, so the cut leaves a gap.
    const auto data = bytes(16 * kMiB, 6);
    const Hash h = co_await add(p.provider.store(), data);

    auto first = co_await p.dial();
    CO_ASSERT_TRUE(first.has_value());
    auto progress = getter.remote().fetch(BlobsConnection::make(*first), HashAndFormat::raw(h));
    std::optional<support::Error> failure;
    bool cut = false;
    // Keeps reading after the cut until the progress stream ends, because the error arrives as a
    // later item.
    while (auto item = co_await progress.next()) {
      if (auto* at = std::get_if<api::remote::progress_item::Progress>(&*item)) {
        // Further progress items may follow the close, so the flag makes it happen once.
        if (!cut && at->bytes >= kMiB) {
          first->close(0, "cut");
          cut = true;
        }
      } else if (auto* e = std::get_if<api::remote::progress_item::Error>(&*item)) {
        failure = e->error;
      }
    }
    // Without a cut the fetch would simply have completed, and the rest of the test would show
    // nothing about resuming.
    CO_ASSERT_TRUE(cut);
    CO_ASSERT_TRUE(failure.has_value());
    // Reading a stream of a connection this side closed: NotConnected.
    const auto* io = failure->find(support::io_category());
    CO_ASSERT_TRUE(io != nullptr);
    EXPECT_EQ(io->code, support::IoKind::NotConnected) << failure->to_string();

    // Chunks received before the cut may still be on their way into the store. Measuring before it
    // is idle could give too small a `kept` and break the sum checked below.
    co_await wait_idle(getter);
    auto local = co_await getter.remote().local_for_request(HashAndFormat::raw(h));
    CO_ASSERT_TRUE(local.has_value());
    const std::uint64_t kept = covered_bytes(local->bitfield.ranges(), data.size());
    // Strictly between nothing and everything: either extreme would make the second fetch a full
    // one or an empty one rather than a resumed one.
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, data.size());

    auto second = co_await p.dial();
    CO_ASSERT_TRUE(second.has_value());
    auto resumed = co_await getter.remote()
                       .fetch(BlobsConnection::make(*second), HashAndFormat::raw(h))
                       .complete();
    CO_ASSERT_TRUE(resumed.has_value());
    // A second fetch that started over would read all 16 MiB here.
    EXPECT_EQ(resumed->counters.payload_bytes_read, data.size() - kept);
    const bool whole = co_await holds(getter, h, data);
    EXPECT_TRUE(whole);
    second->close(0, "");
  });
}

// A provider whose consumer answers every get request with `verdict`, or
// drops the question unanswered.
struct Refusal {
  const char* name;
  // The mode for get requests, copied into EventModes::get.
  std::uint8_t get_mode;
  // Whether the consumer sends `verdict`; when false, `verdict` is not used.
  bool answer;
  events::Verdict verdict;
  // The error code the getter must find in the reset of its stream.
  std::uint64_t code;
};

// Both parameters are taken by value: the coroutine is spawned detached and must own the receiver
// and the case it works from. It ends when the channel has no more messages to give.
asio::awaitable<void> answer_gets(support::async::Receiver<events::ProviderMessage> rx, Refusal r) {
  for (;;) {
    auto msg = co_await rx.recv();
    if (!msg) co_return;
    if (auto* ask = std::get_if<events::RequestAsked<protocol::GetRequest>>(&*msg)) {
      if (r.answer) (void)ask->tx.send(r.verdict);
      // The reply sender is destroyed at the end of this block. If nothing was sent through it,
      // the side that asked learns that no verdict will come.
      auto gone = std::move(ask->tx);
    }
  }
}

TEST(BlobsOverQuic, ARefusedRequestResetsTheStreamWithItsCode) {
  // The first and last cases differ only in the mode, yet end in codes 1 and 3: in the first the
  // request is refused without needing a verdict, in the last the missing verdict is itself the
  // reason.
  const std::vector<Refusal> cases = {
      {"refused outright", 5, false, std::nullopt, 1},
      {"permission denied", 2, true, events::AbortReason::PermissionDenied, 1},
      {"limit reached", 2, true, events::AbortReason::LimitReached, 2},
      {"question unanswered", 2, false, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = support::async::channel<events::ProviderMessage>(8);
    events::EventModes modes;
    modes.get = c.get_mode;
    // The body below is a lambda without `mutable`, so its captures are const and a receiver
    // captured directly could not be moved out. Through the shared pointer it can.
    auto consumer =
        std::make_shared<support::async::Receiver<events::ProviderMessage>>(std::move(rx));
    with_two_peers(
        [&c, consumer](TwoPeers& p) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          // Started before the fetch, so that somebody is there to take the question. The receiver
          // is moved out here, which allows one run of the body per consumer.
          asio::co_spawn(ex, answer_gets(std::move(*consumer), c), asio::detached);
          const auto data = bytes(40000, 7);
          const Hash h = co_await add(p.provider.store(), data);
          auto conn = co_await p.dial();
          CO_ASSERT_TRUE(conn.has_value());
          auto r = co_await p.getter.store()
                       .remote()
                       .fetch(BlobsConnection::make(*conn), HashAndFormat::raw(h))
                       .complete();
          CO_ASSERT_TRUE(!r.has_value());
          const auto* io = r.error().find(support::io_category());
          CO_ASSERT_TRUE(io != nullptr);
          // A reset by the peer reaches the getter as StreamError::Reset, which
          // stream_failure_kind turns into ConnectionReset. The code itself is visible only in the
          // text, hence the search below.
          EXPECT_EQ(io->code, support::IoKind::ConnectionReset) << r.error().to_string();
          const auto text = r.error().to_string();
          EXPECT_NE(text.find(fmt::format("stream reset by peer: error {}", c.code)),
                    std::string::npos)
              << text;
          conn->close(0, "");
        },
        events::EventSender(std::move(tx), modes));
  }
}

TEST(BlobsOverQuic, AnObservationFollowsTheStoreUntilTheGetterStops) {
  events::EventModes modes;
  modes.observe = 0;  // served silently
  with_two_peers(
      [](TwoPeers& p) -> asio::awaitable<void> {
        const auto provider = p.provider.store();
        const auto data = bytes(100000, 8);
        // Computed here because the blob is first added in part, and the request needs the hash of
        // the whole.
        const Hash h = Hash::of(data);
        // The first 16 chunks are 16384 of the 100000 bytes, so the observation starts on an
        // incomplete blob.
        const bool head = co_await add_part(provider.blobs(), data, ChunkRanges::range(0, 16));
        CO_ASSERT_TRUE(head);

        auto conn = co_await p.dial();
        CO_ASSERT_TRUE(conn.has_value());
        // The BlobsConnection is a temporary that is gone after this statement; the halves hold
        // the connection themselves.
        auto halves = co_await BlobsConnection::make(*conn)->open_stream_pair();
        CO_ASSERT_TRUE(halves.has_value());
        protocol::ObserveRequest req{h, protocol::RangeSpec(ChunkRanges::all())};
        auto sent = co_await halves->send->send_bytes(
            support::SharedBytes(protocol::Request(req).serialize()));
        CO_ASSERT_TRUE(sent.has_value());
        // Ends the request side; the answer goes on arriving on the receive half.
        halves->send->finish();

        // The first item reports the state at the time of the request; the 4096 limits how long an
        // item may be.
        auto first =
            co_await util::stream::read_length_prefixed<protocol::ObserveItem>(*halves->recv, 4096);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->ranges, ChunkRanges::range(0, 16));
        // The rest arrives while the provider also waits for a stop: the
        // changes still go out, each as what changed, until it is whole.
        const bool rest = co_await add_part(provider.blobs(), data, ChunkRanges::from(16));
        CO_ASSERT_TRUE(rest);
        ChunkRanges seen = first->ranges;
        // The additions may be reported in one change or several, so the loop stops as soon as the
        // blob is whole and gives up after 16.
        for (int i = 0; i < 16 && !seen.is_all(); ++i) {
          auto change = co_await util::stream::read_length_prefixed<protocol::ObserveItem>(
              *halves->recv, 4096);
          CO_ASSERT_TRUE(change.has_value());
          EXPECT_EQ(change->size, data.size());
          // A change lists the chunks whose state flipped, so XOR applies it: 0 to 16 combined
          // with everything from 16 gives all. A chunk reported twice would switch off again and
          // leave `seen` incomplete, which a union would hide.
          seen = seen ^ change->ranges;
        }
        EXPECT_TRUE(seen.is_all());

        // The getter stops reading: the provider's watch ends the answer
        // without writing (a write would fail with the stop).
        halves->recv->stop(0);
        conn->close(0, "");
      },
      events::EventSender(std::nullopt, modes));
}

}  // namespace
}  // namespace varrow_blobs::net
