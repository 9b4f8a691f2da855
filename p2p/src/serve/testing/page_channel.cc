/*
 * Speaks HTTP/1.1 by hand over loopback sockets to a node's page host. Single requests open a
 * connection, send, and collect the answer until the host closes; PageEvents keeps its connection
 * and cuts events out of a buffer that lives across calls. Both go through read_some, which holds
 * each read to a deadline fixed by its caller, so many small reads cannot stretch a wait. Failures
 * come back as status 0, an empty key or an empty optional.
 */
#include "serve/testing/page_channel.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/testing/stream_socket.h"

namespace qiv_p2p::serve::testing {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads what is there within `bound`; false at the end, an error or the
// bound.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Also keeps a negative time-out from poll, which would wait without end. Less than a whole
  // millisecond left counts as passed.
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// The key file is read only after the host's line shows on standard error. A file that cannot be
// opened gives an empty string, the same as the bound passing.
std::string page_key_of(const Node& node, std::uint16_t port, std::chrono::milliseconds bound) {
  const std::string line = fmt::format(" host page on http://127.0.0.1:{}/\n", port);
  if (!wait_until([&] { return node.stderr_text().find(line) != std::string::npos; }, bound)) return "";
  std::ifstream in(node.home() / "page-key", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::ostream& operator<<(std::ostream& os, const PageReply& reply) {
  return os << reply.status << " " << reply.body;
}

PageReply page_request(std::uint16_t port, const std::string& key, const std::string& method,
                       const std::string& path, std::string_view body, const std::string& type) {
  PageReply out;
  int fd = support::testing::connect_loopback(port);
  if (fd < 0) return out;
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-brannoc-key: {}\r\n", method,
                                    path, port, key);
  if (method != "GET")
    request += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", type, body.size());
  request += "\r\n";
  request += body;
  std::string answer;
  if (support::testing::send_whole(fd, request)) {
    // One request per connection: the host closes after its answer.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // The 60 seconds cover the whole answer, not each read.
    while (read_some(fd, answer, deadline)) {
    }
  }
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return out;
  // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at "200 OK" and stops
  // at the space.
  out.status = std::atoi(answer.c_str() + 9);
  out.body = answer.substr(head_end + 4);
  return out;
}

PageReply page_post(std::uint16_t port, const std::string& key, const std::string& path, const json& body) {
  return page_request(port, key, "POST", path, body.dump(), "application/json");
}

PageReply page_get(std::uint16_t port, const std::string& key, const std::string& path) {
  return page_request(port, key, "GET", path, "", "");
}

// On any failure `fd_` is left at -1, which makes open() false and next() return at once. The key
// travels in the query here, not in a header as in page_request.
PageEvents::PageEvents(std::uint16_t port, const std::string& key) {
  fd_ = support::testing::connect_loopback(port);
  if (fd_ < 0) return;
  const std::string request =
      fmt::format("GET /events?qivk={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", key, port);
  if (!support::testing::send_whole(fd_, request)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The head first: events follow it.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (buffered_.find("\r\n\r\n") == std::string::npos) {
    if (!read_some(fd_, buffered_, deadline)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  const auto end = buffered_.find("\r\n\r\n");
  if (!buffered_.starts_with("HTTP/1.1 200 ")) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Removes the head only: the read that completed it may have brought the first events too, and
  // next() takes them from the buffer.
  buffered_.erase(0, end + 4);
}

PageEvents::~PageEvents() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<json> PageEvents::next(std::chrono::milliseconds bound) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // An event is "data: JSON" and a blank line; comment lines keep the
    // stream alive and carry nothing.
    const auto end = buffered_.find("\n\n");
    // The buffer is looked at before the clock, so an event already here is given even with no
    // time left. From ": x", a blank line, "data: 1" and a blank line, the first block is dropped
    // and the second gives 1.
    if (end != std::string::npos) {
      std::string block = buffered_.substr(0, end);
      buffered_.erase(0, end + 2);
      if (!block.starts_with("data: ")) continue;
      // Text that is not JSON becomes a discarded value instead of an exception; it is still
      // recorded and returned.
      json event = json::parse(block.substr(6), nullptr, false);
      seen_.push_back(event);
      return event;
    }
    // A half-received event stays in `buffered_` for the next call.
    if (!read_some(fd_, buffered_, deadline)) return std::nullopt;
  }
}

// One deadline spans all the next() calls. Events that do not match are consumed: a later call
// will not find them, only seen() still has them.
std::optional<json> PageEvents::wait_for(const std::function<bool(const json&)>& wanted,
                                         std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next(left);
    if (!event) return std::nullopt;
    if (wanted(*event)) return event;
  }
}

}  // namespace qiv_p2p::serve::testing
