// Blocking sockets to an engine, for the engine door and engine asks (not a
// public interface of the base module): Unix and 127.0.0.1 TCP connects,
// kernel time-outs, and the Stream over one owned descriptor.
//
// The kernel time-outs are what bound every wait here: reads and writes go
// straight to recv/send on a blocking descriptor, so SO_RCVTIMEO and
// SO_SNDTIMEO end them (Asio's synchronous calls would poll past them).
// A SocketStream is owned by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/engine_door.h"
#include "support/error.h"

namespace qiv_p2p_base::engine_door::detail {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream() override;

  support::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  support::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;

  // recv/send with EINTR retried; -1 with errno set on failure (EAGAIN when
  // a time-out passed). For the WebSocket adaptor, which speaks error codes.
  long recv_raw(void* data, std::size_t size);
  long send_raw(const void* data, std::size_t size);
  void shutdown_write();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The receive and, when given, the send time-out of a socket, in whole
// seconds; the system error when either cannot be set.
support::Status set_timeouts(int fd, std::chrono::seconds receive,
                             std::optional<std::chrono::seconds> send);

// A connected stream socket, with `wait` as its receive and send time-out
// set before the connect so that the connect itself is bounded too. The
// bare system error on failure; the caller adds its context.
support::Result<std::unique_ptr<SocketStream>> connect_unix(const std::filesystem::path& path,
                                                            std::chrono::seconds wait);
support::Result<std::unique_ptr<SocketStream>> connect_local_tcp(
    std::uint16_t port, std::chrono::seconds receive, std::optional<std::chrono::seconds> send);

// The door stream itself, as connect() gives it but with its concrete type.
support::Result<std::unique_ptr<SocketStream>> connect_door();

}  // namespace qiv_p2p_base::engine_door::detail
