// Test fixture: headless Chromium (Debian's `chromium`) for the pages the
// node serves, and a small HTTP server of the test's own that the pages
// post their findings to. Run both inside the test's own network namespace
// (NodesTest): the browser's profile lives in a temporary folder of its own
// and is removed with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qiv_p2p::serve::testing {

// The browser program, or none when it is not installed.
std::optional<std::string> chromium_program();

// One headless browser showing `url` until destroyed (its process group is
// killed then).
class Browser {
 public:
  explicit Browser(const std::string& url);
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser();

  // What the browser wrote to standard error so far.
  std::string log() const;

 private:
  std::filesystem::path profile_;
  pid_t pid_ = -1;
};

// The page's document once its scripts ran (`--dump-dom`), or what went
// wrong when the browser failed.
std::string dump_dom(const std::string& url, std::chrono::seconds budget = std::chrono::seconds(30));

// Takes POST requests on 127.0.0.1 (any port the system gives) and keeps
// their bodies; every request gets an empty 200 answer.
class Reports {
 public:
  Reports();
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;
  ~Reports();

  std::uint16_t port() const { return port_; }
  // The first body posted, waiting at most `bound`.
  std::optional<std::string> first(std::chrono::milliseconds bound);

 private:
  struct State;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace qiv_p2p::serve::testing
