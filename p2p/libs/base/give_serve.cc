#include "base/give_serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include <fmt/format.h>

#include "base/http_head.h"
#include "base/stamp.h"
#include "base/records_io.h"
#include "support/async/task_tracker.h"
#include "support/async/timeout.h"
#include "support/log.h"

namespace qiv_p2p_base::give {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeadLimit = 4096;
constexpr std::size_t kWritePiece = 64 * 1024;

struct Answer {
  std::string_view status;
  std::string_view type;
  std::string body;
};

support::Error asio_error(const boost::system::error_code& ec) {
  return support::Error(std::error_code(ec), ec.message());
}

// The whole file, read now; the system's error when it cannot be.
support::Result<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = records::read_whole(path);
  if (!bytes) return std::unexpected(records::read_error(bytes.error()));
  return std::move(*bytes);
}

// The name as a browser's URI component encoding writes it, which is how the
// page itself asks for the file.
std::string uri_component(std::string_view name) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The answer for `rest`, the target after the Gift's prefix; a file that
// cannot be read fails the connection. Only the three fixed names are ever
// joined to the folder.
support::Result<Answer> answer_for(const Gift& gift, std::string_view rest) {
  if (rest.empty()) return Answer{"200 OK", "text/html; charset=utf-8", page(gift)};
  if (rest == "invite.json") return Answer{"200 OK", "application/json", gift.invite};
  if (rest == "manifest.txt") {
    QIV_TRY(auto body, read_whole(gift.folder / "manifest.txt"));
    return Answer{"200 OK", "text/plain; charset=utf-8", std::move(body)};
  }
  if (rest == "manifest.sig") {
    QIV_TRY(auto body, read_whole(gift.folder / "manifest.sig"));
    return Answer{"200 OK", "text/plain", std::move(body)};
  }
  if (rest.starts_with("file/") && !gift.file.empty()) {
    auto name = rest.substr(5);
    if (name == gift.file || name == uri_component(gift.file)) {
      QIV_TRY(auto body, read_whole(gift.folder / gift.file));
      return Answer{"200 OK", "application/octet-stream", std::move(body)};
    }
  }
  return Answer{"404 Not Found", "text/plain", "nothing here\n"};
}

asio::awaitable<support::Status> write_answer(tcp::socket& socket, const Answer& answer,
                                              const ServeLimits& limits) {
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      answer.status, answer.type, answer.body.size());
  // Each piece has its own bound: a slow phone may take long in all, but a
  // client that stops reading is let go.
  auto put = [&](std::string_view bytes) -> asio::awaitable<support::Status> {
    while (!bytes.empty()) {
      auto piece = bytes.substr(0, kWritePiece);
      auto wrote = co_await support::async::timeout(
          limits.write, asio::async_write(socket, asio::buffer(piece.data(), piece.size()), kTuple));
      if (!wrote) {
        if (wrote.error().code() == support::CommonError::TimedOut)
          co_return support::fail("timed out writing the answer");
        co_return std::unexpected(std::move(wrote).error());
      }
      auto [ec, n] = *wrote;
      if (ec == asio::error::operation_aborted) co_return support::fail("timed out writing the answer");
      if (ec) co_return std::unexpected(asio_error(ec));
      bytes.remove_prefix(n);
    }
    co_return support::Status();
  };
  QIV_CO_TRY_VOID(co_await put(head));
  QIV_CO_TRY_VOID(co_await put(answer.body));
  co_return support::Status();
}

std::string socket_text(const tcp::endpoint& peer) {
  if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

asio::awaitable<support::Status> answer_one(tcp::socket& socket, const Gift& gift,
                                            support::async::Sender<std::string>& events,
                                            const ServeLimits& limits, const std::string& peer_ip) {
  http::HeadLimits head_limits;
  head_limits.bytes = kHeadLimit;
  head_limits.time = limits.head;
  QIV_CO_TRY(auto head, co_await http::read_head(socket, head_limits));
  if (!head) co_return support::Status();
  const std::string& target = head->target;
  std::string prefix = "/" + gift.path + "/";
  std::optional<std::string_view> rest;
  if (std::string_view(target).starts_with(prefix)) rest = std::string_view(target).substr(prefix.size());
  QIV_CO_TRY(auto answer, rest ? answer_for(gift, *rest)
                               : support::Result<Answer>(Answer{"404 Not Found", "text/plain", "nothing here\n"}));
  std::string_view code = answer.status.substr(0, answer.status.find(' '));
  std::string what = !rest ? std::string("?") : rest->empty() ? std::string("page") : std::string(*rest);
  // A full queue holds this connection for a while at most; a gone receiver
  // drops the event. Neither stops the answer.
  auto sent = co_await support::async::timeout(limits.event,
                                               events.send(fmt::format("{} {} {}", peer_ip, code, what)));
  (void)sent;
  co_return co_await write_answer(socket, answer, limits);
}

asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<const Gift> gift,
                                 support::async::Sender<std::string> events, ServeLimits limits) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string peer_ip = ec ? std::string("?") : peer.address().to_string();
  std::string peer_text = ec ? std::string("?") : socket_text(peer);
  auto done = co_await answer_one(socket, *gift, events, limits, peer_ip);
  // A stopped server is no failure of its connections.
  auto state = co_await asio::this_coro::cancellation_state;
  if (!done && state.cancelled() == asio::cancellation_type::none)
    support::log::print_err("{} give: {}: {}\n", stamp::stamp(), peer_text, done.error().to_string());
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<const Gift> gift,
                            support::async::Sender<std::string> events, ServeLimits limits) {
  // Owned by this frame: stopping the server ends its connections too.
  support::async::TaskTracker connections;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      // Out of descriptors and the like: wait a little rather than spin.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    connections.spawn(executor, connection(std::move(socket), gift, events, limits));
  }
}

}  // namespace qiv_p2p_base::give
