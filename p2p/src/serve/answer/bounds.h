// What one protocol's answer may hold of a peer. Every row of the node's
// protocol table names its bounds; the connection task keeps the first
// three for every connection (answer/connection_watch.h) and the answers
// take the sizes from here, so no answer can leave one out.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiv_p2p::serve {

struct Bounds {
  // How long a connection may go without any stream before its first one;
  // zero together with `idle`: held while the peer keeps it (presence).
  std::chrono::seconds first_stream;
  // How long a connection may go with no stream open after one ended.
  std::chrono::seconds idle;
  // Streams open at once on one connection; past it the connection is
  // closed.
  std::size_t streams;
  // Connections of one peer key at once on this protocol; a newer one
  // closes the oldest idle one, or is refused when none is idle.
  std::size_t connections;
  // The longest single read the answer takes (a message, a line, a frame).
  std::size_t read;
  // The longest text the answer keeps on the disk for the peer; zero:
  // nothing is kept.
  std::size_t stored;
};

// Every answer that waits for the peer's first stream waits this long.
inline constexpr std::chrono::seconds kFirstStream{10};

}  // namespace qiv_p2p::serve
