/*
 * Checks the stream reads and writes, and then the verified reader, over in-memory pipes. Each
 * test body is a coroutine that run drives to its end on its own io_context, while feed starts a
 * second coroutine there that writes the input and finishes the stream. Reader and writer
 * therefore take turns on one thread, with no locking. The error tests compare the kind, the text
 * or both, since callers tell a clean end from a broken stream by them.
 */
#include "varrow-blobs/util/stream.h"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "varrow-blobs/bao/encode.h"
#include "varrow-blobs/bao/outboard.h"
#include "varrow-blobs/bao/testing/blob_fixture.h"
#include "varrow-blobs/protocol/request.h"
#include "varrow-blobs/util/testing/pipe.h"
#include "varrow-blobs/util/verified_reader.h"

namespace varrow_blobs::util {
namespace {

namespace asio = boost::asio;
using stream::Task;
using support::IoKind;
using testing::Pipe;
using Bytes = std::vector<std::uint8_t>;

// Runs `body` to completion on a fresh io_context.
void run(std::function<Task<void>(asio::any_io_executor)> body) {
  // The spawned lambda borrows body, ctx and done; that holds because ctx.run() does not return
  // before the work is over. With a detached completion an exception would go unnoticed, and a
  // coroutine that waits for ever just lets run() return, so done is what reveals both.
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    co_await body(ctx.get_executor());
    done = true;
  }, asio::detached);
  ctx.run();
  EXPECT_TRUE(done) << "the test body did not finish";
}

// Takes the bytes by value because the coroutine outlives the call that spawned it; the frame owns
// them until the last write.
Task<void> write_and_finish(stream::SendStream& s, Bytes bytes) {
  auto r = co_await s.send(bytes);
  EXPECT_TRUE(r);
  s.finish();
}

// Returns without waiting for the writer, which keeps a reference to the send stream; that stream
// has to live until the writer is finished.
void feed(asio::any_io_executor ex, Pipe& p, Bytes bytes) {
  asio::co_spawn(ex, write_and_finish(*p.send, std::move(bytes)), asio::detached);
}

std::string text(const support::Error& e) { return e.to_string(); }

TEST(Stream, RecvExactAndRecvBytes) {
  run([](asio::any_io_executor ex) -> Task<void> {
    // An end before any byte: UnexpectedEof with an empty message.
    Pipe ended = testing::make_pipe(ex);
    ended.send->finish();
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await ended.recv->recv_exact(buf);
    EXPECT_FALSE(r);
    // The ASSERT macros contain a plain return, which a coroutine may not use, so an if guards the
    // access to the error instead.
    if (!r) {
      EXPECT_EQ(support::io_kind(r.error()), IoKind::UnexpectedEof);
      EXPECT_EQ(text(r.error()), "");
    }

    // Three of the eight bytes arrive, so the end falls inside the item and the kind changes to
    // InvalidData.
    Pipe three = testing::make_pipe(ex);
    feed(ex, three, {1, 2, 3});
    r = co_await three.recv->recv_exact(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(support::io_kind(r.error()), IoKind::InvalidData);
      EXPECT_EQ(text(r.error()), "");
    }

    // The limit is far above the 100 bytes sent. The first buffer of 16384 already comes back
    // short, so the read ends without growing and is trimmed to 100.
    Pipe hundred = testing::make_pipe(ex);
    feed(ex, hundred, Bytes(100, 0x5a));
    auto b = co_await hundred.recv->recv_bytes(1048576);
    EXPECT_TRUE(b && b->size() == 100 && (*b)[99] == 0x5a);

    // Four bytes for a read of five: recv_bytes_exact reports a partial fill the same way as
    // recv_exact.
    Pipe exact = testing::make_pipe(ex);
    feed(ex, exact, {9, 8, 7, 6});
    auto e = co_await exact.recv->recv_bytes_exact(5);
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_EQ(support::io_kind(e.error()), IoKind::InvalidData);
    }
  });
}

TEST(Stream, ExpectEof) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Pipe ended = testing::make_pipe(ex);
    ended.send->finish();
    auto ok1 = co_await stream::expect_eof(*ended.recv);
    EXPECT_TRUE(ok1);
    Pipe more = testing::make_pipe(ex);
    feed(ex, more, {1});
    auto r = co_await stream::expect_eof(*more.recv);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(text(r.error()), "unexpected data");
    }
  });
}

TEST(Stream, ReadToEndAs) {
  const Hash h = Hash::of(Bytes{1, 2, 3});
  Bytes body;
  record::Writer w(body);
  protocol::GetRequest::blob(h).encode(w);
  // The exact encoded size serves as the limit below, so the first case fills it to the last byte
  // and the second passes it by one.
  const std::size_t m = body.size();
  run([&](asio::any_io_executor ex) -> Task<void> {
    Pipe exact = testing::make_pipe(ex);
    feed(ex, exact, body);
    auto r = co_await stream::read_to_end_as<protocol::GetRequest>(*exact.recv, m);
    EXPECT_TRUE(r && *r == protocol::GetRequest::blob(h));

    Pipe longer = testing::make_pipe(ex);
    // recv_bytes stops at m without complaint; it is the expect_eof after it that finds the extra
    // byte.
    Bytes plus = body;
    plus.push_back(0);
    feed(ex, longer, plus);
    r = co_await stream::read_to_end_as<protocol::GetRequest>(*longer.recv, m);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(text(r.error()), "unexpected data");
    }

    Pipe garbage = testing::make_pipe(ex);
    // Both stream reads succeed here, so the text is the decoder's own, which decode_record wraps
    // as InvalidData.
    feed(ex, garbage, {1, 2, 3});
    r = co_await stream::read_to_end_as<protocol::GetRequest>(*garbage.recv, m);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(support::io_kind(r.error()), IoKind::InvalidData);
      EXPECT_EQ(text(r.error()), "unexpected end of input");
    }
  });
}

TEST(Stream, ReadLengthPrefixed) {
  run([](asio::any_io_executor ex) -> Task<void> {
    using Push = protocol::PushRequest;
    Pipe empty = testing::make_pipe(ex);
    empty.send->finish();
    auto r = co_await stream::read_length_prefixed<Push>(*empty.recv, 1048576);
    EXPECT_FALSE(r);
    if (!r) {
      // The fresh error for an end before the first byte has a text, unlike the empty message that
      // recv_exact gives.
      EXPECT_EQ(text(r.error()), "unexpected end of file");
    }

    Pipe long_varint = testing::make_pipe(ex);
    // Every byte has its continuation bit set, so the length never ends. A u64 needs at most ten
    // groups of seven bits, and the prefix is refused once that is passed.
    feed(ex, long_varint, Bytes(11, 0x80));
    r = co_await stream::read_length_prefixed<Push>(*long_varint.recv, 1048576);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(text(r.error()), "Varint is too large for u64");
    }

    Pipe cut = testing::make_pipe(ex);
    // The stream ends inside the prefix. Each prefix byte is a separate one-byte read, so the kind
    // is still UnexpectedEof and not InvalidData.
    feed(ex, cut, {0x80, 0x80});
    r = co_await stream::read_length_prefixed<Push>(*cut.recv, 1048576);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(support::io_kind(r.error()), IoKind::UnexpectedEof);
    }

    // 1048577 = 0x81 0x80 0x40: refused before any of the body is read.
    Pipe too_big = testing::make_pipe(ex);
    feed(ex, too_big, {0x81, 0x80, 0x40, 1, 2, 3, 4, 5});
    r = co_await stream::read_length_prefixed<Push>(*too_big.recv, 1048576);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(text(r.error()), "length prefix too large");
    }
    // Reading back all five bytes shows that the refusal consumed only the prefix.
    std::array<std::uint8_t, 5> rest{};
    auto ok2 = co_await too_big.recv->recv_exact(rest);
    EXPECT_TRUE(ok2);

    // Exactly the limit: the body is read and decoded; what follows stays.
    Bytes body;
    record::Writer w(body);
    const Push push{Hash::of(Bytes{7}), protocol::ChunkRangesSeq::from_ranges(protocol::ChunkRanges::all())};
    push.encode(w);
    // Pads the encoded request up to the limit. The filler does no harm to the result because
    // decode_record does not look at what is left after the record.
    body.resize(1048576, 0xee);
    // The same varint one lower: 0x40 is 64, and 64 << 14 is 1048576, which equals the limit and
    // so is accepted.
    Bytes framed = {0x80, 0x80, 0x40};
    framed.insert(framed.end(), body.begin(), body.end());
    framed.push_back(0x42);
    Pipe limit = testing::make_pipe(ex, 1 << 20);
    feed(ex, limit, framed);
    // The receive buffer starts at 16384 and reaches the limit after six doublings.
    r = co_await stream::read_length_prefixed<Push>(*limit.recv, 1048576);
    EXPECT_TRUE(r && *r == push);
    std::array<std::uint8_t, 1> after{};
    auto ok3 = co_await limit.recv->recv_exact(after);
    EXPECT_TRUE(ok3);
    EXPECT_EQ(after[0], 0x42);
  });
}

TEST(Stream, SendAndStreamFailures) {
  run([](asio::any_io_executor ex) -> Task<void> {
    Pipe p = testing::make_pipe(ex);
    // An empty send succeeds without a single write to the stream.
    const Bytes nothing;
    auto sent = co_await p.send->send(nothing);
    EXPECT_TRUE(sent);
    EXPECT_EQ(p.send->writes, 0u);
    auto sent20 = co_await p.send->send_bytes(support::SharedBytes(Bytes(20, 1)));
    EXPECT_TRUE(sent20);
    EXPECT_EQ(p.state->data.size(), 20u);

    // The code given to stop reaches the sender through stopped(), and a later send fails with
    // ConnectionReset.
    p.recv->stop(7);
    auto code = co_await p.send->stopped();
    EXPECT_TRUE(code && *code == std::optional<std::uint64_t>(7));
    const Bytes one(1, 1);
    auto w = co_await p.send->send(one);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(support::io_kind(w.error()), IoKind::ConnectionReset);
    }

    // A reset is an error of its own kind, so the receiver cannot mistake an abandoned stream for
    // one that ended.
    Pipe reset = testing::make_pipe(ex);
    reset.send->reset(1);
    Bytes b(1);
    auto r = co_await reset.recv->recv_exact(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(support::io_kind(r.error()), IoKind::ConnectionReset);
    }

    Pipe lost = testing::make_pipe(ex);
    lost.lose_connection();
    r = co_await lost.recv->recv_exact(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(support::io_kind(r.error()), IoKind::NotConnected);
    }
    // With the connection lost, stopped() has to fail; an empty code would mean that the stream
    // was done with normally.
    auto s = co_await lost.send->stopped();
    EXPECT_FALSE(s);
  });
}

// A verified stream carried over the pipe and read item by item.
TEST(VerifiedReader, ReadsAndChecksOverAStream) {
  // Three full groups and a short fourth. A group spans 16 chunks, so chunks 5 to 19 touch the
  // first two groups and the response carries both of them whole.
  auto data = bao::testing::blob_bytes(3 * bao::kGroupSize + 500, 11);
  const auto ob = bao::compute_outboard(data);
  const auto ranges = bao::ChunkRanges::range(5, 20);
  const Bytes encoded = *bao::encode_ranges(data, ob.outboard, ranges);

  struct Outcome {
    Bytes got;
    std::string error;
  };
  // Plays the receiver on the given bytes and collects the leaf data up to the end or the first
  // error, whose text it keeps.
  auto read_all = [&](Bytes stream_bytes) {
    Outcome out;
    run([&](asio::any_io_executor ex) -> Task<void> {
      Pipe p = testing::make_pipe(ex, 1000);
      feed(ex, p, stream_bytes);
      stream::RecvStreamAsyncStreamReader reader(*p.recv);
      auto size = co_await reader.read_array<8>();
      EXPECT_TRUE(size);
      std::uint64_t n = 0;
      // The stream opens with the blob size in eight bytes, lowest first: 01 02 and six zeros give
      // 513. The decoder needs it before it can read any item.
      for (int i = 0; i < 8; ++i) n |= std::uint64_t{(*size)[i]} << (8 * i);
      bao::ResponseDecoder dec(ob.root, n, ranges);
      for (;;) {
        auto item = co_await next_verified_item(dec, reader);
        if (!item) {
          out.error = item.error().to_string();
          break;
        }
        // An empty item inside a successful result marks the end of the response; a failure was
        // handled above.
        if (!*item) break;
        if ((*item)->kind == VerifiedItem::Kind::Leaf) out.got.insert(out.got.end(), (*item)->data.begin(), (*item)->data.end());
      }
    });
    return out;
  };

  Outcome ok = read_all(encoded);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.got, Bytes(data.begin(), data.begin() + 2 * bao::kGroupSize));

  // Cut exactly before the second group, then inside it, then corrupt it.
  const std::size_t second = encoded.size() - bao::kGroupSize;
  EXPECT_EQ(read_all(Bytes(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(second))).error,
            "chunk not found 16");
  EXPECT_EQ(read_all(Bytes(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(second + 10))).error, "");
  Bytes bad = encoded;
  // One flipped bit in the second group must fail that leaf's hash check, reported with the
  // group's first chunk, 16.
  bad[second + 100] ^= 1;
  EXPECT_EQ(read_all(bad).error, "leaf hash mismatch: 16");
  // Only the size is left, so the first parent node is already missing.
  EXPECT_EQ(read_all(Bytes(encoded.begin(), encoded.begin() + 8)).error, "parent not found TreeNode(3)");
}

}  // namespace
}  // namespace varrow_blobs::util
