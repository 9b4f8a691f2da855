// The page listener: 127.0.0.1 only, one task per connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <utility>
#include <fmt/format.h>

#include "base/stamp.h"
#include "base/store.h"
#include "host/page_http.h"
#include "host/page_key.h"
#include "host/page_work.h"
#include "support/async/asio_error.h"
#include "support/log.h"

namespace qiv_p2p::host {

namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;

// A pause before accepting again when the system is short of something.
constexpr auto kShortPause = 100ms;

void log(std::string_view line) {
  qiv_p2p_base::stamp::say(fmt::format("host page: {}", line));
}

// What the listener tells of failed requests, each kind at most once a
// minute: one local process can send thousands a second.
struct Told {
  // Counted apart, so that a flood of one kind doesn't silence the other. Connections on different
  // strands share these, which is why QuietCount locks.
  QuietCount timeouts, refused;
};

// Runs detached, so it owns the socket and holds its own shares of the hall and the counts; either
// may otherwise be gone before the request ends.
Task<void> connection(std::shared_ptr<Hall> hall, std::shared_ptr<Told> told, tcp::socket socket) {
  auto done = co_await http(hall, socket);
  if (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (done.error().is(support::CommonError::TimedOut)) {
      if (auto n = told->timeouts.note(now))
        log(fmt::format("{} connection{} sent no whole request in time", *n, *n == 1 ? "" : "s"));
    } else if (auto n = told->refused.note(now)) {
      // The count includes this failure, so 1 means that none was held back since the last line.
      if (*n == 1) log(done.error().to_string());
      else log(fmt::format("{} requests refused since the last told, the last: {}", *n, done.error().to_string()));
    }
  }
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace

// Returns the number of events since the last telling, this one included, or nothing while the
// quiet time runs. With one event told, 3000 more within the minute give nothing, and the next one
// after it returns 3001.
std::optional<std::uint64_t> QuietCount::note(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++held_;
  if (told_ && now - *told_ < kQuietFor) return std::nullopt;
  // Moved only when something is told; held events don't lengthen the quiet time.
  told_ = now;
  return std::exchange(held_, 0);
}

// Borrows the listener, which must outlive this task. Connections may outlive the loop, hence the
// shared counts.
Task<void> accept_pages(std::shared_ptr<Hall> hall, tcp::acceptor& listener) {
  auto executor = co_await asio::this_coro::executor;
  auto told = std::make_shared<Told>();
  QuietCount short_of;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!error) {
      // A strand each: the connection's own waits and time-outs never race.
      asio::co_spawn(asio::make_strand(executor), connection(hall, told, std::move(socket)),
                     asio::detached);
      continue;
    }
    // Closing the listener cancels the waiting accept, and this is how the loop is ended from
    // outside.
    if (error == asio::error::operation_aborted) co_return;
    if (!support::async::transient_accept_error(error)) {
      log(fmt::format("can't accept any more: {}", error.message()));
      co_return;
    }
    if (auto n = short_of.note(std::chrono::steady_clock::now()))
      log(fmt::format("can't take a connection now ({}; {} time{}); trying again", error.message(),
                      *n, *n == 1 ? "" : "s"));
    // The untaken connection stays in the backlog, so accepting again at once would fail at once
    // and spin.
    pause.expires_after(kShortPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Any text that isn't wholly a port number gives the default: "+8080" is 8080, but "80x", "-1",
// "++1" and "70000", which overflows 16 bits, all fall back.
std::uint16_t page_port() {
  constexpr std::uint16_t kDefault = 47321;
  auto text = qiv_p2p_base::store::env_text("QIV_P2P_HOST_PORT");
  if (!text) return kDefault;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return kDefault;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  return port;
}

Task<void> serve_page(std::shared_ptr<Hall> hall) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint16_t port = page_port();
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  listener.open(at.protocol(), ec);
  // Must come before the bind: it lets a restarted node take the port while old connections still
  // linger. Each step runs only if the last succeeded, so `ec` keeps the first failure.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    support::log::print_err("{} the host page can't use 127.0.0.1:{}: {}\n", qiv_p2p_base::stamp::stamp(), port,
               ec.message());
    co_return;
  }
  // Made, and written with its flush, on the page workers.
  auto made = on_page_workers<bool>([] { return !page_key().empty(); });
  (void)co_await made.recv();
  // Told only after the worker's answer, so the key's first use is over by then. Connections made
  // since listen() wait in the backlog until the loop below takes them.
  support::log::print_err("{} host page on http://127.0.0.1:{}/\n", qiv_p2p_base::stamp::stamp(), port);
  co_await accept_pages(std::move(hall), listener);
}

}  // namespace qiv_p2p::host
