// The control socket's side of a session: lines read through an 8 KiB
// buffer up to the 64 MiB line limit, and whole lines written.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "serve/control/session.h"

namespace qiv_p2p::serve {

class SocketLines final : public Lines {
 public:
  explicit SocketLines(boost::asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  Task<support::Result<std::optional<std::string>>> read_line() override;
  Task<support::Status> write(std::string_view line) override;

 private:
  boost::asio::local::stream_protocol::socket socket_;
  std::string buffer_;  // read but not yet handed out
  bool ended_ = false;
};

}  // namespace qiv_p2p::serve
