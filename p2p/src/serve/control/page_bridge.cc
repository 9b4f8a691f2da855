/*
 * Runs a control session over a connected pair of local sockets and joins it to two JSON queues.
 * `ask` spawns the session on one end, writes the request into the other, then hands that other
 * end to a spawned `relay`. The relay runs one loop per direction, and the end of either closes
 * the page's side. Order matters in `ask`: buffers are bounded before any traffic, and the request
 * is written before the relay can write answers.
 */
#include "serve/control/page_bridge.h"

#include <fmt/format.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/failed.h"
#include "base/stamp.h"
#include "serve/control/socket_lines.h"
#include "support/async/select.h"
#include "support/log.h"

namespace qiv_p2p::serve {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

// Each direction of the in-memory connection holds this much before a
// writer waits for its reader.
constexpr int kBridgeBuffer = 64 * 1024;

// Both type checks guard what follows: a line such as [1] or {"ev":5} is an ordinary event, and
// `get_ref` would throw on an "ev" that isn't a string.
bool ends_session(const json& value) {
  if (!value.is_object()) return false;
  auto ev = value.find("ev");
  if (ev == value.end() || !ev->is_string()) return false;
  const auto& name = ev->get_ref<const std::string&>();
  return name == "done" || name == "ended" || name == "error";
}

Task<void> forward_events(Lines& page, support::async::Sender<json>& events) {
  while (true) {
    auto line = co_await page.read_line();
    // A failed read leaves `line` without a value, and the end of the output gives an empty
    // optional inside it; both end the loop.
    if (!line || !*line) co_return;
    json value;
    try {
      value = json::parse(**line);
    } catch (const json::exception&) {
      value = nullptr;
    }
    // Decided before the send, because the move leaves `value` unfit to be looked at. The ending
    // event itself is still delivered, and only then does the loop stop.
    bool last = ends_session(value);
    auto sent = co_await events.send(std::move(value));
    if (!sent || last) co_return;
  }
}

Task<void> forward_answers(Lines& page, support::async::Receiver<json>& answers) {
  while (true) {
    auto answer = co_await answers.recv();
    if (!answer) co_return;
    auto wrote = co_await page.write(event_line(*answer));
    if (!wrote) co_return;
  }
}

// The coroutine owns `lines`, so the session's end of the connection lives until `client` has
// returned. Nobody awaits an outcome here, so a failure goes to the log.
Task<void> page_session(std::shared_ptr<Service> node, std::unique_ptr<SocketLines> lines) {
  auto outcome = co_await client(std::move(node), *lines);
  if (!outcome) {
    support::log::print_err("{} an action failed: {}\n", qiv_p2p_base::stamp::stamp(),
               outcome.error().to_string());
  }
}

support::Status bound_buffers(Socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::send_buffer_size(kBridgeBuffer), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kBridgeBuffer), ec);
  if (ec) return support::fail(support::Error(ec));
  return {};
}

}  // namespace

Task<void> relay(std::unique_ptr<Lines> page, support::async::Sender<json> events,
                 support::async::Receiver<json> answers) {
  // Whichever direction ends first ends the relay; the other is cancelled.
  auto ended = co_await support::async::select(forward_events(*page, events),
                                               forward_answers(*page, answers));
  (void)ended;
}

Task<support::Result<Asked>> ask(std::shared_ptr<Service> node, json request) {
  if (node->endpoint.is_closed()) {
    co_return std::unexpected(
        qiv_p2p_base::failed::Failed::not_started("the node is stopped").error());
  }
  Socket session_end(node->executor);
  Socket page_end(node->executor);
  boost::system::error_code ec;
  asio::local::connect_pair(session_end, page_end, ec);
  if (ec) co_return support::fail(support::Error(ec).context("can't make the page's connection"));
  for (Socket* socket : {&session_end, &page_end}) {
    if (auto sized = bound_buffers(*socket); !sized) {
      co_return std::unexpected(
          std::move(sized.error()).context("can't make the page's connection"));
    }
  }

  // The session starts before the request is written, so a request larger than the socket buffers
  // has a reader to drain it.
  node->spawn("a page session",
              page_session(node, std::make_unique<SocketLines>(std::move(session_end))));

  auto page = std::make_unique<SocketLines>(std::move(page_end));
  auto wrote = co_await page->write(event_line(request));
  // Returning here destroys `page`, which closes its end for the session already spawned.
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));

  auto [events_in, events_out] = support::async::channel<json>(32);
  auto [answers_in, answers_out] = support::async::channel<json>(4);
  // The queues cross over: the relay sends events and receives answers, while the caller keeps the
  // opposite ends.
  node->spawn("a page relay", relay(std::move(page), std::move(events_in), std::move(answers_out)));
  co_return Asked{std::move(events_out), std::move(answers_in)};
}

}  // namespace qiv_p2p::serve
