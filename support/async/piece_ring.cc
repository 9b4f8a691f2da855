#include "support/async/piece_ring.h"

#include <cstdio>
#include <cstdlib>

#include "support/async/on_pool.h"
#include "support/page_buffer.h"

namespace asio = boost::asio;

namespace support::async {

namespace {

// From the system: a ring is sized for a transfer's largest pieces and
// most transfers are small files.
std::vector<PageBuffer> make_buffers(std::size_t count, std::size_t size) {
  std::vector<PageBuffer> buffers;
  buffers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) buffers.emplace_back(size);
  return buffers;
}

// A queue of free buffers that holds them all.
std::pair<Sender<std::size_t>, Receiver<std::size_t>> all_free(std::size_t count) {
  auto ends = channel<std::size_t>(count);
  for (std::size_t i = 0; i < count; ++i) (void)ends.first.try_send(i);
  return ends;
}

[[noreturn]] void nothing_to_hand_on() {
  std::fputs("support::async::PoolWriter: hand_on without a buffer from room\n", stderr);
  std::abort();
}

}  // namespace

struct PoolReader::State {
  std::vector<PageBuffer> buffers;
  Read read;
};

PoolReader::PoolReader(const asio::any_io_executor& home, asio::any_io_executor pool,
                       std::size_t count, std::size_t size, Read read)
    : PoolReader(home, std::move(pool),
                 std::make_shared<State>(State{make_buffers(count, size), std::move(read)}),
                 all_free(count), channel<detail::Piece>(count)) {}

PoolReader::PoolReader(const asio::any_io_executor& home, asio::any_io_executor pool,
                       std::shared_ptr<State> state,
                       std::pair<Sender<std::size_t>, Receiver<std::size_t>> free,
                       std::pair<Sender<detail::Piece>, Receiver<detail::Piece>> pieces)
    : state_(std::move(state)),
      free_(std::move(free.first)),
      pieces_(std::move(pieces.second)),
      reads_(spawn_task(home, run(state_, std::move(pool), std::move(free.second),
                                  std::move(pieces.first)))) {}

// Reads into the buffers handed to it, in order, each on the pool, and
// passes each piece on; the last piece passed is an empty one. Ends after
// that, when the ring is gone (success), or with the first read's failure.
asio::awaitable<Status> PoolReader::run(std::shared_ptr<State> state, asio::any_io_executor pool,
                                        Receiver<std::size_t> free, Sender<detail::Piece> pieces) {
  while (true) {
    auto index = co_await free.recv();
    if (!index) co_return Status{};
    auto n = co_await on_pool(
        pool, [](const std::shared_ptr<State>& state, std::size_t which) { return state->read(state->buffers[which].bytes()); },
        state, *index);
    if (!n) co_return std::unexpected(std::move(n.error()));
    auto passed = co_await pieces.send(detail::Piece{*index, *n});
    if (!passed || *n == 0) co_return Status{};
  }
}

asio::awaitable<Result<std::span<const std::uint8_t>>> PoolReader::next() {
  if (held_) (void)free_.try_send(*std::exchange(held_, std::nullopt));
  // Fails only once the reads are over, whose own result tells why.
  auto piece = co_await pieces_.recv();
  if (!piece) {
    auto read = co_await reads_.join();
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return fail(CommonError::Closed);
  }
  held_ = piece->index;
  co_return std::span<const std::uint8_t>(state_->buffers[piece->index].bytes()).first(piece->size);
}

struct PoolWriter::State {
  std::vector<PageBuffer> buffers;
  Write write;
};

PoolWriter::PoolWriter(const asio::any_io_executor& home, asio::any_io_executor pool,
                       std::size_t count, std::size_t size, Write write)
    : PoolWriter(home, std::move(pool),
                 std::make_shared<State>(State{make_buffers(count, size), std::move(write)}),
                 channel<detail::Piece>(count), all_free(count)) {}

PoolWriter::PoolWriter(const asio::any_io_executor& home, asio::any_io_executor pool,
                       std::shared_ptr<State> state,
                       std::pair<Sender<detail::Piece>, Receiver<detail::Piece>> pieces,
                       std::pair<Sender<std::size_t>, Receiver<std::size_t>> free)
    : state_(std::move(state)),
      pieces_(std::move(pieces.first)),
      free_(std::move(free.second)),
      writes_(spawn_task(home, run(state_, std::move(pool), std::move(pieces.second),
                                   std::move(free.first)))) {}

// Writes the pieces in the order they come, each on the pool, and hands
// each buffer back once it is written. Ends when the pieces end (success)
// or the ring is gone; the first failure to write ends it with that error.
asio::awaitable<Status> PoolWriter::run(std::shared_ptr<State> state, asio::any_io_executor pool,
                                        Receiver<detail::Piece> pieces, Sender<std::size_t> free) {
  while (true) {
    auto piece = co_await pieces.recv();
    if (!piece) {
      if (piece.error().is(CommonError::Closed)) co_return Status{};
      co_return std::unexpected(std::move(piece.error()));
    }
    auto wrote = co_await on_pool(
        pool,
        [](const std::shared_ptr<State>& state, const detail::Piece& piece) {
          return state->write(std::span<const std::uint8_t>(state->buffers[piece.index].bytes()).first(piece.size));
        },
        state, *piece);
    if (!wrote) co_return wrote;
    auto back = co_await free.send(piece->index);
    if (!back) co_return Status{};  // the ring is gone
  }
}

asio::awaitable<std::optional<std::span<std::uint8_t>>> PoolWriter::room() {
  // Fails only once the writes are over.
  auto index = co_await free_.recv();
  if (!index) co_return std::nullopt;
  filling_ = *index;
  co_return state_->buffers[*index].bytes();
}

asio::awaitable<bool> PoolWriter::hand_on(std::size_t size) {
  if (!filling_ || !pieces_) nothing_to_hand_on();
  auto handed = co_await pieces_->send(detail::Piece{*std::exchange(filling_, std::nullopt), size});
  co_return handed.has_value();
}

asio::awaitable<Status> PoolWriter::finish() {
  pieces_.reset();
  filling_.reset();
  co_return co_await writes_.join();
}

}  // namespace support::async
