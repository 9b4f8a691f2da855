// An in-memory stream pair for tests: what the send end writes, the receive
// end reads, with the QUIC stream's ways of ending (finish, reset, stop, a
// lost connection). Single-threaded: both ends live on one io_context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "varrow-blobs/util/stream.h"

namespace varrow_blobs::util::testing {

struct PipeState;

class PipeRecv final : public stream::RecvStream {
 public:
  explicit PipeRecv(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  stream::Task<support::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  void stop(std::uint64_t code) override;
  std::size_t reads = 0;  // polls that delivered data

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeSend final : public stream::SendStream {
 public:
  explicit PipeSend(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  stream::Task<support::Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override;
  stream::Task<support::Result<std::optional<std::uint64_t>>> stopped() override;
  void finish() override;
  void reset(std::uint64_t code) override;
  std::size_t writes = 0;

 private:
  std::shared_ptr<PipeState> s_;
};

struct Pipe {
  std::unique_ptr<PipeSend> send;
  std::unique_ptr<PipeRecv> recv;
  std::shared_ptr<PipeState> state;
  // Ends both halves as a lost connection does.
  void lose_connection();
};

// `max_io` bounds the bytes one read or write moves, to exercise loops.
Pipe make_pipe(boost::asio::any_io_executor ex, std::size_t max_io = 7);

struct PipeState {
  explicit PipeState(boost::asio::any_io_executor ex) : wake(ex) {}
  std::deque<std::uint8_t> data;
  bool finished = false;
  bool lost = false;
  std::optional<std::uint64_t> reset_code;
  std::optional<std::uint64_t> stop_code;
  std::size_t max_io = 7;
  boost::asio::steady_timer wake;
  void notify() { wake.cancel(); }
};

}  // namespace varrow_blobs::util::testing
