// The control socket's side of a session: lines read through an 8 KiB
// buffer up to the 64 MiB line limit, and whole lines written.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "serve/control/line_buffer.h"
#include "serve/control/session.h"

namespace qiv_p2p::serve {

class SocketLines final : public Lines {
 public:
  explicit SocketLines(boost::asio::local::stream_protocol::socket socket)
      : socket_(std::move(socket)) {}
  Task<support::Result<std::optional<std::string>>> read_line() override;
  Task<support::Status> write(std::string_view line) override;

  boost::asio::local::stream_protocol::socket& socket() { return socket_; }

 private:
  boost::asio::local::stream_protocol::socket socket_;
  LineBuffer lines_;
};

}  // namespace qiv_p2p::serve
