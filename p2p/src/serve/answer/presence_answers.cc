/*
 * Answers an admitted peer's presence connections: a ping connection has its streams echoed one
 * after another, an about connection gets one JSON record, and a here connection is handed to
 * hold. The answer_ functions fit these to one common signature and ignore the arguments they
 * don't need. echo runs until the connection ends, while tell_about sends once and then waits
 * briefly for the close.
 */
#include "serve/answer/presence_answers.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "base/devices.h"
#include "serve/tasks/presence.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {

namespace {

// How long the about answer waits for the peer to close once the record
// is sent.
constexpr std::chrono::seconds kAboutLinger{5};

}  // namespace

Task<support::Status> echo(varrow::endpoint::Connection connection) {
  // One byte beyond the limit, so an oversized ping shows: 64 bytes pass, while a 65th still fits
  // the buffer and trips the check below. As used is at most 64 before a read, the span handed to
  // it is never empty, and a count of zero means the end of the stream.
  std::array<std::uint8_t, kPingLimit + 1> buffer{};
  while (true) {
    // Accepting fails only once the connection has ended: the peer is done.
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return support::Status{};
    std::size_t used = 0;
    while (true) {
      auto n = co_await connection.read(*stream, std::span(buffer).subspan(used));
      if (!n) co_return std::unexpected(std::move(n.error()).context("reading a ping"));
      if (*n == 0) break;
      used += *n;
      if (used > kPingLimit)
        co_return support::fail(fmt::format("a ping of more than {} bytes", kPingLimit));
    }
    // The whole ping is collected before any of it goes back; an empty one gets an empty echo.
    auto wrote = co_await connection.write_all(*stream, std::span(buffer).first(used));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()).context("answering a ping"));
    auto finished = co_await connection.finish(*stream);
    if (!finished)
      co_return std::unexpected(std::move(finished.error()).context("answering a ping"));
  }
}

Task<support::Status> tell_about(varrow::endpoint::Connection connection) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string text;
  // The replace handler keeps text that is not UTF-8 from throwing; other JSON errors become a
  // failed status here.
  try {
    text = qiv_p2p_base::store::my_about().dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    co_return support::fail(std::string("writing the about record: ") + e.what());
  }
  auto wrote = co_await connection.write_all(*stream, support::as_bytes(text));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  auto finished = co_await connection.finish(*stream);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // The peer closes once it has read the record; past the bound the
  // connection task lets go of it anyway.
  auto closed = co_await support::async::timeout(kAboutLinger, connection.closed());
  (void)closed;
  co_return support::Status{};
}

Task<support::Status> answer_here(std::shared_ptr<Service> node,
                                  varrow::endpoint::Connection connection, std::string peer) {
  co_await hold(std::move(node), std::move(connection), std::move(peer));
  co_return support::Status{};
}

Task<support::Status> answer_ping(std::shared_ptr<Service>, varrow::endpoint::Connection connection,
                                  std::string) {
  co_return co_await echo(std::move(connection));
}

Task<support::Status> answer_about(std::shared_ptr<Service>,
                                   varrow::endpoint::Connection connection, std::string) {
  co_return co_await tell_about(std::move(connection));
}

}  // namespace qiv_p2p::serve
