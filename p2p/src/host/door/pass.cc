/*
 * Forwards one request to a program on the loopback address and turns its reply into a Response.
 * pass_through connects, sends the head from program_head and the body through send_request, and
 * only then reads the reply's head. The reply's body is not collected: socket, read buffer and
 * parser move into a ProgramBody, which reads on as the Response's stream is drained. Failures up
 * to the head become a 502 or 400 text; later ones come out of ProgramBody::read.
 */
#include "host/door/pass.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p_host::door {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so each wait yields a
// timeout result around an (error, count) pair.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;

using Parser = http::response_parser<http::buffer_body>;

// The program's answer body, read through the program's own framing.
class ProgramBody final : public Body {
 public:
  // The buffer has to come along with the socket: reading the head may already have pulled in the
  // first bytes of the body.
  ProgramBody(tcp::socket socket, boost::beast::flat_buffer buffer, std::unique_ptr<Parser> parser,
              std::chrono::steady_clock::duration io)
      : socket_(std::move(socket)), buffer_(std::move(buffer)), parser_(std::move(parser)), io_(io) {}

  Task<support::Result<std::size_t>> read(std::span<char> room) override {
    // Zero means the end to the caller, so a read that took in only framing, such as a chunk
    // header, goes round again instead of returning 0.
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = room.data();
      body.size = room.size();
      auto got = co_await support::async::timeout(io_, http::async_read_some(socket_, buffer_, *parser_, kTuple));
      if (!got) co_return std::unexpected(std::move(got).error());
      auto [ec, n] = *got;
      (void)n;
      // need_buffer only says that the room is full; the bytes in it are good.
      if (ec && ec != http::error::need_buffer) co_return support::fail(support::Error(std::error_code(ec), ec.message()));
      // The parser lowers body.size as it fills the room: 65536 offered and 65000 left means 536
      // bytes came.
      std::size_t filled = room.size() - parser_->get().body().size;
      if (filled > 0) co_return filled;
    }
    co_return std::size_t{0};
  }

  std::optional<std::uint64_t> length() const override {
    if (parser_->is_done()) return 0;
    // This is what is left, not the total, so it shrinks as the body is read. A chunked reply has
    // no such number.
    if (auto left = parser_->content_length_remaining()) return *left;
    return std::nullopt;
  }

 private:
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  std::chrono::steady_clock::duration io_;
};

bool valid_target(std::string_view target) {
  // The target goes into the request line as it stands, where a blank or a line break would end it
  // early.
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// The cookies without the door's own visitor pass, which is for the door
// alone; none when nothing else is left.
std::optional<std::string> without_pass(std::string_view header) {
  std::string out;
  std::string_view rest = header;
  for (;;) {
    auto semi = rest.find(';');
    std::string_view trimmed = trim_blanks(rest.substr(0, semi));
    auto eq = trimmed.find('=');
    // "a=1; qivhome=x; b=2" comes out as "a=1; b=2". The name is compared exactly, case included.
    bool pass = eq != std::string_view::npos && trimmed.substr(0, eq) == "qivhome";
    if (!pass && !trimmed.empty()) {
      if (!out.empty()) out += "; ";
      out.append(trimmed);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Applied in both directions. The length and framing fields are listed because each side's body is
// framed anew, and a copied field could contradict that framing.
bool hop_by_hop(std::string_view name) {
  // "expect" too: the door itself told the visitor to go on.
  for (std::string_view h : {"connection", "upgrade", "keep-alive", "transfer-encoding", "content-length",
                             "proxy-connection", "expect"})
    if (support::ascii_iequal(name, h)) return true;
  return false;
}

std::string program_head(const Request& request, std::uint16_t port, std::string_view target) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\n", request.method, target, port);
  auto visitor_host = request.fields.get("host");
  for (const auto& f : request.fields.list()) {
    if (hop_by_hop(f.name) || support::ascii_iequal(f.name, "host")) continue;
    // The door adds its own value after the loop, so one sent by the visitor is dropped to leave a
    // single field.
    if (visitor_host && support::ascii_iequal(f.name, "x-forwarded-host")) continue;
    if (support::ascii_iequal(f.name, "cookie")) {
      auto kept = without_pass(f.value);
      if (kept) head += fmt::format("{}: {}\r\n", f.name, *kept);
      continue;
    }
    head += fmt::format("{}: {}\r\n", f.name, f.value);
  }
  if (visitor_host) head += fmt::format("x-forwarded-host: {}\r\n", *visitor_host);
  auto length = request.body->length();
  if (length) {
    // A known length of 0 is announced only if the visitor announced it: a bare GET gets no
    // content-length, while a POST with "content-length: 0" keeps it.
    if (*length > 0 || request.fields.has("content-length")) head += fmt::format("content-length: {}\r\n", *length);
  } else {
    head += "transfer-encoding: chunked\r\n";
  }
  head += "\r\n";
  return head;
}

Task<support::Status> put(tcp::socket& socket, std::string_view bytes, std::chrono::steady_clock::duration io) {
  auto wrote = co_await support::async::timeout(io, asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple));
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  auto [ec, n] = *wrote;
  (void)n;
  if (ec) co_return support::fail(support::Error(std::error_code(ec), ec.message()));
  co_return support::Status();
}

// The head and the visitor's body, in the body's own framing.
Task<support::Status> send_request(tcp::socket& socket, Request& request, std::string head,
                                   std::chrono::steady_clock::duration io) {
  QIV_CO_TRY_VOID(co_await put(socket, head, io));
  // Has to agree with the framing program_head announced, so the length is asked before the first
  // read.
  const bool chunked = !request.body->length().has_value();
  std::vector<char> room(kPiece);
  for (;;) {
    auto n = co_await request.body->read(room);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    // The size goes out in hexadecimal: a full piece of 65536 bytes is announced as "10000".
    if (chunked) QIV_CO_TRY_VOID(co_await put(socket, fmt::format("{:x}\r\n", *n), io));
    QIV_CO_TRY_VOID(co_await put(socket, std::string_view(room.data(), *n), io));
    if (chunked) QIV_CO_TRY_VOID(co_await put(socket, "\r\n", io));
  }
  // Reached only when the body ended properly. After a read error the last chunk stays unsent, so
  // the program can't take a cut body for a whole one.
  if (chunked) QIV_CO_TRY_VOID(co_await put(socket, "0\r\n\r\n", io));
  co_return support::Status();
}

}  // namespace

Task<Response> pass_through(const Door& door, Request& request, std::uint16_t port, std::string_view rest,
                            std::optional<std::string_view> query) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto connected = co_await support::async::timeout(
      door.limits.program, socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple));
  bool reached = connected.has_value() && !std::get<0>(*connected);
  if (!reached) co_return plain(502, fmt::format("Nothing is answering on this computer's port {}.", port));

  // A query that is present but empty keeps its "?": rest "a" gives "/a?" then, and "/a" with no
  // query.
  std::string target = query ? fmt::format("/{}?{}", rest, *query) : fmt::format("/{}", rest);
  if (!valid_target(target)) co_return plain(400, "That address can't be passed on.");

  auto sent = co_await send_request(socket, request, program_head(request, port, target), door.limits.io);
  if (!sent) co_return plain(502, fmt::format("Port {} closed without an answer.", port));

  // Lives across the loop because it may already hold bytes of the next head, while a parser takes
  // only one message.
  boost::beast::flat_buffer buffer;
  std::unique_ptr<Parser> parser;
  // Interim answers (a program's own "100 Continue") come before the real one.
  for (int interim = 0;; ++interim) {
    parser = std::make_unique<Parser>();
    parser->header_limit(64 * 1024);
    // Beast caps a response body by default; this one is streamed and never held whole.
    parser->body_limit(boost::none);
    // The answer to a HEAD may name a length with no body behind it. The parser must know that
    // before it reads the head.
    if (request.method == "HEAD") parser->skip(true);
    auto head = co_await support::async::timeout(door.limits.program,
                                                 http::async_read_header(socket, buffer, *parser, kTuple));
    bool answered = head.has_value() && !std::get<0>(*head);
    if (!answered) co_return plain(502, fmt::format("Port {} closed without an answer.", port));
    unsigned status = parser->get().result_int();
    // 101 is a final answer, not an interim one, so it leaves the loop and counts as body-less
    // below.
    if (status < 100 || status > 199 || status == 101) break;
    // Eight interim answers are passed over; a ninth ends the wait, so a program can't keep the
    // loop going forever.
    if (interim == 8) co_return plain(502, fmt::format("Port {} closed without an answer.", port));
  }

  Response r;
  const auto& message = parser->get();
  r.status = message.result_int();
  const bool body_less = request.method == "HEAD" || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  for (const auto& field : message) {
    std::string name(field.name_string());
    // A body-less answer's length says what a GET would get: it stands.
    if (support::ascii_iequal(name, "content-length") && body_less) {
      r.fields.add(std::move(name), std::string(field.value()));
      continue;
    }
    // Where a body follows, this also drops content-length; ProgramBody::length() gives the number
    // instead.
    if (hop_by_hop(name)) continue;
    // Adding, not setting, keeps repeated fields such as several "set-cookie" lines.
    r.fields.add(std::move(name), std::string(field.value()));
  }
  // Comes last because `message` refers into the parser that is moved away here. With no stream,
  // the socket closes on return.
  if (!body_less)
    r.stream = std::make_unique<ProgramBody>(std::move(socket), std::move(buffer), std::move(parser), door.limits.io);
  co_return r;
}

}  // namespace qiv_p2p_host::door
