// Test helper: a node's local page host as a desktop page uses it, without
// a browser: its page key, one request to an API route, and the page event
// stream ("/events") read event by event with a bound on every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {

// Waits (at most `bound`) until `node` says its page host listens on
// `port`, then reads its page key; empty when either does not come.
std::string page_key_of(const Node& node, std::uint16_t port, std::chrono::milliseconds bound = 30s);

// What one request to the page host gave: the status code (0 when no
// answer came) and the body.
struct PageReply {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};
std::ostream& operator<<(std::ostream& os, const PageReply& reply);

// One request (`method` "GET" sends no body) to `path` with the page key.
PageReply page_request(std::uint16_t port, const std::string& key, const std::string& method,
                       const std::string& path, std::string_view body = {},
                       const std::string& type = "application/octet-stream");
// POST `body` to `path` with the page key.
PageReply page_post(std::uint16_t port, const std::string& key, const std::string& path,
                    const nlohmann::json& body);
// GET `path` with the page key.
PageReply page_get(std::uint16_t port, const std::string& key, const std::string& path);

// One open "/events" stream of a page host.
class PageEvents {
 public:
  PageEvents(std::uint16_t port, const std::string& key);
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
  ~PageEvents();

  bool open() const { return fd_ >= 0; }
  // The next event; none when the stream ends or `bound` passes first.
  std::optional<nlohmann::json> next(std::chrono::milliseconds bound = 30s);
  // Reads events until one satisfies `wanted` (it is given back) or
  // `bound` passes. Every event read stays in `seen()`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& wanted,
                                         std::chrono::milliseconds bound = 30s);
  const std::vector<nlohmann::json>& seen() const { return seen_; }

 private:
  int fd_ = -1;
  std::string buffered_;
  std::vector<nlohmann::json> seen_;
};

}  // namespace qiv_p2p::serve::testing
