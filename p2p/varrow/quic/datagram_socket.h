// What the QUIC endpoint sends and receives through: a non-blocking
// datagram socket that may stand for several real sockets (one per family,
// or a whole transport set). The one implementation runs over the
// transport set (socket/transports/quic_socket.h), alone over its own IP
// sockets or with the peer socket.
//
// Threading: a socket belongs to the endpoint's strand; it calls its
// receiver on that strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/error.h"
#include "varrow/quic/net_path.h"
#include "varrow/runtime/runtime.h"

namespace varrow::quic {

struct RecvDatagram {
  NetworkPath from;  // remote: the source; local: the address it arrived on, when known
  std::span<const std::uint8_t> data;
};

class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  virtual void on_datagram(const RecvDatagram& d) = 0;
  // A batch ended: a good moment to answer.
  virtual void on_batch_end() = 0;
};

// What a transmit is to the endpoint: a connection's packets, or a
// stateless answer to a source that has shown nothing yet (a Retry). A
// path short of room drops stateless ones first, so that a flood's answers
// never take the place of a connection's packets; the last of their room
// is for a newcomer's (a source that had spent nothing of its Retry share),
// so a real client's Retry still goes out beside a flood's.
enum class SendClass : std::uint8_t { Connection, Stateless, StatelessNewcomer };

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Starts delivering received datagrams to `r` until `close`; its tasks
  // run on `rt`, so that cancelling the runtime ends them.
  virtual void start(std::shared_ptr<DatagramReceiver> r, runtime::Runtime& rt) = 0;
  // Sends `contents` (segments of `segment_size`, the last may be shorter)
  // on `path` without waiting; what cannot go out now is dropped, as QUIC
  // recovers lost packets.
  virtual void send(const NetworkPath& path, std::span<const std::uint8_t> contents, std::size_t segment_size,
                    SendClass what) = 0;
  // True when `path` runs over a reliable byte stream (a relay's TCP
  // connection), where a burst costs no loss, only queueing in the stream.
  virtual bool stream_backed(const NetworkPath& path) const {
    (void)path;
    return false;
  }
  // The same key for paths that share one link (every remote reached
  // through one relay connection), none for a path of its own: what the
  // endpoint's Retries toward one link are counted by.
  virtual std::optional<std::uint64_t> shared_link(const NetworkPath& path) const {
    (void)path;
    return std::nullopt;
  }
  virtual std::vector<UdpAddr> local_addrs() const = 0;
  virtual void close() = 0;
};

}  // namespace varrow::quic
