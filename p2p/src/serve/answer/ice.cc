/*
 * Answers one stream with a JSON list of ICE servers. The request is read to its end and ignored,
 * the list is written and finished, and then the peer gets a moment to close first.
 */
#include "serve/answer/ice.h"

#include <nlohmann/json.hpp>

#include "host/ice.h"
#include "serve/answer/stream_read.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {

namespace {

constexpr std::size_t kRequestKept = 64;
// Bounds both waits separately, so a silent peer can cost about twice this.
constexpr auto kLinger = std::chrono::seconds(5);

// The whole request, however long; only its first bytes are kept.
Task<void> drain(varrow::endpoint::Connection connection, std::int64_t stream) {
  std::array<std::uint8_t, kRequestKept> buf;
  for (;;) {
    auto n = co_await connection.read(stream, buf);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

Task<support::Status> answer_ice(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                                 std::string) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // A request that never ends is not waited for without end.
  auto read = co_await support::async::timeout(kLinger, drain(connection, *stream));
  (void)read;

  nlohmann::json list = nlohmann::json::array();
  // Without an ICE source the answer is still valid JSON: "[]".
  if (node->ice) {
    auto servers = co_await node->ice->shared_list();
    for (auto& server : servers) list.push_back(std::move(server));
  }
  // With `replace`, invalid UTF-8 in an entry is substituted; the default handler would throw.
  const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  QIV_CO_TRY_VOID(co_await connection.write_all(
      *stream, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  QIV_CO_TRY_VOID(co_await connection.finish(*stream));
  // Returning lets the caller close the connection, which could discard bytes still on their way,
  // so the peer's own close is awaited first.
  auto closed = co_await support::async::timeout(kLinger, connection.closed());
  (void)closed;
  co_return support::Status();
}

}  // namespace qiv_p2p::serve
