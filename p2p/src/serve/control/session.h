// One control session: one JSON request line from a client, answered by a
// stream of JSON event lines on the same connection. The session reads the
// request, finds its handler in the command table (dispatch.h) and writes
// the handler's events; a handler that holds a conversation (the pictures
// question of pairing) reads further lines through the same session.
//
// `Lines` is the connection as a session sees it: a line reader and a
// writer of whole lines. The control socket gives one per accepted client;
// tests and the page bridge give in-memory ones.
//
// A Session is used by its one task; nothing here is shared.
#pragma once

#include <chrono>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "serve/control/line_buffer.h"
#include "serve/service.h"
#include "support/error.h"

namespace qiv_p2p::serve {

class Lines {
 public:
  virtual ~Lines() = default;
  // The next line without its line feed (and a carriage return before it);
  // none at the end of the input. Errors: the stream's read error, or
  // LineBuffer's (kLineTooLong, a line that is not UTF-8 text).
  virtual Task<support::Result<std::optional<std::string>>> read_line() = 0;
  // Writes `line` (which ends with its line feed) whole.
  virtual Task<support::Status> write(std::string_view line) = 0;
};

// The event-line form: compact JSON, members of every object sorted by
// name, text as UTF-8 with only quotes, backslashes and control characters
// escaped, then a line feed.
std::string event_line(const nlohmann::json& event);

class Session {
 public:
  Session(std::shared_ptr<Service> node, Lines& lines) : node_(std::move(node)), lines_(lines) {}

  Service& node() { return *node_; }
  const std::shared_ptr<Service>& node_ptr() { return node_; }

  // Writes one event. Fails with the write error (the client went away).
  Task<support::Status> say(const nlohmann::json& event);
  // Writes one event already in its line form (event_line's).
  Task<support::Status> say_line(std::string_view line) { return lines_.write(line); }
  // The client's next line (a pictures answer); none at its end.
  Task<support::Result<std::optional<std::string>>> read_line() { return lines_.read_line(); }

 private:
  std::shared_ptr<Service> node_;
  Lines& lines_;
};

// How long a client may take to send its whole request line. Once it is
// in, the session is the handler's: one that waits on purpose (`watch`, an
// invite or a join waiting for the other side) is not idle.
inline constexpr std::chrono::seconds kRequestLineWait{60};

// Runs one session to its end: reads the request (within `request_wait`),
// dispatches it, writes the error event when the handler fails. Fails only
// when the request line cannot be read in time or at all, or the "not a
// request" answer cannot be written; the caller logs that as a failed
// command.
Task<support::Status> client(std::shared_ptr<Service> node, Lines& lines,
                             std::chrono::steady_clock::duration request_wait = kRequestLineWait);

}  // namespace qiv_p2p::serve
