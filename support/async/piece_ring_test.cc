/*
 * Runs both rings against an in-memory file and an in-memory sink, with the coroutine side on an
 * io_context and the blocking side on a thread pool. Reader cases call next until an empty piece
 * or an error; writer cases repeat room, fill and hand_on, then call finish, except where the ring
 * is dropped on purpose. The fakes are shared with the work functions, so pool work can outlast
 * the coroutine that started it.
 */
#include "support/async/piece_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/async/testing/run.h"

namespace support::async {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using testing::run;

// Multiplying by 7 alone would repeat every 256 bytes; the quotient breaks that up. Byte 0 is 0,
// while byte 256 is 1792 + 1, which is 1 modulo 256.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// The label is 8 characters long, and stol skips the blanks after it and stops at the unit. Where
// the line cannot be read the result is -1 both times, so a difference of two readings is 0.
long anonymous_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Lets what is queued on the caller's context run (the ring's own task).
asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  // Each post goes to the back of the executor's queue, so handlers already waiting there run
  // first. This yields the context but does not wait for work still running on a pool.
  for (int i = 0; i < 64; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// A file of `source` read `chunk` bytes at a time at most, failing at read
// number `fail_at` (none when 0).
struct FakeFile {
  Bytes source;
  std::size_t chunk;
  int fail_at = 0;
  std::size_t at = 0;
  int reads = 0;
  Result<std::size_t> read(std::span<std::uint8_t> out) {
    // Counting starts at 1, so a fail_at of 0 never matches. A failed read leaves `at` where it
    // was.
    if (++reads == fail_at) return fail("disk on fire");
    // Once everything is read the last term is 0, and the 0 returned is the ring's end mark. No
    // lock is needed, as the ring awaits each read before it starts another.
    std::size_t n = std::min({out.size(), chunk, source.size() - at});
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  }
};

TEST(PoolReader, PiecesComeInOrderAndEachStaysUntilTheNext) {
  // Reads shorter than a buffer, more pieces than buffers; the caller holds
  // each piece while the reads run ahead into the other buffers.
  asio::io_context ioc;
  asio::thread_pool pool(2);
  // The 64-byte buffers cap each read, so 1000 bytes come as 15 pieces of 64 and one of 40,
  // followed by the empty piece.
  auto file = std::make_shared<FakeFile>(FakeFile{pattern(1000), 70});
  auto got = run(ioc, [](asio::any_io_executor pool, std::shared_ptr<FakeFile> file) -> asio::awaitable<Bytes> {
    auto ex = co_await asio::this_coro::executor;
    PoolReader ring(ex, pool, 3, 64, [file](std::span<std::uint8_t> out) { return file->read(out); });
    Bytes got;
    while (true) {
      auto piece = co_await ring.next();
      if (!piece) {
        ADD_FAILURE() << piece.error().to_string();
        break;
      }
      if (piece->empty()) break;
      // The copy is made before the reads get time to run ahead; had the ring refilled the held
      // buffer meanwhile, the comparison below would differ.
      const Bytes copy(piece->begin(), piece->end());
      co_await settle();
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), piece->begin(), piece->end()));
      got.insert(got.end(), piece->begin(), piece->end());
    }
    co_return got;
  }(pool.get_executor(), file));
  EXPECT_EQ(got, file->source);
}

TEST(PoolReader, AFailedReadEndsThePiecesWithItsError) {
  asio::io_context ioc;
  asio::thread_pool pool(1);
  // Reads 1 and 2 give 64 bytes each and read 3 fails, so 128 good bytes must arrive before the
  // error does.
  auto file = std::make_shared<FakeFile>(FakeFile{pattern(1000), 64, 3});
  run(ioc, [](asio::any_io_executor pool, std::shared_ptr<FakeFile> file) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PoolReader ring(ex, pool, 2, 64,
                    [file](std::span<std::uint8_t> out) { return file->read(out); });
    std::size_t good = 0;
    while (true) {
      auto piece = co_await ring.next();
      if (!piece) {
        EXPECT_EQ(piece.error().to_string(), "disk on fire");
        break;
      }
      // An empty piece means a normal end, so a failed read must not show up as one.
      CO_ASSERT_TRUE(!piece->empty());
      good += piece->size();
    }
    EXPECT_EQ(good, 128u);
  }(pool.get_executor(), file));
}

// What the pool was given, in order.
struct Written {
  std::mutex mutex;
  Bytes bytes;
  int writes = 0;
  int fail_at = 0;
  Status write(std::span<const std::uint8_t> in) {
    // A slow disk: the stream side runs ahead into the other buffers.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mutex);
    // The failing write counts but appends nothing, so `bytes` holds only the pieces written
    // before it.
    if (++writes == fail_at) return fail("disk full");
    bytes.insert(bytes.end(), in.begin(), in.end());
    return {};
  }
};

TEST(PoolWriter, PiecesAreWrittenInOrderAndABufferIsRefilledOnlyOnceWritten) {
  asio::io_context ioc;
  asio::thread_pool pool(2);
  const Bytes source = pattern(1000);
  auto written = std::make_shared<Written>();
  run(ioc, [](asio::any_io_executor pool, const Bytes& source,
         std::shared_ptr<Written> written) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // With 50 bytes a turn the source takes 20 pieces, so the two buffers must be reused many
    // times.
    PoolWriter ring(ex, pool, 2, 64,
                    [written](std::span<const std::uint8_t> in) { return written->write(in); });
    std::size_t at = 0;
    while (at < source.size()) {
      auto room = co_await ring.room();
      CO_ASSERT_TRUE(room);
      // Short fills as a stream gives them; a buffer still being written
      // would be overwritten here.
      const std::size_t n = std::min<std::size_t>({room->size(), 50, source.size() - at});
      std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), n, room->begin());
      // Fills the 14 or more bytes past the piece with a marker; it would appear in the result if
      // more than the `n` bytes handed on were written.
      std::fill(room->begin() + static_cast<std::ptrdiff_t>(n), room->end(), 0xee);
      at += n;
      CO_ASSERT_TRUE(co_await ring.hand_on(n));
    }
    auto done = co_await ring.finish();
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(done) << done.error().to_string();
  }(pool.get_executor(), source, written));
  EXPECT_EQ(written->bytes, source);
}

TEST(PoolWriter, AFailedWriteEndsTheRingAndFinishGivesItsError) {
  asio::io_context ioc;
  asio::thread_pool pool(1);
  auto written = std::make_shared<Written>();
  written->fail_at = 2;
  run(ioc, [](asio::any_io_executor pool, std::shared_ptr<Written> written) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PoolWriter ring(ex, pool, 2, 16,
                    [written](std::span<const std::uint8_t> in) { return written->write(in); });
    int handed = 0;
    while (true) {
      auto room = co_await ring.room();
      if (!room) break;
      if (!co_await ring.hand_on(room->size())) break;
      ++handed;
    }
    // Only a lower bound holds: the second write cannot fail before two pieces are handed on, but
    // the first buffer may come back in time for a third.
    EXPECT_GE(handed, 2);
    auto done = co_await ring.finish();
    CO_ASSERT_TRUE(!done);
    EXPECT_EQ(done.error().to_string(), "disk full");
  }(pool.get_executor(), written));
  EXPECT_EQ(written->bytes.size(), 16u);
}

TEST(PoolWriter, ARingDroppedMidWriteLeavesThePoolItsBuffer) {
  // The stream side gives up (its read failed) while the pool still writes
  // a piece: the write goes on with the bytes it was handed.
  asio::io_context ioc;
  asio::thread_pool pool(1);
  auto written = std::make_shared<Written>();
  run(ioc, [](asio::any_io_executor pool, std::shared_ptr<Written> written) -> asio::awaitable<void> {
    std::promise<void> release;
    // A shared_future can be copied, which std::function requires of the lambda that captures it;
    // a plain future would make that lambda move-only.
    auto go = release.get_future().share();
    // Set by the write itself, so the ring is dropped only once the write is under way. The loop
    // that polls it posts rather than blocks, because the ring's task needs this context to pass
    // the piece to the pool.
    auto started = std::make_shared<std::atomic<bool>>(false);
    struct Release {  // after the ring is gone, however this ends
      std::promise<void>& p;
      // `after` is declared outside the ring's block, so it is destroyed after the ring. It also
      // covers an early exit by an assertion, where the pool's only thread would otherwise stay
      // blocked and the join would hang.
      ~Release() { p.set_value(); }
    } after{release};
    {
      auto ex = co_await asio::this_coro::executor;
      PoolWriter ring(ex, pool, 2, 32,
                      [go, written, started](std::span<const std::uint8_t> in) {
                        *started = true;
                        go.wait();
                        return written->write(in);
                      });
      auto room = co_await ring.room();
      CO_ASSERT_TRUE(room);
      const Bytes source = pattern(32);
      std::copy(source.begin(), source.end(), room->begin());
      CO_ASSERT_TRUE(co_await ring.hand_on(32));
      while (!*started) co_await asio::post(ex, asio::use_awaitable);
    }
  }(pool.get_executor(), written));
  // Nothing awaits the write once the ring is dropped, so the pool must be joined before the bytes
  // are compared.
  pool.join();
  EXPECT_EQ(written->bytes, pattern(32));
}

// A transfer of a small file through rings of large buffers costs the
// pages the file fills, not every buffer whole.
TEST(PieceRings, ASmallTransferCostsOnlyThePagesItFills) {
  constexpr std::size_t kBuffers = 8, kSize = 4 << 20;
  asio::io_context ioc;
  asio::thread_pool pool(2);
  const Bytes source = pattern(1000);
  // The chunk is the whole source, so one read gives all 1000 bytes and the next gives 0.
  auto file = std::make_shared<FakeFile>(FakeFile{source, source.size()});
  auto written = std::make_shared<Written>();
  run(ioc, [](asio::any_io_executor pool, std::shared_ptr<FakeFile> file,
              std::shared_ptr<Written> written) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Taken before the rings exist, so their buffers count in the growth. The limit of 8 << 10 KiB
    // is 8 MiB, against 2 rings of 8 buffers of 4 MiB.
    const long before = anonymous_resident_kib();
    PoolReader reader(ex, pool, kBuffers, kSize, [file](std::span<std::uint8_t> out) { return file->read(out); });
    PoolWriter writer(ex, pool, kBuffers, kSize,
                      [written](std::span<const std::uint8_t> in) { return written->write(in); });
    while (true) {
      auto piece = co_await reader.next();
      CO_ASSERT_TRUE(piece);
      if (piece->empty()) break;
      auto room = co_await writer.room();
      CO_ASSERT_TRUE(room);
      // The piece stays valid across the wait for room, since its buffer goes back only at the
      // following next.
      std::copy(piece->begin(), piece->end(), room->begin());
      CO_ASSERT_TRUE(co_await writer.hand_on(piece->size()));
    }
    // Both rings are alive, with every buffer made: 64 MiB whole.
    EXPECT_LT(anonymous_resident_kib() - before, 8 << 10);
    auto done = co_await writer.finish();
    EXPECT_TRUE(done);
  }(pool.get_executor(), file, written));
  EXPECT_EQ(written->bytes, source);
}

}  // namespace
}  // namespace support::async
