/*
 * Turns a Response into bytes and passes them to a caller's write function. The head is always
 * built first, and body bytes are put behind it where that saves a write. From there the path
 * depends on the body: none, held whole, streamed plain, or streamed in chunks. A stream is read
 * one piece at a time, each piece written before the next is read, so a large body is never held
 * in full.
 */
#include "base/http_response.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/encoding.h"

namespace qiv_p2p_base::http {

namespace {

template <class T>
using Task = boost::asio::awaitable<T>;

// The most of a body read at once, and the most of a whole body copied
// behind its head to leave in one write.
constexpr std::size_t kPiece = 64 * 1024;

class Empty final : public Body {
 public:
  Task<support::Result<std::size_t>> read(std::span<char>) override { co_return std::size_t{0}; }
  std::optional<std::uint64_t> length() const override { return 0; }
};

support::Error cut_short(support::Error cause) {
  return support::Error("the answer's body failed").caused_by(std::move(cause));
}

}  // namespace

// The view points into the stored field, so it must not be used after the fields are changed.
std::optional<std::string_view> Fields::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (support::ascii_iequal(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// Judges the first field of the name only; a later one with a clean value is not tried.
std::optional<std::string_view> Fields::visible(std::string_view name) const {
  auto value = get(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

void Fields::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Fields::set(std::string name, std::string value) {
  // Removing comes first: the other way round, the new field would be erased with the old ones.
  remove(name);
  add(std::move(name), std::move(value));
}

void Fields::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return support::ascii_iequal(f.name, name); });
}

std::unique_ptr<Body> no_body() {
  return std::make_unique<Empty>();
}

std::string_view reason(unsigned status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The status line is then written with its space and no phrase, as in "HTTP/1.1 299 ".
    default: return "";
  }
}

std::string head_of(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
  for (const auto& f : response.fields.list()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// `response` is held by reference across the writes and must live until the coroutine ends. Its
// stream is used up by the sending.
Task<support::Status> write_response(WriteAll write, Response& response, Sending sending) {
  std::string out = head_of(response);
  // A stream, if there is one, is left unread.
  if (!sending.body) co_return co_await write(out);
  if (!response.stream) {
    // A body of 65536 bytes still travels with the head; one of 65537 goes in a second write,
    // without being copied.
    if (response.whole.size() > kPiece) {
      QIV_CO_TRY_VOID(co_await write(out));
      co_return co_await write(response.whole);
    }
    out += response.whole;
    co_return co_await write(out);
  }
  // Room for the whole of a small body, at most one piece of a large one.
  std::size_t piece = kPiece;
  // A known length of 300 gives a room of 300 bytes. A length of 0 is raised to 1, so that the
  // room is never empty and a read of 0 can only mean the end.
  if (auto length = response.stream->length()) piece = std::clamp<std::uint64_t>(*length, 1, kPiece);
  if (!sending.chunked) {
    // Read straight behind what is to be written: a small body and its
    // head leave in one write, with no copy between.
    for (;;) {
      // The length of the head in the first round, and 0 after that, since `out` is cleared after
      // each write.
      const std::size_t at = out.size();
      out.resize_and_overwrite(at + piece, [](char*, std::size_t n) { return n; });
      auto n = co_await response.stream->read(std::span<char>(out.data() + at, piece));
      out.resize(at + (n ? *n : 0));
      if (!n) {
        // Only in the first round is there an unsent head to write. The result of this write is
        // dropped because the stream's error is the one reported.
        if (at > 0) (void)co_await write(out);
        co_return support::fail(cut_short(std::move(n).error()));
      }
      if (*n == 0) break;
      QIV_CO_TRY_VOID(co_await write(out));
      out.clear();
    }
    // Empty once a piece has been written; for a stream with no bytes it still holds the head,
    // which goes out alone.
    if (out.empty()) co_return support::Status();
    co_return co_await write(out);
  }
  // Chunks need a room of their own: the size line stands before the data but is known only after
  // the read.
  std::vector<char> room(piece);
  for (;;) {
    auto n = co_await response.stream->read(room);
    if (!n) {
      if (!out.empty()) (void)co_await write(out);
      co_return support::fail(cut_short(std::move(n).error()));
    }
    // Must leave before a chunk is formed, as a chunk of size 0 would itself mark the end of the
    // body.
    if (*n == 0) break;
    // The size is in hexadecimal: 300 bytes are announced as "12c".
    out += fmt::format("{:x}\r\n", *n);
    out.append(room.data(), *n);
    out += "\r\n";
    QIV_CO_TRY_VOID(co_await write(out));
    out.clear();
  }
  // Reached only after a full read. A failed stream returns earlier without this last chunk, so
  // the peer can tell that the body was cut short.
  out += "0\r\n\r\n";
  co_return co_await write(out);
}

}  // namespace qiv_p2p_base::http
