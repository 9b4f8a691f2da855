// Reading one stream of a peer connection through a buffer of its own, for
// exchanges that mix lines with binary frames: a line (with a bound on its
// length), or an exact count of bytes. Bytes the buffer holds past a line
// are the start of what follows. What the reader holds and what `exact`
// brings (but bytes its caller bounds itself) count toward the peer's
// bytes being read (answer/peer_reads.h) until the reader goes.
//
// Used by one task at a time; it holds a copy of the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "serve/answer/peer_reads.h"
#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

class StreamReader {
 public:
  StreamReader(varrow::endpoint::Connection connection, std::int64_t stream,
               std::size_t buffer = 8192)
      : connection_(std::move(connection)), stream_(stream), piece_(buffer),
        charge_(connection_.remote_id().to_string()) {}

  // The next line without its line feed (a carriage return before it is
  // dropped too); none at the end of the stream; a last line without a line
  // feed counts. Errors: the connection's, "a line over {limit} bytes" as
  // soon as that is certain, the peer's reads past their bound.
  Task<support::Result<std::optional<std::string>>> line(std::size_t limit);
  // Exactly `count` bytes, appended to `out` as they arrive (a length the
  // peer announced is never reserved ahead of its bytes). Errors: the
  // connection's, "the stream ended early", the peer's reads past their
  // bound. Bytes the caller has bounded already (`bounded`: taken from a
  // share of its own before the read, as the versions exchange does for
  // objects up to 512 MiB) don't count toward the peer's bytes being read.
  Task<support::Status> exact(std::size_t count, std::string& out, bool bounded = false);

 private:
  // Reads more into `held_`; false at the end of the stream.
  Task<support::Result<bool>> more();

  varrow::endpoint::Connection connection_;
  std::int64_t stream_;
  std::size_t piece_;
  std::string held_;
  std::size_t searched_ = 0;  // bytes of held_ known to hold no line feed
  std::size_t held_peak_ = 0;  // the most held_ ever needed: charged
  ReadCharge charge_;
  bool ended_ = false;
};

}  // namespace qiv_p2p::serve
