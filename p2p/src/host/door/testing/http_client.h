// Test helper: a plain HTTP/1.1 client on a blocking socket, for speaking
// to a door (or a stand-in program) on 127.0.0.1 inside the test's own
// network. Every wait is bounded; a failure is a reply with status 0 and
// the reason in `error`.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/encoding.h"
#include "support/testing/stream_socket.h"

namespace qiv_p2p_host::door::testing {

struct Reply {
  unsigned status = 0;
  std::string head;  // the status line and fields as they came
  std::string body;
  std::string error;
  // The first value of a field, case-insensitive names.
  std::string field(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      std::size_t end = head.find("\r\n", at + 2);
      std::string_view line(head.data() + at + 2, (end == std::string::npos ? head.size() : end) - at - 2);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && support::ascii_iequal(line.substr(0, colon), name)) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      at = end;
    }
    return "";
  }
};

class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::milliseconds bound = std::chrono::seconds(30)) : bound_(bound) {
    fd_ = support::testing::connect_loopback(port);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) { return support::testing::send_whole(fd_, bytes); }

  // One reply: by its content-length or chunks, else up to the close.
  // `head_only` for the answer to HEAD.
  Reply read(bool head_only = false) {
    Reply r;
    auto end = take_until("\r\n\r\n");
    if (!end) {
      r.error = "no head";
      return r;
    }
    r.head = held_.substr(0, *end);
    held_.erase(0, *end + 4);
    if (r.head.size() < 12 || !r.head.starts_with("HTTP/1.")) {
      r.error = "not an answer: " + r.head;
      return r;
    }
    r.status = static_cast<unsigned>(std::stoul(r.head.substr(9, 3)));
    if (head_only || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (auto length = r.field("content-length"); !length.empty()) {
      std::size_t n = std::stoul(length);
      if (!take_bytes(n)) r.error = "body cut short";
      r.body = held_.substr(0, std::min(n, held_.size()));
      held_.erase(0, std::min(n, held_.size()));
    } else if (r.field("transfer-encoding") == "chunked") {
      for (;;) {
        auto line = take_until("\r\n");
        if (!line) {
          r.error = "chunks cut short";
          break;
        }
        std::size_t size = std::stoul(held_.substr(0, *line), nullptr, 16);
        held_.erase(0, *line + 2);
        if (!take_bytes(size + 2)) {
          r.error = "chunk cut short";
          break;
        }
        r.body += held_.substr(0, size);
        held_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(held_);
      held_.clear();
    }
    return r;
  }

  // Whether the server closed the connection (within the bound).
  bool closed() {
    while (fill()) {
    }
    return eof_;
  }

 private:
  // One read within the bound; false at the end, on error or time-out.
  bool fill() {
    if (eof_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound_.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    held_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::size_t> take_until(std::string_view mark) {
    for (;;) {
      auto at = held_.find(mark);
      if (at != std::string::npos) return at;
      if (!fill()) return std::nullopt;
    }
  }
  bool take_bytes(std::size_t n) {
    while (held_.size() < n)
      if (!fill()) return false;
    return true;
  }

  int fd_ = -1;
  std::chrono::milliseconds bound_;
  std::string held_;
  bool eof_ = false;
};

// One request on a connection of its own; `raw` is the whole request.
inline Reply fetch(std::uint16_t port, std::string_view raw, bool head_only = false) {
  Client c(port);
  if (!c.connected()) {
    Reply r;
    r.error = "no connection";
    return r;
  }
  c.send(raw);
  return c.read(head_only);
}

}  // namespace qiv_p2p_host::door::testing
