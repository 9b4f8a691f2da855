/*
 * Serves lines and counted bytes from one stream through a shared buffer, `held_`. Line reads
 * search it and call `more()` when no line feed is there; counted reads drain it first, then
 * bypass it and read into the caller's string. Both paths set `ended_` at a read of zero bytes,
 * after which the stream isn't read again.
 */
#include "serve/answer/stream_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace qiv_p2p::serve {

Task<support::Result<bool>> StreamReader::more() {
  if (ended_) co_return false;
  std::size_t at = held_.size();
  // Only growth past the old peak is charged: with pieces of 8192 and 100 bytes held, the first
  // 8192 are paid already and 100 more are charged.
  if (at + piece_ > held_peak_) {
    QIV_CO_TRY_VOID(charge_.add(at + piece_ - held_peak_));
    held_peak_ = at + piece_;
  }
  held_.resize(at + piece_);
  auto n = co_await connection_.read(
      stream_, std::span(reinterpret_cast<std::uint8_t*>(held_.data() + at), piece_));
  // Cuts off the unfilled room, on an error too, so padding zeros are never taken for the peer's
  // bytes.
  held_.resize(at + (n ? *n : 0));
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) {
    ended_ = true;
    co_return false;
  }
  co_return true;
}

Task<support::Result<std::optional<std::string>>> StreamReader::line(std::size_t limit) {
  for (;;) {
    auto nl = held_.find('\n', searched_);
    if (nl != std::string::npos) {
      if (nl > limit) break;
      std::string out = held_.substr(0, nl);
      held_.erase(0, nl + 1);
      searched_ = 0;
      if (out.ends_with('\r')) out.pop_back();
      co_return std::optional<std::string>(std::move(out));
    }
    searched_ = held_.size();
    // With a limit of 4, "abcd" may still get its line feed next; a fifth byte without one settles
    // it.
    if (held_.size() > limit) break;
    auto got = co_await more();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) {
      if (held_.empty()) co_return std::optional<std::string>();
      std::string out = std::move(held_);
      held_.clear();
      searched_ = 0;
      co_return std::optional<std::string>(std::move(out));
    }
  }
  co_return support::fail(fmt::format("a line over {} bytes", limit));
}

Task<support::Status> StreamReader::exact(std::size_t count, std::string& out, bool bounded) {
  // What the buffer holds first, then straight into `out`, a piece at a
  // time: never more room than the next piece ahead of the peer's bytes.
  constexpr std::size_t kPiece = 256 * 1024;
  std::size_t take = std::min(count, held_.size());
  out.append(held_, 0, take);
  held_.erase(0, take);
  // The erase moved the bytes, so the old search position no longer holds.
  searched_ = 0;
  count -= take;
  while (count > 0) {
    if (ended_) co_return support::fail("the stream ended early");
    std::size_t at = out.size();
    std::size_t piece = std::min(count, kPiece);
    if (!bounded) {
      QIV_CO_TRY_VOID(charge_.add(piece));
    }
    out.resize(at + piece);
    auto n = co_await connection_.read(
        stream_, std::span(reinterpret_cast<std::uint8_t*>(out.data() + at), piece));
    if (!n) {
      out.resize(at);
      co_return std::unexpected(std::move(n.error()));
    }
    out.resize(at + *n);
    // Bytes are still owed here, so the next turn fails; a count of zero succeeds even after the
    // end.
    if (*n == 0) ended_ = true;
    count -= *n;
  }
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
