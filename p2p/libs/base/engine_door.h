// The door to the local agent engine: where the node looks for it (a Unix
// socket, or a 127.0.0.1 port guarded by a shared secret named in a door
// file), the presence test and the engine mark, blocking and asynchronous
// connections, and the orchestration conversation over such a connection
// (`session`, and `propose`, which hands one guest message to the engine).
//
// Nothing is cached: every call reads the environment and the file system
// afresh, so an engine that starts, stops or moves its door is seen at the
// next call. All functions are free functions without shared state and may
// run on any thread at once; the blocking ones belong on the blocking pool.
// The door's secret is sent to the engine and nowhere else: no function here
// logs it, and the door record has no printable form.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "identity/caller.h"
#include "identity/key.h"
#include "support/error.h"

namespace qiv_p2p_base::engine_door {

// ---- Discovery -------------------------------------------------------------

// QIV_ROOT as it stands (also when empty), else
// $HOME/Library/Application Support/Brannoc/engine (that path relative when
// HOME is unset).
std::filesystem::path engine_root();
// QIV_P2P_ENGINE_SOCK as it stands, else engine_root()/engine.sock.
std::filesystem::path sock_path();
// engine.door.json beside the socket path; in the engine root when the
// socket path has no parent folder.
std::filesystem::path door_file();

// Anything at the socket path whose metadata can be read.
bool sock_there();

// What the door file says. The secret is opaque and goes only to the engine.
struct Door {
  std::uint16_t port = 0;
  std::string secret;
  std::uint64_t pid = 0;
};

// Door files larger than this are not read: the engine writes a few dozen
// bytes, and the node never holds an unbounded file in memory.
inline constexpr std::size_t kMaxDoorFile = 64 * 1024;

// The door file's "port" (an unsigned integer up to 65535), "secret" (a
// string without a line feed, since it travels as one line) and "pid" (an
// unsigned integer, 0 when missing or of another type). None, without a
// reason, for an unreadable or oversized file, text that is not UTF-8 or
// not one JSON object, one of the three members given twice (two readers
// could take different ones), or a missing or ill-typed port or secret.
std::optional<Door> port_door();
// The door from a door file's bytes, as port_door reads them.
std::optional<Door> parse_door(std::string_view bytes);

// sock_there(), or else whether the door file exists (its content unchecked).
bool present();

// "sock" when sock_there(); else "pid {}" with the door's pid; else none.
std::optional<std::string> mark();

// ---- Connections -----------------------------------------------------------

// A blocking byte stream to the engine. Dropping it closes the connection.
// Owned by one thread at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes into `buf`; 0 at the end of the stream. A wait past the
  // stream's time-out is CommonError::TimedOut.
  virtual support::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Some of `bytes` (at least one when `bytes` is not empty).
  virtual support::Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  // Every byte of `bytes`, continuing after partial writes.
  support::Status write_all(std::span<const std::uint8_t> bytes);
  support::Status write_all(std::string_view bytes);
};

// How long each read and each write of a blocking engine connection waits.
inline constexpr std::chrono::seconds kWait{15};

// The socket when sock_there(), else the TCP door with its secret line
// written. Errors:
//  - "no engine at {sock}" caused by the system error: the socket does not
//    accept;
//  - "no engine at {sock} or {door file}": no socket and no usable door;
//  - "no engine on 127.0.0.1:{port} (from {door file})" caused by the
//    system error: nothing listens on the door's port;
//  - the system error when a time-out cannot be set or the secret line
//    cannot be written.
// Every read and write of the stream waits at most kWait.
support::Result<std::unique_ptr<Stream>> connect();

// The asynchronous twin of Stream, for piping a peer's stream to the
// engine. Used by one task at a time.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // Some bytes into `buf`; 0 at the end of the stream.
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_some(
      std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<support::Status> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  // Ends the sending direction, so the engine reads the end of the stream.
  virtual support::Status shutdown_write() = 0;
  // Gives the connection up as failed: a TCP peer reads a reset (no end of
  // stream it could take for a complete answer), any other one its close.
  virtual void reset() = 0;
};

// The same choice as connect() on the awaiting coroutine's executor, with
// the error texts of connect() except that the port error does not name the
// door file. No time-outs are set: the caller bounds its waits.
boost::asio::awaitable<support::Result<std::unique_ptr<AsyncStream>>> connect_async();

// A connected TCP socket as an AsyncStream (a forwarded port's local end).
std::unique_ptr<AsyncStream> tcp_stream(boost::asio::ip::tcp::socket socket);

// ---- Answers ---------------------------------------------------------------

// The engine received a request and declined it. Any other error means the
// engine could not be asked (no door, no connection, a broken WebSocket, a
// time-out); callers keep work for a later try only on those.
struct Refused {
  std::string text;

  support::Error error() const;
  operator support::Error() const { return error(); }
};
// The Refused at the head of `error`'s chain, if that is what it is.
std::optional<Refused> refused_of(const support::Error& error);

enum class DoorError { Refused = 1 };
const std::error_category& door_category();
inline std::error_code make_error_code(DoorError e) {
  return {static_cast<int>(e), door_category()};
}

// The human text of a failed exit: the "message" of the "error" of the
// first "cause", when there is one; else the exit as compact JSON.
std::string failure_text(const nlohmann::json& exit);

// ISO 8601 UTC time of a Unix time in milliseconds:
// "YYYY-MM-DDTHH:MM:SS.mmmZ", the year at least four digits.
std::string iso_ms(std::uint64_t ms);

// Compact JSON, members in byte order, invalid UTF-8 replaced: the one way
// this module writes JSON.
std::string compact(const nlohmann::json& value);

// ---- Orchestration ---------------------------------------------------------

struct Request {
  std::string tag;
  nlohmann::json payload;
};

// Opens the door, writes the caller's line, upgrades to a WebSocket
// ("ws://qiv/ws?orchestrationProtocol=2") and runs the requests one after
// the other, each waiting for its Exit. Gives each request's "exit" (null
// when missing) in order, successes and failures alike. Errors: those of
// connect() and Caller::to_line, the system error of writing the line, "the
// engine didn't take the WebSocket: {}" with the handshake's error, and the
// WebSocket's error of a failed send or read (a time-out included).
support::Result<std::vector<nlohmann::json>> session(const qiv_identity::caller::Caller& caller,
                                                     std::span<const Request> requests);

// Hands one guest message to the engine: one session as the device makes
// sure the Guests project and the guest's thread exist, a second as the
// guest (passed in by the device) proposes the message. Gives the thread
// name ("guest-" and the first 16 hex characters of the guest key). A
// declined request is a Refused error; any other error is session()'s.
support::Result<std::string> propose(const qiv_identity::Key& device, std::string_view name,
                                     std::string_view circle, const qiv_identity::Key& guest,
                                     std::string_view text, std::string_view message_id,
                                     std::optional<std::uint64_t> written_at);

// Whether an exit is a success: an object whose "_tag" is "Success".
bool is_success(const nlohmann::json& exit);

namespace detail {
// Shortens kWait for tests that must see a time-out; whole seconds, at
// least one. Process-wide.
void set_wait_for_tests(std::chrono::seconds wait);
std::chrono::seconds wait();
}  // namespace detail

}  // namespace qiv_p2p_base::engine_door

template <>
struct std::is_error_code_enum<qiv_p2p_base::engine_door::DoorError> : std::true_type {};

// Refused("the engine refused the message: ...")
template <>
struct fmt::formatter<qiv_p2p_base::engine_door::Refused> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const qiv_p2p_base::engine_door::Refused& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Refused({:?})", r.text);
  }
};
