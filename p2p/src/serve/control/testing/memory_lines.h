// Test helper of the control tests: a control connection held in memory.
// The client's bytes are handed to the session in the chunks given (as a
// socket would hand them), through the same line reader the socket uses;
// what the session writes is kept, or fails once the client "went away".
#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "serve/control/line_buffer.h"
#include "serve/control/session.h"

namespace qiv_p2p::serve::testing {

class MemoryLines final : public Lines {
 public:
  explicit MemoryLines(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}

  Task<support::Result<std::optional<std::string>>> read_line() override {
    while (!buffer_.ready()) {
      if (chunks_.empty()) {
        buffer_.end();
      } else {
        buffer_.add(chunks_.front());
        chunks_.pop_front();
      }
    }
    co_return buffer_.take();
  }
  Task<support::Status> write(std::string_view line) override {
    if (gone) co_return support::fail("Broken pipe");
    written += line;
    co_return support::Status();
  }

  // Each written line read as JSON.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::string_view rest = written;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      out.push_back(nlohmann::json::parse(rest.substr(0, nl)));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
  }

  std::string written;
  bool gone = false;

 private:
  std::deque<std::string> chunks_;
  LineBuffer buffer_;
};

// The events one request gets from a session over `node`.
inline Task<std::vector<nlohmann::json>> command(std::shared_ptr<Service> node,
                                                 nlohmann::json request) {
  MemoryLines lines({request.dump() + "\n"});
  auto outcome = co_await client(std::move(node), lines);
  std::vector<nlohmann::json> events = lines.events();
  if (!outcome)
    events.push_back(nlohmann::json::object({{"session failed", outcome.error().to_string()}}));
  co_return events;
}

}  // namespace qiv_p2p::serve::testing
