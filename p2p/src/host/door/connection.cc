#include "host/door/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "base/http_head.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p_host::door {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeadBytes = 16 * 1024;
// A chunk-size line, with any extensions, and one trailer line.
constexpr std::size_t kChunkLine = 4096;

// What a connection holds between its reads: bytes read past the head (a
// body's start, or the next request's), and the promise of "100 Continue".
struct Wire {
  Duplex& io;
  std::chrono::steady_clock::duration limit;
  qiv_p2p_base::http::BodyTime body_time;
  std::string held;
  bool owe_continue = false;
  // While a body is read: when it began and what of it came, so that the
  // whole body keeps to its time and not each read alone.
  std::optional<std::chrono::steady_clock::time_point> body_start;
  std::uint64_t body_got = 0;

  void begin_body() {
    body_start = std::chrono::steady_clock::now();
    body_got = 0;
  }
  void end_body() { body_start.reset(); }

  std::chrono::steady_clock::time_point read_by() const {
    auto by = std::chrono::steady_clock::now() + limit;
    if (body_start) by = std::min(by, body_time.by(*body_start, body_got));
    return by;
  }

  Task<support::Result<std::size_t>> read_some(std::span<char> room) {
    auto n = co_await io.read_by(room, read_by());
    if (n) body_got += *n;
    co_return n;
  }

  // Some bytes: what is held first, then the stream's.
  Task<support::Result<std::size_t>> read(std::span<char> room) {
    if (!held.empty()) {
      std::size_t n = std::min(room.size(), held.size());
      std::copy_n(held.data(), n, room.data());
      held.erase(0, n);
      co_return n;
    }
    QIV_CO_TRY_VOID(co_await pay_continue());
    auto n = co_await read_some(room);
    if (!n) co_return std::unexpected(std::move(n).error());
    co_return *n;
  }

  // A client that asked to wait sends its body once told to go on.
  Task<support::Status> pay_continue() {
    if (!owe_continue) co_return support::Status();
    owe_continue = false;
    co_return co_await io.write("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // One line up to CR LF (at most `max` bytes); error when the stream ends
  // first or the line is longer.
  Task<support::Result<std::string>> line(std::size_t max) {
    for (;;) {
      auto end = held.find("\r\n");
      if (end != std::string::npos) {
        std::string out = held.substr(0, end);
        held.erase(0, end + 2);
        co_return out;
      }
      if (held.size() > max) co_return support::fail("a chunk line is too long");
      QIV_CO_TRY_VOID(co_await pay_continue());
      std::array<char, 1024> room;
      auto n = co_await read_some(room);
      if (!n) co_return std::unexpected(std::move(n).error());
      if (*n == 0) co_return support::fail("the body ended early");
      held.append(room.data(), *n);
    }
  }
};

// A body of a known length.
class LengthBody final : public Body {
 public:
  LengthBody(Wire& wire, std::uint64_t left) : wire_(wire), left_(left) {}
  Task<support::Result<std::size_t>> read(std::span<char> room) override {
    if (left_ == 0) co_return std::size_t{0};
    if (room.size() > left_) room = room.first(left_);
    auto n = co_await wire_.read(room);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return support::fail("the body ended early");
    left_ -= *n;
    co_return *n;
  }
  std::optional<std::uint64_t> length() const override { return left_; }

 private:
  Wire& wire_;
  std::uint64_t left_;
};

// A chunked body, decoded.
class ChunkedBody final : public Body {
 public:
  explicit ChunkedBody(Wire& wire) : wire_(wire) {}
  Task<support::Result<std::size_t>> read(std::span<char> room) override {
    if (done_) co_return std::size_t{0};
    if (left_ == 0) {
      if (started_) {
        auto crlf = co_await wire_.line(2);
        if (!crlf) co_return std::unexpected(std::move(crlf).error());
        if (!crlf->empty()) co_return support::fail("a chunk does not end where its size says");
      }
      started_ = true;
      auto size_line = co_await wire_.line(kChunkLine);
      if (!size_line) co_return std::unexpected(std::move(size_line).error());
      std::string_view digits = *size_line;
      digits = digits.substr(0, digits.find(';'));
      while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        co_return support::fail("a chunk size is not a number");
      if (size == 0) {
        // Trailers, up to the empty line, are read and dropped.
        for (int lines = 0;; ++lines) {
          if (lines > 64) co_return support::fail("too many trailer lines");
          auto trailer = co_await wire_.line(kChunkLine);
          if (!trailer) co_return std::unexpected(std::move(trailer).error());
          if (trailer->empty()) break;
        }
        done_ = true;
        co_return std::size_t{0};
      }
      left_ = size;
    }
    if (room.size() > left_) room = room.first(left_);
    auto n = co_await wire_.read(room);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return support::fail("the body ended early");
    left_ -= *n;
    co_return *n;
  }
  std::optional<std::uint64_t> length() const override {
    if (done_) return 0;
    return std::nullopt;
  }
  bool done() const { return done_; }

 private:
  Wire& wire_;
  std::uint64_t left_ = 0;
  bool started_ = false;
  bool done_ = false;
};

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!token_char(c)) return false;
  return true;
}

bool has_token(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim_blanks(list.substr(0, comma));
    if (support::ascii_iequal(item, word)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Parsed {
  Request request;
  bool http10 = false;
  bool close = false;
  bool chunked = false;
  std::uint64_t length = 0;
};

// The request of a head, or why it is malformed.
std::optional<Parsed> parse(const qiv_p2p_base::http::Head& head) {
  Parsed out;
  if (head.lines.empty()) return std::nullopt;
  std::string_view line = head.lines[0];
  auto s1 = line.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  auto s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1), version = line.substr(s2 + 1);
  if (!token(method) || target.empty()) return std::nullopt;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  if (version == "HTTP/1.0") out.http10 = true;
  else if (version != "HTTP/1.1") return std::nullopt;
  out.request.method = std::string(method);
  out.request.target = std::string(target);
  for (std::size_t i = 1; i < head.lines.size(); ++i) {
    std::string_view l = head.lines[i];
    if (l.empty()) continue;
    auto colon = l.find(':');
    if (colon == std::string_view::npos || !token(l.substr(0, colon))) return std::nullopt;
    std::string_view value = trim_blanks(l.substr(colon + 1));
    out.request.fields.add(std::string(l.substr(0, colon)), std::string(value));
  }
  const auto& f = out.request.fields;
  // Two of a field that names one thing (the host, the length) would let
  // the door and whatever it passes to read one request two ways.
  auto count = [&f](std::string_view name) {
    std::size_t n = 0;
    for (const auto& field : f.list()) n += support::ascii_iequal(field.name, name);
    return n;
  };
  if (count("host") > 1) return std::nullopt;
  if (auto te = f.get("transfer-encoding")) {
    if (!support::ascii_iequal(*te, "chunked") || f.has("content-length")) return std::nullopt;
    out.chunked = true;
  } else if (auto cl = f.get("content-length")) {
    // One value only: a list, even of equal numbers, is refused.
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), out.length);
    if (cl->empty() || ec != std::errc() || end != cl->data() + cl->size()) return std::nullopt;
    if (count("content-length") > 1) return std::nullopt;
  }
  auto connection = f.get("connection");
  out.close = out.http10 ? !(connection && has_token(*connection, "keep-alive"))
                         : (connection && has_token(*connection, "close"));
  return out;
}

// How an answer goes on the wire: its framing fields added, how its body
// is sent, and whether the connection ends after it. A "content-length"
// field set by the maker stands (a HEAD answer gives the length of a body
// it does not send).
struct Framing {
  qiv_p2p_base::http::Sending sending;
  bool close_after = false;
};

Framing frame(Response& response, std::string_view method, bool http10, bool close) {
  Framing out;
  const bool no_body = method == "HEAD" || response.status / 100 == 1 || response.status == 204 ||
                       response.status == 304;
  out.sending.body = !no_body;
  if (!response.fields.has("content-length") && response.status != 204 && response.status / 100 != 1) {
    std::optional<std::uint64_t> length;
    if (!response.stream) length = response.whole.size();
    else length = response.stream->length();
    if (length) {
      response.fields.add("content-length", std::to_string(*length));
    } else if (!no_body) {
      if (http10) {
        close = true;
      } else {
        out.sending.chunked = true;
        response.fields.add("transfer-encoding", "chunked");
      }
    }
  }
  if (close) response.fields.set("connection", "close");
  else if (http10) response.fields.set("connection", "keep-alive");
  out.close_after = close;
  return out;
}

// Writes the answer; false when the connection must end after it (or
// failed while writing, or its body failed part-way).
Task<bool> write_answer(Duplex& io, Response& response, Framing framing) {
  auto write = [&io](std::string_view bytes) { return io.write(bytes); };
  auto wrote = co_await qiv_p2p_base::http::write_response(write, response, framing.sending);
  co_return wrote.has_value() && !framing.close_after;
}

Task<void> say_malformed(Duplex& io, unsigned status, std::string_view text) {
  Response r = plain(status, text);
  r.fields.set("cache-control", "no-store");
  r.fields.set("x-content-type-options", "nosniff");
  (void)co_await write_answer(io, r, frame(r, "GET", false, true));
}

// A TCP connection's socket and the one timer that bounds its reads and
// writes. A timer raced against every operation costs more than a small
// answer itself; here an operation only notes its deadline, and the timer,
// left waiting for the earliest deadline it was told of, wakes at most
// once per limit's length, cancelling the socket when the operation in
// flight is past its own.
struct Watched {
  using Clock = std::chrono::steady_clock;
  explicit Watched(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  // Before each operation.
  void begin(Clock::time_point by) {
    deadline = by;
    fired = false;
    if (by < armed) {
      armed = by;
      timer.cancel();
    }
  }
  // After it: an abort the watcher caused is the time-out.
  support::Error failure(const boost::system::error_code& ec) {
    deadline = Clock::time_point::max();
    if (fired && ec == asio::error::operation_aborted) return support::Error(support::CommonError::TimedOut);
    return support::Error(std::error_code(ec), ec.message());
  }
  void end() { deadline = Clock::time_point::max(); }

  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();  // of the operation in flight
  Clock::time_point armed = Clock::time_point::max();     // what the timer waits for
  bool fired = false;
  bool done = false;
};

// Runs beside the connection, on its strand, until it ends.
Task<void> watch(std::shared_ptr<Watched> w) {
  while (!w->done) {
    w->timer.expires_at(w->armed);
    auto [ec] = co_await w->timer.async_wait(kTuple);
    (void)ec;
    if (w->done) co_return;
    if (w->deadline <= Watched::Clock::now()) {
      w->fired = true;
      w->deadline = Watched::Clock::time_point::max();
      boost::system::error_code ignored;
      w->socket.cancel(ignored);
    }
    w->armed = w->deadline;
  }
}

class TcpDuplex final : public Duplex {
 public:
  TcpDuplex(Watched& w, std::chrono::steady_clock::duration io) : w_(w), io_(io) {}
  Task<support::Result<std::size_t>> read_some(std::span<char> room) override {
    co_return co_await read_by(room, Watched::Clock::time_point::max());
  }
  Task<support::Result<std::size_t>> read_by(std::span<char> room, Watched::Clock::time_point by) override {
    w_.begin(by);
    auto [ec, n] = co_await w_.socket.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    if (ec == asio::error::eof) {
      w_.end();
      co_return std::size_t{0};
    }
    if (ec) co_return support::fail(w_.failure(ec));
    w_.end();
    co_return n;
  }
  Task<support::Status> write(std::string_view bytes) override {
    w_.begin(Watched::Clock::now() + io_);
    auto [ec, n] = co_await asio::async_write(w_.socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (ec) co_return support::fail(w_.failure(ec));
    w_.end();
    co_return support::Status();
  }
  Task<void> finish() override {
    boost::system::error_code ec;
    w_.socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

 private:
  Watched& w_;
  std::chrono::steady_clock::duration io_;
};

class StreamDuplex final : public Duplex {
 public:
  StreamDuplex(varrow::endpoint::Connection peer, std::int64_t stream) : peer_(std::move(peer)), stream_(stream) {}
  Task<support::Result<std::size_t>> read_some(std::span<char> room) override {
    co_return co_await peer_.read(stream_, std::span(reinterpret_cast<std::uint8_t*>(room.data()), room.size()));
  }
  Task<support::Status> write(std::string_view bytes) override {
    co_return co_await peer_.write_all(
        stream_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  Task<void> finish() override {
    auto done = co_await peer_.finish(stream_);
    (void)done;
  }

 private:
  varrow::endpoint::Connection peer_;
  std::int64_t stream_;
};

Task<void> tcp_connection(std::shared_ptr<const Door> door, tcp::socket socket, tcp::endpoint peer) {
  auto watched = std::make_shared<Watched>(std::move(socket));
  asio::co_spawn(watched->socket.get_executor(), watch(watched), asio::detached);
  TcpDuplex io(*watched, door->limits.io);
  co_await connection(door, io, Visitor(peer));
  watched->done = true;
  watched->timer.cancel();
  boost::system::error_code ec;
  watched->socket.shutdown(tcp::socket::shutdown_both, ec);
  watched->socket.close(ec);
}

}  // namespace

Task<support::Result<std::size_t>> Duplex::read_by(std::span<char> room,
                                                   std::chrono::steady_clock::time_point deadline) {
  co_return co_await support::async::timeout(deadline - std::chrono::steady_clock::now(), read_some(room));
}

Task<void> connection(std::shared_ptr<const Door> door, Duplex& io, Visitor visitor) {
  Wire wire{io, door->limits.io, door->limits.body, {}, false};
  qiv_p2p_base::http::HeadLimits limits;
  limits.bytes = kHeadBytes;
  limits.read = kHeadBytes;
  limits.time = door->limits.head;
  limits.reads_timed = true;
  for (;;) {
    const auto by = std::chrono::steady_clock::now() + door->limits.head;
    auto read = [&io, by](std::span<char> room) { return io.read_by(room, by); };
    auto head = co_await qiv_p2p_base::http::read_head(read, limits, std::move(wire.held));
    wire.held.clear();
    if (!head) {
      if (head.error().message() == "headers too long") co_await say_malformed(io, 431, "That request's head is too long.");
      else if (head.error().message() == "a header value holds a control character")
        co_await say_malformed(io, 400, "That request is malformed.");
      break;
    }
    if (!*head) break;
    wire.held = std::move((*head)->leftover);
    auto parsed = parse(**head);
    if (!parsed) {
      co_await say_malformed(io, 400, "That request is malformed.");
      break;
    }
    Request& request = parsed->request;
    ChunkedBody* chunked = nullptr;
    LengthBody* sized = nullptr;
    if (parsed->chunked) {
      auto body = std::make_unique<ChunkedBody>(wire);
      chunked = body.get();
      request.body = std::move(body);
    } else if (parsed->length > 0) {
      auto body = std::make_unique<LengthBody>(wire, parsed->length);
      sized = body.get();
      request.body = std::move(body);
    }
    if (chunked || sized) wire.begin_body();
    auto expect = request.fields.get("expect");
    wire.owe_continue = !parsed->http10 && (chunked || sized) && expect && support::ascii_iequal(*expect, "100-continue");

    Response response = co_await answer(*door, request, visitor);
    wire.end_body();
    // A body the answer left unread would be taken for the next request.
    bool drained = (!chunked || chunked->done()) && (!sized || sized->length() == 0);
    bool close = parsed->close || !drained;
    // A client told to wait for "100 Continue" that never came sends no
    // body: nothing of it is owed.
    if (wire.owe_continue) close = true;
    bool go_on = co_await write_answer(io, response, frame(response, request.method, parsed->http10, close));
    if (!go_on) break;
  }
  co_await io.finish();
}

Task<void> serve(std::shared_ptr<const Door> door, tcp::acceptor listener, std::shared_ptr<Workers> workers) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // A worker's loop has one thread: it is a strand already.
    asio::any_io_executor strand =
        workers ? workers->next() : asio::any_io_executor(asio::make_strand(listener.get_executor()));
    tcp::socket socket(strand);
    auto [ec] = co_await listener.async_accept(socket, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(50));
      auto [waited] = co_await pause.async_wait(kTuple);
      if (waited == asio::error::operation_aborted) co_return;
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto peer = socket.remote_endpoint(ignored);
    asio::co_spawn(strand, tcp_connection(door, std::move(socket), peer), asio::detached);
  }
}

Task<void> serve_caller(std::shared_ptr<const Door> door, varrow::endpoint::Connection peer, std::int64_t stream,
                        qiv_identity::caller::Caller caller) {
  if (!caller.check()) {
    auto stopped = co_await peer.stop(stream, 0);
    auto reset = co_await peer.reset(stream, 0);
    (void)stopped;
    (void)reset;
    co_return;
  }
  StreamDuplex io(std::move(peer), stream);
  co_await connection(door, io, Visitor(std::make_shared<const qiv_identity::caller::Caller>(std::move(caller))));
}

}  // namespace qiv_p2p_host::door
