// The template half of peer.h.
#pragma once

namespace varrow::endpoint::nat {

// Polls every 10 ms, so a path selected and lost again between two looks goes unnoticed. A zero
// `limit` gives none without asking `pred` at all.
template <class Pred>
boost::asio::awaitable<std::optional<std::chrono::steady_clock::duration>> wait_path(
    Connection conn, Pred pred, std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (conn.close_reason()) co_return std::nullopt;
    if (pred(selected_remote(conn))) co_return std::chrono::steady_clock::now() - start;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  co_return std::nullopt;
}

}  // namespace varrow::endpoint::nat
