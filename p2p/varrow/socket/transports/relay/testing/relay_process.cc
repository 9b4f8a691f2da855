/*
 * Runs the test-relay program as a child process with a scratch directory of its own. start first
 * has the program make its certificates there and waits for that run to end; launch then starts
 * the server with them and takes the URL from its first line of output. A pid_ above zero marks a
 * child that still has to be stopped and waited for, which the destructor does before it removes
 * the directory.
 */
#include "varrow/socket/transports/relay/testing/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

extern char** environ;

namespace varrow::socket::transports::relay::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts `args` (looked up in PATH when not a path), its standard output
// into `out_fd` when one is given.
support::Result<pid_t> spawn(const std::vector<std::string>& args, int out_fd) {
  // The pointers lead into the strings of args, which must stay unchanged until the spawn call
  // returns; the null marks the end.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's ends are close-on-exec, but the copy dup2 makes is not, so the child keeps only its
  // standard output.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return support::fail(support::Error::from_errno(rc).context("starting " + args[0]));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A signal handled during the wait is no end of the child, so the wait starts over.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // As in a shell, exit code 3 gives 3 and an end by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Looks beside the running program, then in the neighbouring bin: for /b/tests/x that is
// /b/tests/test-relay, then /b/bin/test-relay. The second is returned unchecked; start tests that
// it exists.
fs::path RelayProcess::default_program() {
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (fs::exists(here / "test-relay")) return here / "test-relay";
  return here.parent_path() / "bin" / "test-relay";
}

support::Result<std::unique_ptr<RelayProcess>> RelayProcess::start(Options options) {
  std::unique_ptr<RelayProcess> p(new RelayProcess());
  if (options.program.empty()) options.program = default_program();
  if (!fs::exists(options.program)) return support::fail(options.program.string() + " is not built");
  p->options_ = std::move(options);
  // The process id and the object's address keep apart the directories of relays that exist at the
  // same time.
  p->dir_ = fs::temp_directory_path() /
            ("qiv-test-relay-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(p.get())));
  std::error_code ec;
  fs::create_directories(p->dir_, ec);
  if (ec) return support::fail("cannot make " + p->dir_.string() + ": " + ec.message());
  std::vector<std::string> make_ca = {p->options_.program.string(), "make-ca", p->dir_.string()};
  make_ca.insert(make_ca.end(), p->options_.names.begin(), p->options_.names.end());
  QIV_TRY(pid_t maker, spawn(make_ca, -1));
  if (int rc = wait_for(maker); rc != 0) return support::fail("test-relay make-ca ended with " + std::to_string(rc));
  QIV_TRY_VOID(p->launch());
  return p;
}

support::Status RelayProcess::launch() {
  std::vector<std::string> args;
  // nsenter replaces itself with the program, so the pid kept below is the relay's own.
  if (options_.netns) args = {"nsenter", "--net=/run/netns/" + *options_.netns};
  for (const std::string& a : {options_.program.string(), std::string("--cert"), (dir_ / "cert.pem").string(),
                               std::string("--key"), (dir_ / "key.pem").string()})
    args.push_back(a);
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::fail(support::Error::from_errno(errno).context("pipe2"));
  // The parent's write end is closed right after this, or a child that died early would never show
  // as end of file.
  auto pid = spawn(args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(std::move(pid).error());
  }
  pid_ = *pid;
  // Its first line is its URL; 30 s for a loaded machine.
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    // Taken anew each round, so a line arriving in pieces still has 30 s in all.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd pfd{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto nl = line.find('\n');
  if (nl == std::string::npos) {
    stop();
    return support::fail("test-relay did not say its URL");
  }
  url_ = line.substr(0, nl);
  return {};
}

RelayProcess::~RelayProcess() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void RelayProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_for(pid_);
  // Makes a second stop do nothing, such as the destructor's after a failed launch.
  pid_ = -1;
}

// The old child has to be gone before launch overwrites pid_. The certificate files stay, so
// clients trusting ca.pem still accept the relay, while url_ is read anew.
support::Status RelayProcess::start_again() {
  stop();
  return launch();
}

std::string RelayProcess::ca_pem() const { return read_text(ca_file()); }

IssuedCertificate RelayProcess::certificate() const {
  return IssuedCertificate{read_text(dir_ / "cert.pem"), read_text(dir_ / "key.pem")};
}

}  // namespace varrow::socket::transports::relay::testing
