// The one reader of HTTP/1.1 request heads for the node's small web
// servers (the giver page, the local page host, the home door): reads up to
// the empty line within a byte limit and a time limit, then splits the head
// into its lines, its first three words and its header fields.
//
// What a head means is each server's own business; the reader only refuses
// what no server may act on: a head that does not end within its limits,
// and a header value holding a control character (a lone CR or any other
// C0 control but tab, or DEL), which could otherwise be echoed into an
// answer's own head.
//
// Thread-safety: pure functions, and one coroutine per socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace qiv_p2p_base::http {

struct HeadLimits {
  // A head not ended once this many bytes are held is refused with
  // "headers too long".
  std::size_t bytes = 4096;
  // At most this many bytes are taken by one read.
  std::size_t read = 4096;
  // Reads are cut to stay within `bytes` (a fixed buffer); otherwise the
  // head may end in the read that crosses `bytes`.
  bool fixed_room = true;
  // The whole head, from the first read: past it "timed out reading the
  // request head".
  std::chrono::steady_clock::duration time = std::chrono::seconds(20);
  // The reads themselves end by that time (with CommonError::TimedOut):
  // the reader adds no timer of its own to each.
  bool reads_timed = false;
};

struct Head {
  std::string bytes;     // the head as it came, through CR LF CR LF
  std::string leftover;  // what was read after it: the start of a body
  std::string text;      // `bytes` as UTF-8, invalid sequences replaced
  // Each line of `text` without its LF and one CR before it; the request
  // line and the final empty lines count.
  std::vector<std::string> lines;
  // The first, second and third white-space-separated words of the whole
  // text (so a request line of one word lends the next line's first).
  // Missing: "" for the method and the version, "/" for the target.
  std::string method;
  std::string target = "/";
  std::string version;

  // The value of the first line that holds a colon whose part before it,
  // trimmed, equals `name` ignoring ASCII case; trimmed too. Lines
  // without a colon are skipped.
  std::optional<std::string> field(std::string_view name) const;
};

// Splits a head read whole. Error: "a header value holds a control
// character".
[[nodiscard]] support::Result<Head> parse_head(std::string bytes, std::string leftover = {});

// Some bytes of a stream into `room`; 0 at its end.
using ReadSome = std::function<boost::asio::awaitable<support::Result<std::size_t>>(std::span<char> room)>;

// Reads one head through `read`, after the bytes of `start` (what a kept-alive
// connection read past the head before). As read_head of a socket; a read
// ended by the time limit is the time-out.
boost::asio::awaitable<support::Result<std::optional<Head>>> read_head(ReadSome read, const HeadLimits& limits,
                                                                      std::string start = {});

// Reads one head from `socket`. Nothing (and no error) when the peer
// closed before the head ended. Errors: "headers too long", "timed out
// reading the request head" (CommonError::TimedOut), the read's own, parse_head's. Await on a
// strand.
boost::asio::awaitable<support::Result<std::optional<Head>>> read_head(boost::asio::ip::tcp::socket& socket,
                                                                      const HeadLimits& limits);

}  // namespace qiv_p2p_base::http
