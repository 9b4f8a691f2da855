#include "base/service_ready.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/engine_socket.h"
#include "base/white_space.h"
#include "support/utf8.h"

namespace qiv_p2p_base::service::detail {

namespace fs = std::filesystem;

namespace {

// The node's answer to "id" is a few hundred bytes; a peer that talks on
// without a newline is not a node.
constexpr std::size_t kMaxAnswer = 64 * 1024;
// What is shown of the child's standard error: its last part.
constexpr std::uintmax_t kMaxShown = 64 * 1024;
constexpr auto kPoll = std::chrono::milliseconds(50);

// The lock file's text, trimmed; "" when it cannot be read.
std::string lock_holder(const fs::path& home) {
  int fd = ::open((home / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::array<char, 64> buf;
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return "";
  return std::string(trim_white_space(std::string_view(buf.data(), static_cast<std::size_t>(n))));
}

// What the child wrote to its standard error, at most its last kMaxShown
// bytes, trimmed; invalid UTF-8 replaced.
std::string written_since(const fs::path& log, std::uintmax_t start) {
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  off_t end = ::lseek(fd, 0, SEEK_END);
  std::uintmax_t from = start;
  if (end < 0 || static_cast<std::uintmax_t>(end) <= from) {
    ::close(fd);
    return "";
  }
  if (static_cast<std::uintmax_t>(end) - from > kMaxShown)
    from = static_cast<std::uintmax_t>(end) - kMaxShown;
  std::string text(static_cast<std::size_t>(static_cast<std::uintmax_t>(end) - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return std::string(trim_white_space(support::utf8_lossy(text)));
}

support::Error with_log(std::string message, const fs::path& log, std::uintmax_t start) {
  support::Error e(std::move(message));
  std::string written = written_since(log, start);
  if (written.empty()) return e;
  return std::move(e).caused_by(support::Error(std::move(written)));
}

}  // namespace

bool answers_id(const fs::path& socket, std::chrono::seconds wait) {
  auto stream = engine_door::detail::connect_unix(socket, wait);
  if (!stream) return false;
  static constexpr std::string_view kRequest = "{\"cmd\":\"id\"}\n";
  if ((*stream)->send_raw(kRequest.data(), kRequest.size()) != static_cast<long>(kRequest.size()))
    return false;
  std::string line;
  std::array<char, 4096> buf;
  for (;;) {
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      break;
    }
    if (line.size() > kMaxAnswer) return false;
    long n = (*stream)->recv_raw(buf.data(), buf.size());
    if (n <= 0) return false;
    line.append(buf.data(), static_cast<std::size_t>(n));
  }
  try {
    nlohmann::json answer = nlohmann::json::parse(line);
    return answer.is_object() && answer.value("ev", nlohmann::json()) == "done";
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

support::Status await_answer(pid_t child, const fs::path& home, const fs::path& log,
                             std::uintmax_t log_start, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string child_text = std::to_string(child);
  const fs::path socket = home / "sock";
  for (;;) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(child, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == child) {
      std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                          : fmt::format("signal {}", WTERMSIG(status));
      return support::fail(with_log(fmt::format("qiv-p2p serve ended before it answered ({})", how),
                                    log, log_start));
    }
    // Another node on the same folder answers too, until the child gives
    // up on the lock: only the child's own answer counts.
    if (lock_holder(home) == child_text && answers_id(socket, std::chrono::seconds(1))) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(bound).count();
      return support::fail(with_log(
          fmt::format(
              "qiv-p2p serve (process {}) did not answer on {} within {:g} s; it still runs", child,
              socket.string(), secs),
          log, log_start));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace qiv_p2p_base::service::detail
