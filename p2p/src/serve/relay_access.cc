/*
 * Answers a relay server's question whether an endpoint may connect, as a small HTTP exchange on
 * the loopback address. serve_access accepts connections and hands each to a task of its own,
 * which reads the request head, picks two headers out of it, has decide_access judge them and
 * writes a fixed reply before closing. decide_access knows nothing of HTTP and takes the time as
 * an argument, so it can be called with chosen values.
 */
#include "serve/relay_access.h"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/stamp.h"
#include "base/store.h"
#include "base/white_space.h"
#include "identity/pass.h"
#include "serve/answer/peers.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/log.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kHeadLimit = 16384;
constexpr auto kReadWait = std::chrono::seconds(3);

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0, since casting a negative count would wrap it to a huge time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string first8(std::string_view text) { return std::string(text.substr(0, 8)); }

// The head as it came: up to the empty line, 16 KiB, 3 s of silence, the
// end of the stream or a read error, whichever is first.
Task<std::string> read_head(tcp::socket& sock) {
  std::string head;
  std::array<char, kReadChunk> buf;
  // The whole head is searched again after each read, so an empty line split between two reads is
  // still found. The size is tested before reading: at 16383 bytes one more chunk may bring it to
  // 18431.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    auto read = co_await support::async::timeout(
        kReadWait, sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
    if (!read) break;
    auto [ec, n] = *read;
    if (ec || n == 0) break;
    head.append(buf.data(), n);
  }
  // A head cut short is returned too, and the decision is then made on the headers that did
  // arrive.
  co_return head;
}

// The socket and the audience are taken by value, so they live in this task's frame while the
// accept loop goes on.
Task<void> answer(std::shared_ptr<Service> node, tcp::socket sock, std::string aud) {
  const std::string head = support::utf8_lossy(co_await read_head(sock));
  const std::string id = access_header(head, "x-varrow-endpoint-id").value_or("");
  const auto pass = access_header(head, "x-varrow-relay-token");
  std::optional<std::string_view> pass_view;
  // The view points into `pass`, which must stay in this frame until decide_access has finished.
  if (pass) pass_view = *pass;
  auto decision = co_await decide_access(*node, id, pass_view, aud, now_seconds());
  // Logged ahead of the reply, so the decision is noted even when the write fails.
  support::log::print_err("{} relay: {} {} {} ({})\n", qiv_p2p_base::stamp::stamp(), decision.allow ? "let" : "turned",
             id.empty() ? std::string("(no id)") : first8(id), decision.allow ? "in" : "away", decision.reason);
  const std::string_view status = decision.allow ? "200 OK" : "403 Forbidden";
  const std::string_view body = decision.allow ? "true" : "false";
  const std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      body.size(), body);
  boost::system::error_code ec;
  // A failed write lands in `ec` instead of throwing, so the close below still runs.
  co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  sock.close(ec);
}

}  // namespace

std::optional<std::string> access_header(std::string_view head, std::string_view name) {
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first colon splits the line, so "Host: x:80" gives "x:80"; a line without a colon
    // is skipped.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (support::ascii_iequal(qiv_p2p_base::trim_white_space(line.substr(0, colon)), name))
        return std::string(qiv_p2p_base::trim_white_space(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// The views must outlive the whole coroutine, as it may wait in between. The endpoint's own id is
// tried before the pass, so a known device gets in whatever pass it carries.
Task<AccessDecision> decide_access(Service& node, std::string_view id, std::optional<std::string_view> pass,
                                   std::string_view aud, std::uint64_t now) {
  const std::string me = node.endpoint.id().to_string();
  if (id == me) co_return AccessDecision{true, "this device"};
  if (co_await known(node, id)) co_return AccessDecision{true, "a member"};
  if (!pass) co_return AccessDecision{false, "no pass"};
  auto checked = qiv_identity::pass::check(*pass, aud, now);
  if (!checked) co_return AccessDecision{false, "a bad pass: " + checked.error().to_string()};
  // The signer is read only once the check has succeeded, and then meets the same two tests as the
  // endpoint did.
  if (checked->by == me) co_return AccessDecision{true, "a pass from " + first8(checked->by)};
  if (co_await known(node, checked->by)) co_return AccessDecision{true, "a pass from " + first8(checked->by)};
  co_return AccessDecision{false, fmt::format("a pass from a stranger ({})", first8(checked->by))};
}

Task<void> serve_access(std::shared_ptr<Service> node, std::uint16_t port) {
  auto stopped = [](const support::Error& e) {
    support::log::print_err("{} relay access check stopped: {}\n", qiv_p2p_base::stamp::stamp(), e.to_string());
  };
  tcp::acceptor acceptor(node->executor);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(at.protocol(), ec);
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure. The option
  // has to be set before the bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return stopped(support::Error(ec.message()).context(fmt::format("can't listen on 127.0.0.1:{}", port)));
  // Read once before the loop, so a later change of the variable has no effect on this service.
  const std::string aud = qiv_p2p_base::store::env_text("QIV_P2P_ACCESS_AUD").value_or("");
  for (;;) {
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return stopped(support::Error(ec.message()));
    node->spawn("a relay access check", answer(node, std::move(sock), aud));
  }
}

}  // namespace qiv_p2p::serve
