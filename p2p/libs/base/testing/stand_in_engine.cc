/*
 * Runs a scripted WebSocket server on blocking threads. A listen call binds a socket and starts an
 * accept loop, which gives each connection a thread in `serve`. There the lines before the upgrade
 * are split from the request, then each Request message goes to the script and the script's frames
 * go back. However the conversation ends, its record joins one list under the mutex, where
 * `wait_done` waits for it. The script runs on the connection threads, so a script that keeps
 * state across connections needs locking of its own.
 */
#include "base/testing/stand_in_engine.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace qiv_p2p_base::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using nlohmann::json;

// The context is never run, since the calls made through it block. It is declared first so that
// the acceptors are destroyed before it.
struct StandInEngine::Io {
  asio::io_context io;
  std::unique_ptr<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp_acceptor;
};

StandInEngine::StandInEngine(Script script)
    : script_(std::move(script)), io_(std::make_unique<Io>()) {}

StandInEngine::~StandInEngine() {
  stopping_ = true;
  // Shutting a listening socket down wakes its blocked accept.
  for (int fd : listen_fds_) ::shutdown(fd, SHUT_RDWR);
  // With the accept loops ended, nothing adds to the connection lists any more, so the steps below
  // reach every connection.
  for (auto& t : accept_threads_) t.join();
  {
    // The lock is dropped before the joins: a connection thread takes this mutex to file its
    // record, so joining under it would deadlock.
    std::lock_guard lock(mutex_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conn_threads_) t.join();
}

void StandInEngine::listen_unix(const std::filesystem::path& path) {
  // The constructor binds and listens, or throws, so a client can connect once this returns. Call
  // it once per engine: a second call would destroy the acceptor that the first thread still uses.
  io_->unix_acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(
      io_->io, asio::local::stream_protocol::endpoint(path.string()));
  listen_fds_.push_back(io_->unix_acceptor->native_handle());
  accept_threads_.emplace_back([this] { accept_loop(*io_->unix_acceptor); });
}

std::uint16_t StandInEngine::listen_tcp() {
  // Port 0 has the system pick a free port, read back below for the caller.
  io_->tcp_acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      io_->io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listen_fds_.push_back(io_->tcp_acceptor->native_handle());
  accept_threads_.emplace_back([this] { accept_loop(*io_->tcp_acceptor); });
  return io_->tcp_acceptor->local_endpoint().port();
}

template <class Acceptor>
void StandInEngine::accept_loop(Acceptor& acceptor) {
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    auto socket = std::make_shared<Socket>(io_->io);
    boost::system::error_code ec;
    acceptor.accept(*socket, ec);
    if (ec || stopping_) return;
    std::lock_guard lock(mutex_);
    conn_fds_.push_back(socket->native_handle());
    conn_sockets_.push_back(socket);
    conn_threads_.emplace_back([this, socket] { serve(*socket); });
  }
}

template <class Socket>
void StandInEngine::serve(Socket& socket) {
  Seen seen;
  // Every end of the conversation ends the connection for the client too.
  auto record = [&] {
    // Shutting down before filing means that a test woken by `wait_done` finds the connection
    // already ended. `seen` is moved out, so each path through `serve` runs this once.
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    std::lock_guard lock(mutex_);
    done_.push_back(std::move(seen));
    done_cv_.notify_all();
  };
  boost::system::error_code ec;
  std::string head;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  // Lines before the request line are the door's own (secret, Caller line).
  std::size_t at = 0;
  // For "abc\nCaller x\nGET / ..." this stores "abc" and "Caller x" and leaves `at` on the "G".
  // With no request line, the complete lines are stored and the rest becomes `upgrade`.
  while (at < head.size() && head.compare(at, 4, "GET ") != 0) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) break;
    seen.lines.push_back(head.substr(at, end - at));
    at = end + 1;
  }
  seen.upgrade = head.substr(at);
  if (ec) return record();
  // Tested after the head is stored, so a refused connection still leaves its lines and upgrade
  // request in the record.
  if (refuse_) {
    asio::write(
        socket,
        asio::buffer(std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
    return record();
  }
  http::request_parser<http::empty_body> parser;
  parser.put(asio::buffer(seen.upgrade), ec);
  if (ec || !parser.is_done()) return record();
  websocket::stream<Socket&> ws(socket);
  ws.accept(parser.release(), ec);
  if (ec) return record();
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) seen.closed = true;
    if (ec) break;
    std::string data = beast::buffers_to_string(buffer.data());
    seen.messages.push_back(data);
    json request = json::parse(data, nullptr, false);
    // Text that isn't JSON parses to a discarded value, which is no object, so it is recorded but
    // gets no answer.
    if (!request.is_object() || request.value("_tag", "") != "Request") continue;
    bool closing = false;
    for (const auto& frame : script_(request)) {
      // A scripted close drops the frames after it and leaves `closed` false, as that is set only
      // by a failed read.
      if (frame.kind == Frame::Kind::Close) {
        ws.close(websocket::close_code::normal, ec);
        closing = true;
        break;
      }
      ws.text(frame.kind == Frame::Kind::Text);
      ws.write(asio::buffer(frame.data), ec);
      if (ec) break;
    }
    if (closing || ec) break;
  }
  record();
}

std::vector<Seen> StandInEngine::wait_done(std::size_t n) {
  std::unique_lock lock(mutex_);
  // The copy holds every record so far in order of finishing, so it may be longer than `n`, or
  // shorter after the timeout.
  done_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_.size() >= n; });
  return done_;
}

Frame StandInEngine::exit_for(const json& request, const json& exit) {
  json message = {{"_tag", "Exit"}, {"requestId", request.at("id")}, {"exit", exit}};
  return Frame{Frame::Kind::Text, message.dump()};
}

json StandInEngine::success(const json& value) {
  return {{"_tag", "Success"}, {"value", value}};
}

json StandInEngine::failure(const std::string& message) {
  // `json::array` makes the cause a list of one object:
  // [{"_tag":"Fail","error":{"message":"..."}}].
  return {{"_tag", "Failure"},
          {"cause", json::array({{{"_tag", "Fail"}, {"error", {{"message", message}}}}})}};
}

StandInEngine::Script StandInEngine::all_succeed() {
  return
      [](const json& request) { return std::vector<Frame>{exit_for(request, success(nullptr))}; };
}

}  // namespace qiv_p2p_base::testing
