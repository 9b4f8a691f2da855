/*
 * Turns single polls of read_some and write_some into whole reads and writes. The sized reads go
 * through fill, which loops until its buffer is full or the stream ends, and each caller decides
 * whether a short count is an error. expect_eof and the length-prefixed read build on recv_exact
 * and tell a clean end from a broken stream by the error kind.
 */
#include "varrow-blobs/util/stream.h"

#include <algorithm>

#include "support/record/leb128.h"

namespace varrow_blobs::util::stream {

using support::IoKind;

namespace {

// What recv_bytes holds before the first bytes came; it doubles from there.
constexpr std::size_t kFirstRead = 16384;

// Fills buf[filled..]; returns how many bytes arrived before the end.
Task<support::Result<std::size_t>> fill(RecvStream& s, std::span<std::uint8_t> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(filled));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    filled += *n;
  }
  co_return filled;
}

// Called only after a short fill. No byte at all means the stream ended between items; some bytes
// mean that it was cut inside one.
support::Error end_error(std::size_t filled) {
  return support::io_error(filled == 0 ? IoKind::UnexpectedEof : IoKind::InvalidData, "");
}

}  // namespace

Task<support::Status> RecvStream::recv_exact(std::span<std::uint8_t> buf) {
  auto filled = co_await fill(*this, buf);
  if (!filled) co_return std::unexpected(std::move(filled).error());
  if (*filled < buf.size()) co_return std::unexpected(end_error(*filled));
  co_return support::Status{};
}

Task<support::Result<SharedBytes>> RecvStream::recv_bytes(std::size_t max) {
  // The buffer grows with what arrived, so a peer that announces much and
  // sends little holds little.
  std::vector<std::uint8_t> buf(std::min(max, kFirstRead));
  std::size_t filled = 0;
  for (;;) {
    auto got = co_await fill(*this, std::span(buf).subspan(filled));
    if (!got) co_return std::unexpected(std::move(got).error());
    filled += *got;
    // A short fill means the stream ended; a full buffer of max bytes means the limit is reached.
    // With max 0 the buffer is empty and the loop ends here at once.
    if (filled < buf.size() || buf.size() == max) break;
    // Comparing with max / 2 avoids overflow in the doubling and lands exactly on max: for 40000
    // the sizes run 16384, 32768, 40000.
    buf.resize(buf.size() > max / 2 ? max : buf.size() * 2);
  }
  buf.resize(filled);
  co_return SharedBytes(std::move(buf));
}

Task<support::Result<SharedBytes>> RecvStream::recv_bytes_exact(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto filled = co_await fill(*this, buf);
  if (!filled) co_return std::unexpected(std::move(filled).error());
  if (*filled < n) co_return std::unexpected(end_error(*filled));
  co_return SharedBytes(std::move(buf));
}

Task<support::Status> SendStream::send(std::span<const std::uint8_t> bytes) {
  // An empty span skips the loop, so write_some is not handed an empty buffer.
  while (!bytes.empty()) {
    auto n = co_await write_some(bytes);
    if (!n) co_return std::unexpected(std::move(n).error());
    bytes = bytes.subspan(*n);
  }
  co_return support::Status{};
}

// Taking the buffer by value keeps it in this coroutine's frame, so the span stays valid while
// send is suspended.
Task<support::Status> SendStream::send_bytes(SharedBytes bytes) {
  auto r = co_await send(bytes.span());
  co_return r;
}

Task<support::Status> expect_eof(RecvStream& s) {
  std::array<std::uint8_t, 1> byte{};
  // A one-byte buffer cannot be partly filled, so the end of the stream shows up here as
  // UnexpectedEof and not as InvalidData.
  auto r = co_await s.recv_exact(byte);
  if (r) co_return std::unexpected(support::io_error(IoKind::InvalidData, "unexpected data"));
  if (support::io_kind(r.error()) == IoKind::UnexpectedEof) co_return support::Status{};
  co_return std::unexpected(std::move(r).error());
}

namespace detail {

Task<support::Result<SharedBytes>> read_length_prefixed_body(RecvStream& s, std::size_t max) {
  // Read a byte at a time: what follows the prefix belongs to the body.
  support::leb128::Assembler<std::uint64_t> prefix(support::leb128::Length::Any);
  for (bool first = true;; first = false) {
    std::array<std::uint8_t, 1> byte{};
    auto r = co_await s.recv_exact(byte);
    if (!r) {
      // Only an end before the first prefix byte gets a fresh error. A later one passes on
      // recv_exact's error, also UnexpectedEof because each byte is a read of its own.
      if (first && support::io_kind(r.error()) == IoKind::UnexpectedEof) {
        co_return std::unexpected(support::io_error(IoKind::UnexpectedEof));
      }
      co_return std::unexpected(std::move(r).error());
    }
    auto done = prefix.push(byte[0]);
    if (!done) co_return std::unexpected(support::io_error(IoKind::InvalidData, "Varint is too large for u64"));
    if (*done) break;
  }
  const std::uint64_t len = prefix.value();
  // Checked before the cast below, so a length wider than size_t cannot be truncated.
  if (len > max) co_return std::unexpected(support::io_error(IoKind::InvalidData, "length prefix too large"));
  auto body = co_await s.recv_bytes(static_cast<std::size_t>(len));
  co_return body;
}

}  // namespace detail

}  // namespace varrow_blobs::util::stream
