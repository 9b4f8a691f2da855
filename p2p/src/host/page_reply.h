// The page host's side of one connection: writing its answer heads and
// bodies, reading a request body, and the head and query rules the routes
// share. Every answer closes its connection ("Connection: close"), so
// after a reply the sending half is shut down.
//
// Thread-safety: one coroutine per socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/http_head.h"
#include "support/error.h"

namespace qiv_p2p::host {

using tcp = boost::asio::ip::tcp;

// Writes every byte. Error: the socket's.
boost::asio::awaitable<support::Status> write_all(tcp::socket& socket, std::string_view bytes);

// One whole answer: the head (type, length, no caching, no referrer), the
// body, then the sending half shut down.
boost::asio::awaitable<support::Status> reply(tcp::socket& socket, std::string_view status, std::string_view type,
                                              std::string_view body);
boost::asio::awaitable<support::Status> reply_json(tcp::socket& socket, std::string_view status,
                                                   const nlohmann::json& body);
// {"error": the error with its causes}.
boost::asio::awaitable<support::Status> reply_error(tcp::socket& socket, std::string_view status,
                                                    const support::Error& error);

// A file's answer with the plain head (no Referrer-Policy).
boost::asio::awaitable<support::Status> reply_file(tcp::socket& socket, std::string_view type, std::string_view body);

// A shared file's answer: kept by the browser, shown inline under `name`
// (its quotes and control characters left out, so the name never ends the
// header or adds one).
boost::asio::awaitable<support::Status> reply_download(tcp::socket& socket, std::string_view type,
                                                       std::string_view name, std::string_view body);

void shut_send(tcp::socket& socket);

// The length the first "content-length:" line declares; 0 when there is
// none or it does not read as an unsigned 64-bit decimal ("+" allowed).
std::uint64_t declared_length(const qiv_p2p_base::http::Head& head);

// The body: the bytes after the head, then reads of up to `piece` bytes
// until the declared length or the end of the connection (the body is
// not cut to the length). Errors: "too big" when the length is over
// `limit`, the socket's.
boost::asio::awaitable<support::Result<std::string>> read_body(tcp::socket& socket,
                                                               const qiv_p2p_base::http::Head& head,
                                                               std::uint64_t limit, std::size_t piece);

// The percent-decoded value of the first "NAME=" piece of `query`; empty
// when there is none.
std::string query_value(std::string_view query, std::string_view name);

// Compact JSON that never throws (invalid UTF-8 replaced).
std::string dump(const nlohmann::json& value);

}  // namespace qiv_p2p::host
