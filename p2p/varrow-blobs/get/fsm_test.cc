// The getter's states against answers written by hand on an in-memory
// stream: how each way a response can end or go wrong is reported.
#include "varrow-blobs/get/fsm.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async/testing/run.h"
#include "support/io_error.h"
#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/bao/testing/blob_fixture.h"
#include "varrow-blobs/get/error.h"
#include "varrow-blobs/util/testing/pipe.h"

namespace varrow_blobs::get::fsm {
namespace {

namespace asio = boost::asio;
using protocol::ChunkRanges;
using protocol::GetRequest;
using protocol::ChunkRangesSeq;
using support::async::testing::run;

// A connection with one stream whose answer is `answer`, then ended (or
// reset with `reset`). What the getter wrote lands in `written`.
class OneStream final : public GetStreamPair {
 public:
  // The answer goes straight into the pipe's state before the getter starts, so no writer task has
  // to run beside it. Exactly one of reset_code and finished is set, which gives the reader a
  // definite end after the last byte.
  OneStream(asio::any_io_executor ex, std::vector<std::uint8_t> answer, std::optional<std::uint64_t> reset = {})
      : req_(util::testing::make_pipe(ex, 1 << 20)), resp_(util::testing::make_pipe(ex, 4096)) {
    resp_.state->data.assign(answer.begin(), answer.end());
    if (reset) resp_.state->reset_code = reset;
    else resp_.state->finished = true;
  }
  // Both halves are moved out, so one object serves one request. The pipe's state stays reachable
  // through req_, which is how request() can still show what was written once the getter is done.
  Task<support::Result<StreamHalves>> open_stream_pair() override {
    co_return StreamHalves{std::move(req_.send), std::move(resp_.recv)};
  }
  const util::testing::PipeState& request() const { return *req_.state; }

 private:
  util::testing::Pipe req_, resp_;
};

// Runs a single-blob request to its first failure or to its stats.
Task<support::Result<Stats>> get_one(std::shared_ptr<GetStreamPair> c, GetRequest req) {
  auto connected = co_await start(c, std::move(req)).next();
  if (!connected) co_return std::unexpected(error::from_step(std::move(connected).error()));
  auto next = co_await std::move(*connected).next();
  if (!next) co_return std::unexpected(error::from_step(std::move(next).error()));
  // A request that asks for nothing skips the blob states and arrives here.
  if (auto* closing = std::get_if<AtClosing>(&*next)) co_return co_await std::move(*closing).next();
  // std::get throws on AtStartChild, so a request given to this helper must ask for the root or
  // for nothing at all.
  auto header = std::move(std::get<AtStartRoot>(*next)).next();
  auto content = co_await std::move(header).next();
  if (!content) co_return std::unexpected(error::from_step(std::move(content).error()));
  // Draining discards the items but still checks them, so damage in the content surfaces here as a
  // failed step.
  auto end = co_await std::move(content->first).drain();
  if (!end) co_return std::unexpected(error::from_step(std::move(end).error()));
  auto after = std::move(*end).next_now();
  // Holds only for a request without children; a further offset would give AtStartChild and make
  // std::get throw.
  co_return co_await std::get<AtClosing>(std::move(after)).next();
}

std::vector<std::uint8_t> response_of(const std::vector<std::uint8_t>& data, const ChunkRanges& ranges = ChunkRanges::all()) {
  const auto ob = bao::compute_outboard(data);
  return *bao::encode_ranges(data, ob.outboard, ranges);
}

TEST(GetterFsm, FailuresOfAResponse) {
  // 20480 bytes make leaves of 16384 and 4096 bytes under one 64-byte parent, so with the 8-byte
  // size the whole answer has 20552 bytes.
  const auto data = bao::testing::blob_bytes(20480, 3);  // one parent, two leaves
  const Hash h(bao::compute_outboard(data).root);
  const auto whole = response_of(data);
  auto corrupt = whole;
  // This is byte 5 of the second leaf, at offset 16461. The parent and the first leaf still
  // verify, so the error names the chunk where the second leaf starts: 16384 / 1024 = 16.
  corrupt[8 + 64 + 16384 + 5] ^= 1;  // the second leaf
  auto bad_parent = whole;
  bad_parent[8 + 3] ^= 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> answer;
    std::optional<std::uint64_t> reset;
    std::string text;
    std::optional<support::IoKind> io;
  };
  // Where the answer stops decides the error. A cut between items, at 8 or at 8 + 64 + 16384 =
  // 16456 bytes, names the parent or chunk that is missing; a cut inside an item, such as 100
  // bytes into the first leaf or 3 bytes into the size, is an InvalidData I/O error. No byte at
  // all where the size is due means the blob was not found.
  std::vector<Case> cases{
      {"nothing where the size is due", {}, std::nullopt, "not found", std::nullopt},
      {"reset where the size is due", {}, 3, "", support::IoKind::ConnectionReset},
      {"three bytes of the size", {1, 2, 3}, std::nullopt, "io: ", support::IoKind::InvalidData},
      {"a damaged second leaf", corrupt, std::nullopt, "leaf hash mismatch: 16", std::nullopt},
      {"a damaged parent", bad_parent, std::nullopt, "parent hash mismatch: TreeNode(1)", std::nullopt},
      {"cut before a leaf", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8 + 64 + 16384), std::nullopt,
       "chunk not found 16", std::nullopt},
      {"cut inside a leaf", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8 + 64 + 100), std::nullopt,
       "read: ", support::IoKind::InvalidData},
      {"cut before the parent", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8), std::nullopt,
       "parent not found TreeNode(1)", std::nullopt},
      {"size 0 for a hash that is not empty", std::vector<std::uint8_t>(8, 0), std::nullopt, "leaf hash mismatch: 0",
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ioc;
    // The coroutine reaches its captures through the closure, a temporary that lives until the end
    // of this full expression. Calling it inside the argument of run() keeps it alive while the
    // task is driven.
    auto r = run(ioc, [&]() -> Task<support::Result<Stats>> {
      auto conn = std::make_shared<OneStream>(co_await asio::this_coro::executor, c.answer, c.reset);
      co_return co_await get_one(conn, GetRequest::blob(h));
    }());
    ASSERT_FALSE(r.has_value());
    if (!c.text.empty()) {
      // Only the start of the text is compared, so the I/O cases leave the wording after "io: " or
      // "read: " open.
      EXPECT_EQ(r.error().to_string().substr(0, c.text.size()), c.text);
    }
    if (c.io) {
      // The I/O error may sit below the getter's own error, so it is looked up by category in the
      // chain.
      const auto* link = r.error().find(support::io_category());
      ASSERT_NE(link, nullptr);
      EXPECT_EQ(link->code, *c.io);
    }
  }
}

TEST(GetterFsm, CountsExtraByteAndEmptyRequest) {
  const auto data = bao::testing::blob_bytes(20480, 4);
  const Hash h(bao::compute_outboard(data).root);
  auto answer = response_of(data);
  answer.push_back(0xaa);  // logged only
  asio::io_context ioc;
  run(ioc, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<OneStream>(ex, answer);
    auto stats = co_await get_one(conn, GetRequest::blob(h));
    CO_ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->counters.payload_bytes_read, 20480u);
    // The 8-byte size and the 64-byte parent make 72; the leaves count as payload, and the extra
    // 0xaa appears in neither counter.
    EXPECT_EQ(stats->counters.other_bytes_read, 72u);
    EXPECT_EQ(stats->counters.other_bytes_written, 39u);
    EXPECT_EQ(stats->counters.payload_bytes_written, 0u);
    // The whole request counts as other bytes, so the counter above must equal what reached the
    // pipe.
    EXPECT_EQ(conn->request().data.size(), 39u);
    EXPECT_TRUE(conn->request().finished);

    // Nothing asked: straight to closing, which checks the end of the stream.
    auto none = std::make_shared<OneStream>(ex, std::vector<std::uint8_t>{});
    GetRequest nothing{h, ChunkRangesSeq{}};
    auto s = co_await get_one(none, std::move(nothing));
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->counters.other_bytes_read, 0u);

    // Children only: the first state is the start of child 1.
    auto kids = std::make_shared<OneStream>(ex, std::vector<std::uint8_t>{});
    // Offset 0 is the root and offset 1 its first child, so leaving out 0 makes the getter skip
    // the root. The steps are called by hand because get_one() accepts no request that starts at a
    // child.
    GetRequest kids_req{h, ChunkRangesSeq(ChunkRangesSeq::Entries{{1, ChunkRanges::all()}})};
    auto connected = co_await start(kids, std::move(kids_req)).next();
    CO_ASSERT_TRUE(connected.has_value());
    auto first = co_await std::move(*connected).next();
    CO_ASSERT_TRUE(first.has_value());
    auto* child = std::get_if<AtStartChild>(&*first);
    CO_ASSERT_TRUE(child != nullptr);
    EXPECT_EQ(child->offset(), 1u);
  }());
}

TEST(GetterFsm, RequestAboveTheLimitIsNotSent) {
  // Alternating sets make every entry count; about 3 bytes each.
  std::vector<ChunkRanges> sets;
  for (std::size_t i = 0; i < 450000; ++i) sets.push_back(i % 2 ? ChunkRanges{} : ChunkRanges::all());
  GetRequest req{Hash::empty(), ChunkRangesSeq::from_ranges(sets)};
  // Guards the premise: if the encoding got denser or the limit rose, the test would fail here and
  // not further down.
  ASSERT_GT(protocol::Request(req).serialize().size(), protocol::kMaxRequestSize);
  asio::io_context ioc;
  run(ioc, [&]() -> Task<void> {
    auto conn = std::make_shared<OneStream>(co_await asio::this_coro::executor, std::vector<std::uint8_t>{});
    // Opening the stream succeeds even for this request; the size is checked in the step after it,
    // before the first byte is written.
    auto connected = co_await start(conn, std::move(req)).next();
    CO_ASSERT_TRUE(connected.has_value());
    auto next = co_await std::move(*connected).next();
    CO_ASSERT_TRUE(!next.has_value());
    EXPECT_EQ(error::from_step(next.error()).to_string(), "request too big");
    EXPECT_TRUE(conn->request().data.empty());
  }());
}

}  // namespace
}  // namespace varrow_blobs::get::fsm
