// The client end of the node's control socket: a Unix stream socket named
// "sock" in the data folder. One connection carries one request and the
// node's answers, one JSON value a line.
//
// A Connection belongs to one task; its halves must not be used from two
// threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serve/control/line_buffer.h"
#include "support/error.h"

namespace qiv_p2p {

class Socket;

// Reads newline-ended lines, 8 KiB at a time, in time linear in what the
// node sent however long its lines are.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<Socket> socket);
  // The next line without its newline; a last line that the node did not
  // end with a newline counts too. None once the node has closed the
  // connection. Errors: the system's read error, "a line from the node is
  // too long" past kMaxLine bytes, "a line from the node is not UTF-8
  // text".
  support::Result<std::optional<std::string>> next_line();

  static constexpr std::size_t kMaxLine = serve::kMaxLine;

  // The bytes searched, copied and moved in reading so far.
  std::size_t work() const { return lines_.work(); }

 private:
  std::shared_ptr<Socket> socket_;
  serve::LineBuffer lines_;
};

// The sending half; releasing it shuts the socket's sending direction down.
class Writer {
 public:
  explicit Writer(std::shared_ptr<Socket> socket);
  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = default;
  ~Writer();
  // Writes all of `bytes`. A node that has gone is an error, never SIGPIPE.
  support::Status write_all(std::string_view bytes);

 private:
  std::shared_ptr<Socket> socket_;
};

struct Connection {
  LineReader reader;
  Writer writer;
};

// The control socket's path: "sock" in the data folder.
std::filesystem::path socket_path();

// Connects to the running node. Error: "the service isn't running ({path}):
// start qiv-p2p serve", caused by the system's error or by the path checks
// ("path must be shorter than SUN_LEN", "paths must not contain interior
// null bytes").
support::Result<Connection> control();

// Connects to the socket at `path`; the errors of control().
support::Result<Connection> connect_to(const std::filesystem::path& path);

}  // namespace qiv_p2p
