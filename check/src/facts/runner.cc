/*
 * Starts a command with posix_spawn, puts its two output streams on pipes and polls for its end
 * until the deadline. Two detached threads drain the pipes meanwhile and hand over their bytes
 * through futures, which are collected only after the process has been reaped. The parent must
 * close its own write ends before that, because a reader sees the end of a pipe only when no write
 * end is left open.
 */
#include "facts/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace facts {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(30);
// After the command ends, a stream still held open by some other process
// (a background child) is given this long before it counts as empty.
constexpr auto kStreamGrace = std::chrono::seconds(5);

struct Captured {
  std::string bytes;
  // Once set it stays set, and `bytes` holds only the chunks that fitted before; the run then
  // fails instead of returning a cut answer.
  bool over_limit = false;
};

// Reads `fd` to its end on a detached thread; the bytes arrive through the
// returned future. Past `limit` the pipe is still drained, so the writer is
// never blocked on a full pipe, but nothing more is kept.
std::future<Captured> read_detached(int fd, std::size_t limit) {
  // A future taken from a promise does not block when destroyed, unlike one from std::async, so
  // the deadline path can drop it while the thread still reads.
  auto promise = std::make_shared<std::promise<Captured>>();
  auto future = promise->get_future();
  std::thread([fd, limit, promise] {
    Captured c;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto got = static_cast<std::size_t>(n);
      // A chunk that would cross the limit is dropped whole. With a limit of 1000, exactly 1000
      // bytes pass and one more sets the flag.
      if (c.bytes.size() + got > limit) {
        c.over_limit = true;
      } else if (!c.over_limit) {
        c.bytes.append(buf, got);
      }
    }
    ::close(fd);
    promise->set_value(std::move(c));
  }).detach();
  return future;
}

// Absent when the stream is still open after the grace period; the reader thread owns its
// descriptor and promise and finishes later by itself.
std::optional<Captured> take(std::future<Captured>& f) {
  if (f.wait_for(kStreamGrace) != std::future_status::ready) return std::nullopt;
  return f.get();
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

std::string tool_path(const std::string& program) {
  const char* dir = std::getenv("QIV_CHECK_TOOLS");
  if (dir == nullptr || *dir == '\0') return program;
  return (std::filesystem::path(dir) / std::filesystem::path(program).filename()).string();
}

support::Result<RunOutcome> run_with_deadline(const Command& command, unsigned seconds,
                                              const RunLimits& limits) {
  const std::string path = tool_path(command.program);
  std::vector<char*> argv;
  // The array borrows its pointers from `path` and `command.args`, so both must stay unchanged
  // until the spawn has returned.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return support::fail(support::Error::from_errno(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    const int e = errno;
    close_all({out[0], out[1]});
    return support::fail(support::Error::from_errno(e));
  }

  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns its error code instead of setting errno, which is why `rc` is
  // carried through the chain.
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    close_all({out[0], out[1], err[0], err[1]});
    return support::fail(support::Error::from_errno(rc));
  }
  rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Descriptors the checker holds without close-on-exec must not leak into
  // the tools (a tool holding one of our pipes would keep a reader waiting).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  if (rc == 0) {
    // Only a bare name is looked up on the search path; a path from the tools folder contains a
    // slash and is started as it stands.
    const bool search = path.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ)
                : ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  close_all({out[1], err[1]});
  if (rc != 0) {
    close_all({out[0], err[0]});
    return support::fail(support::Error::from_errno(rc));
  }

  auto out_bytes = read_detached(out[0], limits.max_output);
  auto err_bytes = read_detached(err[0], limits.max_output);

  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    // The status is polled before the deadline is tested, so a command found finished at that
    // moment still counts as answered.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::Error::from_errno(errno));
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is short; without it the dead child would
      // stay a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return support::fail(fmt::format("no answer after {} s", seconds));
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  RunOutcome outcome;
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The streams are waited for in turn, so two held streams can add up to ten seconds.
  const auto o = take(out_bytes);
  const auto e = take(err_bytes);
  if ((o && o->over_limit) || (e && e->over_limit)) {
    return support::fail(fmt::format("too much output (over {} bytes)", limits.max_output));
  }
  if (o) outcome.output = std::move(o->bytes);
  if (e) outcome.errors = std::move(e->bytes);
  return outcome;
}

}  // namespace facts
