/*
 * Gathers bytes until the empty line, then cuts them into lines, words and header fields. The
 * socket overload only wraps the socket as a ReadSome and passes it to the general read_head,
 * which owns the buffer, the limits and the deadline and ends in parse_head. Three outcomes are
 * kept apart: a head, nothing when the stream ended first, and an error.
 */
#include "base/http_head.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "base/white_space.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace qiv_p2p_base::http {

namespace {

namespace asio = boost::asio;
using support::ascii_iequal;
using support::trim_ascii_space;
// Makes asio hand back the error code beside the byte count instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTimedOut = "timed out reading the request head";

// The code point at the start of valid UTF-8 `s`, and its length.
std::pair<char32_t, std::size_t> code_point(std::string_view s) {
  // `s` must not be empty. The lead byte alone gives the length, which holds only for text already
  // made valid, as parse_head does with utf8_lossy.
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  // A sequence cut off by the end counts as one byte, so the callers' scans still move forward and
  // stay inside the view.
  if (n > s.size()) return {0xfffd, 1};
  // The lead byte gives its low bits, each following byte six more: C2 A0 becomes (2 << 6) | 0x20
  // = 0xA0.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return {c, n};
}

// The first three white-space-separated words of `text`.
std::vector<std::string> first_words(std::string_view text) {
  std::vector<std::string> words;
  std::string_view rest = text;
  while (!rest.empty() && words.size() < 3) {
    std::size_t start = 0;
    while (start < rest.size()) {
      auto [c, n] = code_point(rest.substr(start));
      if (!is_white_space(c)) break;
      start += n;
    }
    std::size_t end = start;
    while (end < rest.size()) {
      auto [c, n] = code_point(rest.substr(end));
      if (is_white_space(c)) break;
      end += n;
    }
    // Only white space was left, so there is no further word.
    if (start == end) break;
    words.emplace_back(rest.substr(start, end - start));
    rest.remove_prefix(end);
  }
  return words;
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

std::optional<std::string> Head::field(std::string_view name) const {
  for (const auto& line : lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view view(line);
    if (ascii_iequal(trim_ascii_space(view.substr(0, colon)), name)) return std::string(trim_ascii_space(view.substr(colon + 1)));
  }
  return std::nullopt;
}

support::Result<Head> parse_head(std::string bytes, std::string leftover) {
  Head head;
  // The text is made before `bytes` is moved away. Everything below is cut from this text, not
  // from the raw bytes.
  head.text = support::utf8_lossy(bytes);
  head.bytes = std::move(bytes);
  head.leftover = std::move(leftover);
  std::string_view rest = head.text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Just one CR goes, and only before an LF. Any other CR stays in the line, where the check of
    // header values finds it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    head.lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The request line is split on white space, controls included; only the
  // values of header fields are held to the stricter rule.
  for (std::size_t i = 1; i < head.lines.size(); ++i) {
    const auto& line = head.lines[i];
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    for (std::size_t j = colon + 1; j < line.size(); ++j)
      if (is_control(static_cast<unsigned char>(line[j]))) return support::fail("a header value holds a control character");
  }
  // Words that are missing leave the defaults of Head in place, so an empty head still has the
  // target "/".
  auto words = first_words(head.text);
  if (words.size() > 0) head.method = words[0];
  if (words.size() > 1) head.target = words[1];
  if (words.size() > 2) head.version = words[2];
  return head;
}

asio::awaitable<support::Result<std::optional<Head>>> read_head(ReadSome read, const HeadLimits& limits,
                                                               std::string start) {
  std::string buffer = std::move(start);
  // One deadline for the whole head: a peer sending a byte at a time does not gain time with each
  // read.
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  for (;;) {
    // The search comes before any read, as `start` may already hold a whole head, and before the
    // size check, so a head of exactly `limits.bytes` is accepted.
    if (buffer.size() >= 4) {
      auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string leftover = buffer.substr(end + 4);
        buffer.resize(end + 4);
        auto head = parse_head(std::move(buffer), std::move(leftover));
        if (!head) co_return std::unexpected(std::move(head).error());
        co_return std::optional<Head>(std::move(*head));
      }
    }
    if (buffer.size() >= limits.bytes) co_return support::fail("headers too long");
    std::size_t room = limits.read;
    // The size check above leaves at least one byte here. With 4000 of 4096 bytes held, the read
    // takes at most 96; without fixed_room it may take the full `limits.read` and cross the limit.
    if (limits.fixed_room) room = std::min(room, limits.bytes - buffer.size());
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) co_return support::fail(support::Error(support::CommonError::TimedOut, std::string(kTimedOut)));
    std::size_t used = buffer.size();
    // The room is read into, not filled first.
    buffer.resize_and_overwrite(used + room, [](char*, std::size_t n) { return n; });
    // Taken after the resize, which may have moved the buffer's storage.
    std::span<char> into(buffer.data() + used, room);
    support::Result<std::size_t> got;
    if (limits.reads_timed) got = co_await read(into);
    else got = co_await support::async::timeout(left, read(into));
    if (!got) {
      // The deadline cancels the read, which may then end as aborted.
      if (got.error().code() == support::CommonError::TimedOut ||
          got.error().code().value() == ECANCELED)
        co_return support::fail(support::Error(support::CommonError::TimedOut, std::string(kTimedOut)));
      co_return std::unexpected(std::move(got).error());
    }
    // Drops the part of the room that the read did not fill, so the next search sees received
    // bytes only.
    buffer.resize(used + *got);
    // The stream ended before the empty line; a partly received head is dropped without an error.
    if (*got == 0) co_return std::optional<Head>();
  }
}

asio::awaitable<support::Result<std::optional<Head>>> read_head(asio::ip::tcp::socket& socket,
                                                               const HeadLimits& limits) {
  // Holds the socket by reference, so the socket must outlive the awaited read.
  ReadSome read = [&socket](std::span<char> room) -> asio::awaitable<support::Result<std::size_t>> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    // The end of the stream becomes a count of 0, which is how a ReadSome reports it.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return support::fail(support::Error(std::error_code(ec), ec.message()));
    co_return n;
  };
  co_return co_await read_head(std::move(read), limits);
}

}  // namespace qiv_p2p_base::http
