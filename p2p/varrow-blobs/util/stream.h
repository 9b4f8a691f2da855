// The two small stream interfaces through which the blob protocol reads and
// writes one bidirectional stream, and the framing operations on top of them
// (read exactly n bytes, read a whole request, read a length-prefixed
// request, require the end of the stream).
//
// Implementations wrap a QUIC stream half (or an in-memory pipe in tests)
// and convert its failures into I/O errors: a peer reset or stop is
// ConnectionReset, a lost connection or a closed stream NotConnected.
// Callers tell the end of a stream from a broken one by the kind alone.
//
// A stream is used by one task at a time; every operation takes it for its
// whole duration. Nothing is retried: after a failure the caller gives the
// stream up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/error.h"
#include "support/io_error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/protocol/wire_error.h"

namespace varrow_blobs::util::stream {

template <class T>
using Task = boost::asio::awaitable<T>;
using support::SharedBytes;

class RecvStream {
 public:
  virtual ~RecvStream() = default;

  // One poll of the stream: fills a prefix of `buf` (non-empty) and returns
  // how much; 0 means the stream has ended.
  virtual Task<support::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Tells the peer to stop sending, with an application error code.
  virtual void stop(std::uint64_t code) = 0;

  // Fills `buf` exactly. The stream ending before any byte of this call is
  // UnexpectedEof, after some of them InvalidData (both with an empty
  // message); `buf` then holds a partial fill.
  Task<support::Status> recv_exact(std::span<std::uint8_t> buf);
  // Up to `max` bytes: fewer only when the stream ended first. The buffer
  // grows with what arrived, up to `max`.
  Task<support::Result<SharedBytes>> recv_bytes(std::size_t max);
  // Exactly `n` bytes; fails as recv_exact.
  Task<support::Result<SharedBytes>> recv_bytes_exact(std::size_t n);
};

class SendStream {
 public:
  virtual ~SendStream() = default;

  // Hands a prefix of `bytes` (non-empty) to the stream; returns how much.
  virtual Task<support::Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) = 0;
  // Completes when the peer stopped receiving (its code), or when the stream
  // is done with normally (none); a lost connection is an error.
  virtual Task<support::Result<std::optional<std::uint64_t>>> stopped() = 0;
  // Ends the sending direction cleanly.
  virtual void finish() = 0;
  // Abandons the sending direction with an application error code.
  virtual void reset(std::uint64_t code) = 0;

  // Every byte handed over; neither finishes the stream.
  Task<support::Status> send_bytes(SharedBytes bytes);
  Task<support::Status> send(std::span<const std::uint8_t> bytes);
};

// Done when the stream has ended. A byte that still arrives fails with
// InvalidData "unexpected data" (and is lost).
Task<support::Status> expect_eof(RecvStream& s);

namespace detail {
template <class T>
support::Result<T> decode_record(const SharedBytes& bytes) {
  record::Reader r(bytes.span());
  auto v = T::decode(r);
  if (!v) return std::unexpected(support::io_error(support::IoKind::InvalidData, v.error().to_string()));
  return v;
}
Task<support::Result<SharedBytes>> read_length_prefixed_body(RecvStream& s, std::size_t max);
}  // namespace detail

// Everything up to the end of the stream (at most `max` bytes; more fails
// with "unexpected data"), decoded as one record of T (T::decode(Reader&)).
// A decoding failure is InvalidData with the decoder's text.
template <class T>
Task<support::Result<T>> read_to_end_as(RecvStream& s, std::size_t max) {
  auto bytes = co_await s.recv_bytes(max);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  auto end = co_await expect_eof(s);
  if (!end) co_return std::unexpected(std::move(end).error());
  co_return detail::decode_record<T>(*bytes);
}

// A varint length (read a byte at a time), then that many bytes decoded as
// T. The stream may go on after the body. Fails with a message-less
// UnexpectedEof when the stream ends before the length, InvalidData "Varint
// is too large for u64" past 10 bytes of length, and InvalidData "length
// prefix too large" above `max` (without reading the body).
template <class T>
Task<support::Result<T>> read_length_prefixed(RecvStream& s, std::size_t max) {
  auto bytes = co_await detail::read_length_prefixed_body(s, max);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  co_return detail::decode_record<T>(*bytes);
}

// The reads the verified-stream decoder needs, over a borrowed RecvStream.
class RecvStreamAsyncStreamReader {
 public:
  explicit RecvStreamAsyncStreamReader(RecvStream& s) : s_(s) {}
  template <std::size_t N>
  Task<support::Result<std::array<std::uint8_t, N>>> read_array() {
    std::array<std::uint8_t, N> out{};
    auto r = co_await s_.recv_exact(out);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return out;
  }
  Task<support::Result<SharedBytes>> read_bytes_exact(std::size_t n) { return s_.recv_bytes_exact(n); }
  Task<support::Result<SharedBytes>> read_bytes(std::size_t n) { return s_.recv_bytes(n); }
  RecvStream& stream() { return s_; }

 private:
  RecvStream& s_;
};

}  // namespace varrow_blobs::util::stream
