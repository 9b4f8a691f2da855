// One HTTP/1.1 connection of the home door on any byte stream, and the
// two roads that make them: the TCP accept loop and one "brannoc/home/1"
// stream of a peer the node admitted.
//
// A connection reads one request head at a time (through the project's
// head reader, within its byte and time limits), hands the request to
// `answer` and writes the answer before it reads the next; it is kept
// alive until either side closes it, a head does not come in time, or a
// request is malformed (answered with 400, then closed). Nothing of a
// connection's end is logged.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "host/door/door.h"
#include "host/door/workers.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p_host::door {

// A byte stream both ways.
class Duplex {
 public:
  virtual ~Duplex() = default;
  // Some bytes into `room`; 0 at the end of the stream.
  virtual Task<support::Result<std::size_t>> read_some(std::span<char> room) = 0;
  // As read_some, or CommonError::TimedOut once `deadline` passes first.
  virtual Task<support::Result<std::size_t>> read_by(std::span<char> room,
                                                     std::chrono::steady_clock::time_point deadline);
  virtual Task<support::Status> write(std::string_view bytes) = 0;
  // No more writes: the peer reads to the end.
  virtual Task<void> finish() = 0;
};

// Serves requests on `io` until the connection ends. Await on a strand.
Task<void> connection(std::shared_ptr<const Door> door, Duplex& io, Visitor visitor);

// Accepts for ever; each connection runs on the next of `workers` when
// given, else on a strand of its own of the listener's loop; neither
// awaited nor tracked. An accept error pauses the loop for 50 ms.
Task<void> serve(std::shared_ptr<const Door> door, boost::asio::ip::tcp::acceptor listener,
                 std::shared_ptr<Workers> workers = nullptr);

// One "brannoc/home/1" stream: a caller that fails its check gets the
// stream stopped without a byte of answer.
Task<void> serve_caller(std::shared_ptr<const Door> door, varrow::endpoint::Connection peer, std::int64_t stream,
                        qiv_identity::caller::Caller caller);

}  // namespace qiv_p2p_host::door
