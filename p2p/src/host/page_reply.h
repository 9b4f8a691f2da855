// The page host's side of one connection: its answers (the node's shared
// HTTP answers, written by their one writer), reading a request body, and
// the head and query rules the routes share. Every whole answer closes its
// connection ("Connection: close"), so after a reply the sending half is
// shut down.
//
// Thread-safety: one coroutine per socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/http_body_time.h"
#include "base/http_head.h"
#include "base/http_response.h"
#include "support/error.h"
#include "support/shared_bytes.h"

namespace qiv_p2p::host {

using tcp = boost::asio::ip::tcp;

using qiv_p2p_base::http::Response;

// Writes every byte. Error: the socket's.
boost::asio::awaitable<support::Status> write_all(tcp::socket& socket, std::string_view bytes);

// One whole answer: the head (type, length, no caching, no referrer), the
// body, then the sending half shut down.
boost::asio::awaitable<support::Status> reply(tcp::socket& socket, unsigned status, std::string_view type,
                                              std::string body);
boost::asio::awaitable<support::Status> reply_json(tcp::socket& socket, unsigned status, const nlohmann::json& body);
// {"error": the error with its causes}.
boost::asio::awaitable<support::Status> reply_error(tcp::socket& socket, unsigned status,
                                                    const support::Error& error);

// A file's answer with the plain head (no Referrer-Policy).
boost::asio::awaitable<support::Status> reply_file(tcp::socket& socket, std::string_view type, std::string body);

// A shared file's answer: kept by the browser, shown inline under `name`
// (its quotes and control characters left out, so the name never ends the
// header or adds one).
boost::asio::awaitable<support::Status> reply_download(tcp::socket& socket, std::string_view type,
                                                       std::string_view name, support::SharedBytes body);

// The head of an answer the route writes on by itself, as its events come,
// until the connection ends: the type and no caching.
Response stream_head(std::string_view type);
// Writes `head` (and its `whole`, the stream's first bytes, in the same
// write) and leaves the connection open for the rest.
boost::asio::awaitable<support::Status> start_stream(tcp::socket& socket, Response head);

void shut_send(tcp::socket& socket);

// The length the first "content-length:" line declares; 0 when there is
// none or it does not read as an unsigned 64-bit decimal ("+" allowed).
std::uint64_t declared_length(const qiv_p2p_base::http::Head& head);

// The body: the bytes after the head, then reads of up to `piece` bytes
// until the declared length or the end of the connection (the body is
// not cut to the length), all of it within `time`. Errors: "too big" when
// the length is over `limit`, "timed out reading the request body"
// (CommonError::TimedOut), the socket's.
boost::asio::awaitable<support::Result<std::string>> read_body(tcp::socket& socket,
                                                               const qiv_p2p_base::http::Head& head,
                                                               std::uint64_t limit, std::size_t piece,
                                                               qiv_p2p_base::http::BodyTime time = {});

// The percent-decoded value of the first "NAME=" piece of `query`; empty
// when there is none.
std::string query_value(std::string_view query, std::string_view name);

// Compact JSON that never throws (invalid UTF-8 replaced).
std::string dump(const nlohmann::json& value);

}  // namespace qiv_p2p::host
