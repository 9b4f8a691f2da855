// The control socket's side of a session: lines read through an 8 KiB
// buffer up to the 64 MiB line limit, and whole lines written.
//
// Each read and write is tried on the descriptor at once, without waiting;
// only one that would wait goes through the runtime's reactor. A client of
// the control socket has its request written before the node accepts it,
// so a short session costs the node no more than its reads, writes and
// close: a connection taken as a bare descriptor joins the reactor only
// when it first has to wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>

#include "serve/control/line_buffer.h"
#include "serve/control/session.h"

namespace qiv_p2p::serve {

class SocketLines final : public Lines {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  explicit SocketLines(Socket socket);
  // Takes `fd`, a connected Unix stream socket, and closes it at the end;
  // waits run on `executor`.
  SocketLines(boost::asio::any_io_executor executor, int fd);
  SocketLines(const SocketLines&) = delete;
  SocketLines& operator=(const SocketLines&) = delete;
  ~SocketLines() override;

  Task<support::Result<std::optional<std::string>>> read_line() override;
  Task<support::Status> write(std::string_view line) override;

 private:
  // Until the descriptor can be read (or written); its failure is the
  // reactor's.
  Task<support::Status> wait(boost::asio::socket_base::wait_type what);

  boost::asio::any_io_executor executor_;
  int fd_;
  std::optional<Socket> socket_;  // once a wait needed it, or given
  LineBuffer lines_;
};

}  // namespace qiv_p2p::serve
