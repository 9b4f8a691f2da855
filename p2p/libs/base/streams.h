// The two halves of one bidirectional peer stream as the record exchanges of
// the node see them (pairing, Circle joining, sending files, guest calls):
// write every byte, read an exact number of bytes. The node wraps its
// connection layer's stream halves in these; tests wrap a socket pair.
//
// A half is used by one task at a time. Errors are the stream's own: a
// stream that ends before `read_exact` has its bytes reports that as its
// read error, and nothing is retried.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "support/error.h"

namespace qiv_p2p_base {

template <class T>
using Task = boost::asio::awaitable<T>;

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Hands over every byte; neither flushes nor finishes the stream.
  virtual Task<support::Status> write_all(std::span<const std::uint8_t> bytes) = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Fills `buf` exactly, or fails (also when the stream ends first).
  virtual Task<support::Status> read_exact(std::span<std::uint8_t> buf) = 0;
};

}  // namespace qiv_p2p_base
