/*
 * Runs a tool with given bytes on its standard input and collects its standard output, within a
 * time limit and a size limit. One poll loop feeds and reads by turns, since finishing one side
 * first could leave both processes waiting on full pipes. Once the loop ends, the tool is reaped,
 * or killed first if a limit or a poll error cut it off. One deadline covers both phases.
 */
#include "steps/fed_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

extern char** environ;

namespace steps {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the descriptor as closed with -1, so closing twice does nothing and the loop can tell from
// the value which ends are still open.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// checker. It is blocked on this thread while the tool runs, and one that
// became pending is taken away before the old mask comes back.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting belongs to someone else; the destructor then takes none
    // away.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      // A zero timeout makes the wait a mere check: it takes a pending signal or returns at once.
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

support::Result<facts::RunOutcome> fail_errno(int e) {
  return support::fail(support::Error::from_errno(e));
}

}  // namespace

support::Result<facts::RunOutcome> run_fed(const facts::Command& command, std::string_view input,
                                           unsigned seconds, const facts::RunLimits& limits) {
  const std::string path = facts::tool_path(command.program);
  // The pointers refer to `path` and `command.args`, which must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return fail_errno(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(in[0]);
    close_fd(in[1]);
    return fail_errno(e);
  }

  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    return fail_errno(rc);
  }
  // The copies on 0 and 1 lose the close-on-exec flag, while the originals keep it. Standard error
  // is not redirected, so the tool shares the checker's own.
  rc = posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The tool starts with no signal blocked, whatever this thread holds.
  posix_spawnattr_t attr;
  if (rc == 0) rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }

  pid_t pid = -1;
  if (rc == 0) {
    // A bare name is looked up in PATH; anything with a slash is run as given.
    const bool search = path.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The tool's ends must be closed here: while this process held the writing end of the output
  // pipe, reading would never reach its end.
  close_fd(in[0]);
  close_fd(out[1]);
  if (rc != 0) {
    close_fd(in[1]);
    close_fd(out[0]);
    return fail_errno(rc);
  }

  SigpipeHeld held;
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  // With nothing to send, closing now lets the tool see the end of its input at once.
  if (input.empty()) close_fd(in[1]);

  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::string output;
  bool over_limit = false;
  bool timed_out = false;
  int poll_error = 0;
  while (out[0] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = pollfd{out[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = pollfd{in[1], POLLOUT, 0};
    // Waits at most a second at a time, then works out the remaining time again.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      poll_error = errno;
      break;
    }
    // Any event counts, errors included: if the tool has closed its input, the write fails and the
    // last branch closes our end.
    if (n == 2 && fds[1].revents != 0) {
      const ssize_t w = ::write(in[1], input.data(), input.size());
      if (w > 0) {
        // A pipe may take only part of the input; the rest goes out in later rounds.
        input.remove_prefix(static_cast<std::size_t>(w));
        if (input.empty()) close_fd(in[1]);
      } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
        // tried again at the next poll
      } else {
        close_fd(in[1]);  // the tool stopped reading; its output still counts
      }
    }
    if (fds[0].revents != 0) {
      char buf[16384];
      const ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        close_fd(out[0]);
        break;
      }
      // Tested before appending, so `output` never exceeds the limit; landing exactly on it is
      // allowed.
      if (output.size() + static_cast<std::size_t>(r) > limits.max_output) {
        over_limit = true;
        break;
      }
      output.append(buf, static_cast<std::size_t>(r));
    }
  }
  close_fd(in[1]);
  close_fd(out[0]);

  // With its output closed the tool is at its end; a tool that holds on
  // anyway (or was cut off above) gets the rest of the time, then the kill.
  int status = 0;
  for (;;) {
    if (timed_out || over_limit || poll_error != 0) {
      ::kill(pid, SIGKILL);
      // After SIGKILL this wait may block, and it is needed so that no zombie stays behind.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      // Goes back to the top, where the kill branch now applies.
      continue;
    }
    ::usleep(10000);
  }
  if (poll_error != 0) return fail_errno(poll_error);
  if (timed_out) return support::fail(fmt::format("no answer after {} s", seconds));
  if (over_limit)
    return support::fail(fmt::format("too much output (over {} bytes)", limits.max_output));

  facts::RunOutcome outcome;
  // A tool ended by a signal has no exit code and is reported as -1.
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.output = std::move(output);
  return outcome;
}

}  // namespace steps
