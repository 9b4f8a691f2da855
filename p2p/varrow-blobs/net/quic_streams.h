// The blob protocol's stream interfaces over the halves of one QUIC stream
// of an endpoint connection, and the conversion of the transport's failures
// into the I/O errors the protocol tells apart by kind:
//
//   the peer reset the stream (read) or stopped it (write)  ConnectionReset
//   the connection was lost or closed                       NotConnected
//   the stream was already closed                           NotConnected
//
// A converted error prints as the transport's error and carries it as its
// source. The transport delivers no early (0-RTT) stream data, so there is
// no rejected-early-data failure to convert.
//
// A half is released the way QUIC streams are: a send half dropped without
// finish or reset is finished, a receive half dropped before the end of
// its stream (and not stopped) stops the peer's sending with code 0, so
// neither side holds the stream's state until the connection ends. The
// releases run as detached tasks on the executor given at construction.
//
// Each half is used by one task at a time (util/stream.h); the connection
// handle inside may be used from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>

#include "support/error.h"
#include "support/io_error.h"
#include "varrow-blobs/util/stream.h"
#include "varrow/endpoint/connection.h"

namespace varrow_blobs::net {

using util::stream::Task;

// The kind of a failed read or write, by the table above; anything the
// table does not name is Other.
support::IoKind stream_failure_kind(const support::Error& quic_error);
// The kind of a failure to open or accept a stream: a closed connection
// (by either side) ConnectionAborted, a reset ConnectionReset, a time-out
// TimedOut, anything else Other.
support::IoKind connection_failure_kind(const support::Error& quic_error);

// The I/O error of `kind` that stands for the transport's error.
support::Error io_error_of(support::IoKind kind, support::Error quic_error);

class QuicRecvStream final : public util::stream::RecvStream {
 public:
  QuicRecvStream(varrow::endpoint::Connection connection, std::int64_t id,
                 boost::asio::any_io_executor ex)
      : conn_(std::move(connection)), id_(id), ex_(std::move(ex)) {}
  QuicRecvStream(const QuicRecvStream&) = delete;
  QuicRecvStream& operator=(const QuicRecvStream&) = delete;
  ~QuicRecvStream() override;

  // Once the end was seen every later poll returns 0 without asking QUIC,
  // which may have forgotten the stream by then; after `stop` a poll fails
  // as on a closed stream.
  Task<support::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  void stop(std::uint64_t code) override;
  std::int64_t id() const { return id_; }

 private:
  enum class State { Open, Ended, Stopped, Failed };
  varrow::endpoint::Connection conn_;
  std::int64_t id_;
  boost::asio::any_io_executor ex_;
  State state_ = State::Open;
};

class QuicSendStream final : public util::stream::SendStream {
 public:
  QuicSendStream(varrow::endpoint::Connection connection, std::int64_t id,
                 boost::asio::any_io_executor ex)
      : conn_(std::move(connection)), id_(id), ex_(std::move(ex)) {}
  QuicSendStream(const QuicSendStream&) = delete;
  QuicSendStream& operator=(const QuicSendStream&) = delete;
  ~QuicSendStream() override { finish(); }

  // Hands over all of `bytes` (waiting for the stream's buffer room).
  // After finish or reset it fails as on a closed stream.
  Task<support::Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override;
  // The peer's stop code; none at once when this half was finished or
  // reset; the connection's end as NotConnected.
  Task<support::Result<std::optional<std::uint64_t>>> stopped() override;
  void finish() override;
  void reset(std::uint64_t code) override;
  std::int64_t id() const { return id_; }

 private:
  varrow::endpoint::Connection conn_;
  std::int64_t id_;
  boost::asio::any_io_executor ex_;
  bool done_ = false;  // finished or reset
};

}  // namespace varrow_blobs::net
