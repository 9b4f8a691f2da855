// A ring of equal buffers that the pieces of one transfer take turns in,
// between a coroutine that moves them through a stream and work on a
// blocking pool; the two kinds are mirror images:
//
// - PoolReader: the pool fills the buffers (a file read) and the caller
//   takes the pieces in order (and writes them out).
// - PoolWriter: the caller fills the buffers (a stream read) and hands them
//   on; the pool takes them in order (a hash, a file write) and hands each
//   buffer back once it is done with it.
//
// The pool's side runs as a task of its own that holds a buffer while its
// work runs, so up to `count` pieces wait on one side while the other is
// slow: a read that waits for the disk, or a write while the disk catches
// up, holds the stream back only once every buffer is taken. The pool's
// work holds the buffers and the work's own function, so a transfer that
// ends early never frees what the pool still uses; dropping a ring aborts
// its pool side at its next wait.
//
// Thread-safety: one coroutine uses a ring; its pool side runs on a strand
// of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/async/channel.h"
#include "support/async/task_handle.h"
#include "support/error.h"

namespace support::async {

namespace detail {

// A buffer in use: which one and how many of its bytes count.
struct Piece {
  std::size_t index = 0;
  std::size_t size = 0;
};

}  // namespace detail

class PoolReader {
 public:
  // Fills the buffer from the start; 0 is the end.
  using Read = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

  // `read` runs on `pool`, the ring's task on `home`.
  PoolReader(const boost::asio::any_io_executor& home, boost::asio::any_io_executor pool,
             std::size_t count, std::size_t size, Read read);

  // The next piece, in order; empty at the end. It stays as it is until the
  // next call, which hands its buffer back. Fails with the first read's
  // failure, or with CommonError::Closed when the reads ended without one.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> next();

 private:
  struct State;
  PoolReader(const boost::asio::any_io_executor& home, boost::asio::any_io_executor pool,
             std::shared_ptr<State> state,
             std::pair<Sender<std::size_t>, Receiver<std::size_t>> free,
             std::pair<Sender<detail::Piece>, Receiver<detail::Piece>> pieces);
  static boost::asio::awaitable<Status> run(std::shared_ptr<State> state,
                                            boost::asio::any_io_executor pool,
                                            Receiver<std::size_t> free,
                                            Sender<detail::Piece> pieces);

  std::shared_ptr<State> state_;
  Sender<std::size_t> free_;
  Receiver<detail::Piece> pieces_;
  TaskHandle<Status> reads_;
  std::optional<std::size_t> held_;  // the buffer of the piece `next` gave last
};

class PoolWriter {
 public:
  // Takes a piece's bytes.
  using Write = std::function<Status(std::span<const std::uint8_t>)>;

  // `write` runs on `pool`, the ring's task on `home`.
  PoolWriter(const boost::asio::any_io_executor& home, boost::asio::any_io_executor pool,
             std::size_t count, std::size_t size, Write write);

  // A free buffer to fill; none once the writes ended (finish tells why).
  boost::asio::awaitable<std::optional<std::span<std::uint8_t>>> room();
  // Hands on the first `size` bytes of the buffer `room` gave last; false
  // once the writes ended.
  boost::asio::awaitable<bool> hand_on(std::size_t size);
  // Ends the pieces and waits until the writes took those handed on: the
  // first write's failure, or success.
  boost::asio::awaitable<Status> finish();

 private:
  struct State;
  PoolWriter(const boost::asio::any_io_executor& home, boost::asio::any_io_executor pool,
             std::shared_ptr<State> state,
             std::pair<Sender<detail::Piece>, Receiver<detail::Piece>> pieces,
             std::pair<Sender<std::size_t>, Receiver<std::size_t>> free);
  static boost::asio::awaitable<Status> run(std::shared_ptr<State> state,
                                            boost::asio::any_io_executor pool,
                                            Receiver<detail::Piece> pieces,
                                            Sender<std::size_t> free);

  std::shared_ptr<State> state_;
  std::optional<Sender<detail::Piece>> pieces_;  // dropped by finish, which ends the pieces
  Receiver<std::size_t> free_;
  TaskHandle<Status> writes_;
  std::optional<std::size_t> filling_;  // the buffer `room` gave last
};

}  // namespace support::async
