#include "levels/fetch.h"

#include "facts/runner.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace level {

namespace {

// curl gives up after 20 s itself; the runner's bound only catches a curl
// that hangs past its own limit.
constexpr unsigned kDeadlineSeconds = 25;
// The channel's list and its level files are a few kilobytes each; a far
// larger answer is not one of them.
constexpr std::size_t kMaxBody = 4u << 20;

}  // namespace

std::expected<std::string, std::string> fetch(const std::string& url) {
  // The URL goes in as the value of --url, so a base address from the
  // environment can never be read as one of curl's options.
  const facts::Command command{"curl", {"-fsSL", "--max-time", "20", "--url", url}};
  auto run = facts::run_with_deadline(command, kDeadlineSeconds, facts::RunLimits{.max_output = kMaxBody});
  if (!run) {
    // The runner's system errors mean curl never ran (not found, not
    // executable, no processes left); its own texts (deadline, too much
    // output) are about this URL.
    if (run.error().code()) return std::unexpected("curl didn't run: " + run.error().message());
    return std::unexpected(url + ": " + run.error().message());
  }
  if (run->code != 0) {
    return std::unexpected(url + ": " + std::string(support::trim_ascii_space(support::utf8_lossy(run->errors))));
  }
  return std::move(run->output);
}

}  // namespace level
