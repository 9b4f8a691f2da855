/*
 * Writes the page host's answers and reads its request bodies. Whole answers end in send(), which
 * writes the response and then shuts the sending half, so a connection gets one of them at most.
 * Streams begin with stream_head and start_stream, which leave the socket open for further
 * write_all calls. read_body goes by the length that declared_length finds and starts from the
 * bytes that came in along with the head. The socket is borrowed throughout and must outlive these
 * tasks.
 */
#include "host/page_reply.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>

#include "host/page_key.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::host {

namespace asio = boost::asio;
// Hands a socket call's error back as a value instead of throwing it, so that it can travel on as
// a Status.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBodyLate = "timed out reading the request body";

// Sends all the bytes or fails. They are only viewed, so the caller keeps them alive until the
// task ends.
asio::awaitable<support::Status> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  if (ec) co_return support::fail(support::Error(std::error_code(ec), ec.message()));
  co_return support::Status();
}

void shut_send(tcp::socket& socket) {
  // The error is dropped on purpose: a peer that has already gone makes the shutdown fail, and
  // nothing is left to send.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

namespace {

qiv_p2p_base::http::WriteAll to(tcp::socket& socket) {
  return [&socket](std::string_view bytes) { return write_all(socket, bytes); };
}

// The fields every whole answer of the page host starts with.
Response whole_answer(unsigned status, std::string_view type, std::size_t length) {
  Response r;
  r.status = status;
  r.fields.add("Content-Type", std::string(type));
  r.fields.add("Content-Length", std::to_string(length));
  return r;
}

// A body of bytes held elsewhere, handed out without a copy of the whole.
class SharedBody final : public qiv_p2p_base::http::Body {
 public:
  explicit SharedBody(support::SharedBytes bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<support::Result<std::size_t>> read(std::span<char> room) override {
    // Gives 0 once all is handed out, which marks the end: 10 bytes read with room for 4 come as
    // 4, 4, 2 and then 0.
    std::size_t n = std::min(room.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, room.data());
    at_ += n;
    co_return n;
  }
  // What is still to be read, not the full size; the two agree only before the first read.
  std::optional<std::uint64_t> length() const override { return bytes_.size() - at_; }

 private:
  support::SharedBytes bytes_;
  std::size_t at_ = 0;
};

// Writes `response` whole, then shuts the sending half.
asio::awaitable<support::Status> send(tcp::socket& socket, Response response) {
  QIV_CO_TRY_VOID(co_await qiv_p2p_base::http::write_response(to(socket), response));
  shut_send(socket);
  co_return support::Status();
}

}  // namespace

asio::awaitable<support::Status> reply(tcp::socket& socket, unsigned status, std::string_view type,
                                       std::string body) {
  // The size is taken here, before the body is moved into the response below; the other way round
  // the length would be that of a moved-from string.
  Response r = whole_answer(status, type, body.size());
  r.fields.add("Cache-Control", "no-store");
  r.fields.add("Referrer-Policy", "no-referrer");
  r.fields.add("Connection", "close");
  r.whole = std::move(body);
  co_return co_await send(socket, std::move(r));
}

// Compact, on one line. Invalid UTF-8 in a string is replaced, where nlohmann's default handler
// would throw in the middle of an answer.
std::string dump(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

asio::awaitable<support::Status> reply_json(tcp::socket& socket, unsigned status, const nlohmann::json& body) {
  co_return co_await reply(socket, status, "application/json", dump(body));
}

asio::awaitable<support::Status> reply_error(tcp::socket& socket, unsigned status, const support::Error& error) {
  nlohmann::json body{{"error", error.to_string()}};
  co_return co_await reply_json(socket, status, body);
}

asio::awaitable<support::Status> reply_file(tcp::socket& socket, std::string_view type, std::string body) {
  Response r = whole_answer(200, type, body.size());
  r.fields.add("Cache-Control", "no-store");
  r.fields.add("Connection", "close");
  r.whole = std::move(body);
  co_return co_await send(socket, std::move(r));
}

asio::awaitable<support::Status> reply_download(tcp::socket& socket, std::string_view type, std::string_view name,
                                                support::SharedBytes body) {
  // A quote would end the quoted file name and a line break the header field, so both are dropped
  // along with other control characters. The unsigned char keeps UTF-8 bytes: as negative chars
  // they would fail the 0x20 test.
  std::string clean;
  for (unsigned char c : name)
    if (c != '"' && c >= 0x20 && c != 0x7f) clean += static_cast<char>(c);
  Response r = whole_answer(200, type, body.size());
  r.fields.add("Content-Disposition", fmt::format("inline; filename=\"{}\"", clean));
  // Browsers may keep this for a year without asking again, so the bytes behind one address must
  // not change.
  r.fields.add("Cache-Control", "max-age=31536000, immutable");
  r.fields.add("Connection", "close");
  r.stream = std::make_unique<SharedBody>(std::move(body));
  co_return co_await send(socket, std::move(r));
}

// Has no Content-Length, as a stream's size isn't known beforehand; the end of the connection ends
// the body.
Response stream_head(std::string_view type) {
  Response r;
  r.fields.add("Content-Type", std::string(type));
  r.fields.add("Cache-Control", "no-store");
  return r;
}

asio::awaitable<support::Status> start_stream(tcp::socket& socket, Response head) {
  co_return co_await qiv_p2p_base::http::write_response(to(socket), head);
}

// The first Content-Length line decides. "+12" is 12, while "12a", "-1" and a number too big for
// 64 bits give 0, the same as no such line.
std::uint64_t declared_length(const qiv_p2p_base::http::Head& head) {
  for (const auto& line : head.lines) {
    std::string lower = support::ascii_lower(line);
    if (!lower.starts_with("content-length:")) continue;
    // Cut from the line as it came; lowering ASCII keeps the length, so the 15 characters of
    // "content-length:" match in both.
    std::string_view rest = std::string_view(line).substr(15);
    rest = support::trim_ascii_space(rest);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint64_t n = 0;
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front()))) return 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
    return n;
  }
  return 0;
}

asio::awaitable<support::Result<std::string>> read_body(tcp::socket& socket, const qiv_p2p_base::http::Head& head,
                                                        std::uint64_t limit, std::size_t piece,
                                                        qiv_p2p_base::http::BodyTime time) {
  std::uint64_t length = declared_length(head);
  if (length > limit) co_return support::fail("too big");
  std::string body = head.leftover;
  const auto start = std::chrono::steady_clock::now();
  auto some = [&socket](char* into, std::size_t n) -> asio::awaitable<support::Result<std::size_t>> {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(into, n), kTuple);
    // The peer's end of sending is reported as zero bytes rather than an error, which the loop
    // below takes as its stop.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return support::fail(support::Error(std::error_code(ec), ec.message()));
    co_return got;
  };
  while (body.size() < length) {
    // Worked out anew each round from the bytes so far, so a body that only trickles in runs out
    // of time even though every single read succeeds.
    auto left = time.by(start, body.size()) - std::chrono::steady_clock::now();
    if (left <= left.zero()) co_return support::fail(support::Error(support::CommonError::TimedOut, std::string(kBodyLate)));
    std::size_t used = body.size();
    // Grown by one piece, read into, then cut to what came: 100 bytes held and 500 read with a
    // piece of 4096 go from 100 to 4196 to 600. The pointer is taken after the resize, which may
    // move the buffer.
    body.resize(used + piece);
    auto n = co_await support::async::timeout(left, some(body.data() + used, piece));
    if (!n) {
      // A read cut off by the time-out may also come back as cancelled, so both are told as the
      // same late body.
      if (n.error().code() == support::CommonError::TimedOut || n.error().code().value() == ECANCELED)
        co_return support::fail(support::Error(support::CommonError::TimedOut, std::string(kBodyLate)));
      co_return std::unexpected(std::move(n).error());
    }
    body.resize(used + *n);
    if (*n == 0) break;
  }
  co_return body;
}

// The first parameter of that name wins, and its value is returned decoded: "a=1&q=x+y" asked for
// "q" gives "x y". A missing parameter and an empty one both give "".
std::string query_value(std::string_view query, std::string_view name) {
  for (;;) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    // The "=" must follow the name directly, so asking for "id" passes over "id2=5". The size
    // check comes first and keeps the index within the piece.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      return percent_decode(piece.substr(name.size() + 1));
    if (amp == std::string_view::npos) return "";
    query.remove_prefix(amp + 1);
  }
}

}  // namespace qiv_p2p::host
