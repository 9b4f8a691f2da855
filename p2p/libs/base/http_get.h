// Fetching a giver page: a plain HTTP/1.1 GET of an http:// link that
// another person's message names, bounded in bytes and time, beside the
// reader of request heads (http_head.h) for the node's own small servers.
//
// Thread-safety: one coroutine per fetch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "support/error.h"

namespace qiv_p2p_base::http {

// The bounds of fetching a giver page's invite.
inline constexpr std::size_t kPageAnswerLimit = 262144;
inline constexpr std::chrono::seconds kPageFetchWait{30};

// A plain HTTP/1.1 GET of an http:// link, bounded in bytes and time: the
// body of a 200 answer. Errors: "only http:// links from a giver's page",
// "can't reach {}" (cause: the I/O error), "no HTTP answer", "{url}: {the
// status line}", "the giver page said more than {} bytes", "the giver page
// didn't answer in time".
boost::asio::awaitable<support::Result<std::string>> fetch_page(std::string url);

}  // namespace qiv_p2p_base::http
