// The answering side of the forwarded byte streams: a port this computer
// shares under a name ("brannoc/share/1", the dialer's first line names the
// share), the agent engine's plain port ("brannoc/engine/1") and the
// engine's identity door ("brannoc/engine/2", where every stream reaches
// the engine as a connection of its own that begins with the peer's caller
// line). Each accepted stream is joined to a fresh local connection by
// `pipe` in a task of its own, so one peer's streams run side by side.
//
// The share table (QIV_P2P_SHARE) is read afresh for every stream. Safe
// from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_door.h"
#include "serve/service.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

// The port of the first QIV_P2P_SHARE entry ("name=port", comma separated,
// name and port trimmed) whose name is `name` exactly; none when no entry
// has it, or the first that has it gives no port.
std::optional<std::uint16_t> shared_port(std::string_view name);
// The same over a given share table.
std::optional<std::uint16_t> shared_port_in(std::string_view table, std::string_view name);

// A share name as the dialer sends it: at most this many bytes before its
// line feed.
inline constexpr std::size_t kShareNameLimit = 64;

// How much one direction of a pipe holds at once.
inline constexpr std::size_t kPipeBuffer = 256 * 1024;

// The codes a stream is reset with when it is given up: the share name
// isn't shared here, the local service didn't answer or failed.
inline constexpr std::uint64_t kNotShared = 1;
inline constexpr std::uint64_t kLocalFailed = 2;

// Copies both ways between the peer's stream and a local stream until both
// directions have ended: local to peer, then the peer's side is finished;
// peer to local, then the local writing side is shut down. A failure is
// never passed on as an end: when the peer's stream fails (a reset, the
// connection lost) the local connection is reset, and when the local side
// fails the peer's stream is reset with kLocalFailed. The first failure of
// the peer's side, or success (also when only the local side failed).
Task<support::Status> pipe(varrow::endpoint::Connection connection, std::int64_t stream,
                           std::unique_ptr<qiv_p2p_base::engine_door::AsyncStream> local);

// The code a peer reset the stream of `error` with (a read's
// StreamError::Reset), if it is one.
std::optional<std::uint64_t> reset_code(const support::Error& error);

// Connects over TCP to `host:port` (an IP address as text) on the awaiting
// coroutine's executor, as a local stream for `pipe`. The system error on
// failure.
Task<support::Result<std::unique_ptr<qiv_p2p_base::engine_door::AsyncStream>>> connect_tcp(
    std::string host, std::uint16_t port);

// Gives up a stream without an answer: its sending side is reset with
// `code`, so the peer's reads fail rather than end, and the peer is asked
// to stop sending.
Task<void> drop_stream(const varrow::endpoint::Connection& connection, std::int64_t stream,
                       std::uint64_t code);

// The three answers, as the connection table runs them once the peer was
// admitted. Each returns when the peer's connection ends; the engine door's
// fails before any stream when the peer's caller line cannot be made.
Task<support::Status> answer_share(std::shared_ptr<Service> node,
                                   varrow::endpoint::Connection connection, std::string peer);
Task<support::Status> answer_engine(std::shared_ptr<Service> node,
                                    varrow::endpoint::Connection connection, std::string peer);
Task<support::Status> answer_engine_door(std::shared_ptr<Service> node,
                                         varrow::endpoint::Connection connection,
                                         std::string peer);

}  // namespace qiv_p2p::serve
