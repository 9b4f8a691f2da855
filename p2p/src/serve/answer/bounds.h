// What one protocol's answer may hold of a peer. Every row of the node's
// protocol table names its bounds; the connection task keeps the first
// three for every connection (answer/connection_watch.h) and the answers
// take the sizes from here, so no answer can leave one out.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiv_p2p::serve {

// What one peer key may leave kept on the disk in talks (a guest's
// messages to the owner); zero everywhere: nothing is taken.
struct Leaving {
  // Messages kept in one talk, and the bytes of their text.
  std::size_t per_talk = 0;
  std::size_t per_talk_bytes = 0;
  // Messages one key leaves within an hour, and the bytes of their text.
  std::size_t per_hour = 0;
  std::size_t per_hour_bytes = 0;
  // Talks of such peers kept in all.
  std::size_t talks = 0;
};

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
  // Streams of one peer key open at once over all its connections; zero:
  // no bound beyond `streams` on each of its `connections`.
  std::size_t peer_streams = 0;
  // Bytes the answer may leave queued for one peer key that it has not
  // read; zero: the transport's window of each stream alone.
  std::size_t queued = 0;
  // How long the peer may take to bring one whole `read`; zero: only the
  // connection's idle bound.
  std::chrono::seconds read_time{0};
  Leaving leaving{};
};

// Every answer that waits for the peer's first stream waits this long.
inline constexpr std::chrono::seconds kFirstStream{10};

}  // namespace qiv_p2p::serve
