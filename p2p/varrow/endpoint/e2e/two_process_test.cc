// Two processes: this test program starts a copy of itself as the
// accepting peer (chosen by an environment variable, before any test runs),
// reads the peer's endpoint id and port from its output, dials it, talks,
// closes, and checks that both sides closed within the bound.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "varrow/endpoint/e2e/fixture.h"

extern char** environ;

namespace varrow::endpoint::e2e {
namespace {

constexpr const char* kRoleVariable = "QIV_VARROW_E2E_PEER";

// The peer: binds, announces "READY <id> <port>", serves one connection by
// echo until the dialer closes it, closes its endpoint and reports
// "CLOSED <milliseconds>". Exit status 0 when all of it worked.
int run_peer() {
  int status = 1;
  asio::io_context io;
  asio::co_spawn(
      io,
      // A parameter, not a capture: the closure is a temporary gone after
      // the first suspension, the coroutine frame keeps its parameters.
      [](int* status) -> awaitable<void> {
        auto ep = co_await bind_endpoint(accepting());
        if (!ep) {
          std::fprintf(stderr, "peer: bind failed: %s\n", ep.error().to_string().c_str());
          co_return;
        }
        std::printf("READY %s %u\n", ep->id().to_string().c_str(),
                    unsigned(ep->bound_sockets().at(0).port()));
        std::fflush(stdout);
        auto in = co_await ep->accept().wait();
        if (!in) co_return;
        auto conn = co_await std::move(*in).wait();
        if (!conn) {
          std::fprintf(stderr, "peer: accept failed: %s\n", conn.error().to_string().c_str());
          co_return;
        }
        auto reason = co_await echo(*conn);
        const auto t0 = std::chrono::steady_clock::now();
        co_await ep->close();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        std::printf("CLOSED %lld %s\n", static_cast<long long>(ms.count()), reason.reason.c_str());
        std::fflush(stdout);
        *status = ms < 1500ms ? 0 : 2;
      }(&status),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(20s);
  return status;
}

[[maybe_unused]] const int kPeerRole = [] {
  if (std::getenv(kRoleVariable)) std::_Exit(run_peer());
  return 0;
}();

SocketAddr loopback_v4(std::uint16_t port) {
  return SocketAddr(IpAddr::v4({127, 0, 0, 1}), port);
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

Child start_peer() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string(kRoleVariable) + "=1");
  std::vector<char*> env;
  for (auto& s : env_store) env.push_back(s.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, argv, env.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// One line of the child's output, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char ch;
    if (read(fd, &ch, 1) != 1) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(EndpointTwoProcesses, DialAcceptExchangeAndClose) {
  auto child = start_peer();
  ASSERT_GT(child.pid, 0);
  auto ready = read_line(child.out, 15s);
  ASSERT_TRUE(ready.has_value()) << "the peer did not announce itself";
  std::istringstream words(*ready);
  std::string tag, id_text;
  unsigned port = 0;
  words >> tag >> id_text >> port;
  ASSERT_EQ(tag, "READY") << *ready;
  auto peer_id = PublicKey::from_str(id_text);
  ASSERT_TRUE(peer_id.has_value()) << *ready;

  run([&](asio::any_io_executor) -> awaitable<void> {
    auto client = (co_await bind_endpoint(dialing())).value();
    EndpointAddr peer = direct(*peer_id, loopback_v4(static_cast<std::uint16_t>(port)));
    auto conn = co_await client.connect(peer, kEcho);
    EXPECT_TRUE(conn.has_value()) << conn.error().to_string();
    if (conn) {
      EXPECT_EQ(conn->remote_id(), *peer_id);
      EXPECT_EQ(co_await ask(*conn, "across processes"), "across processes");
      conn->close(0, "done");
    }
    const auto t0 = std::chrono::steady_clock::now();
    co_await client.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  });

  auto closed = read_line(child.out, 10s);
  EXPECT_TRUE(closed.has_value());
  if (closed) {
    EXPECT_EQ(closed->rfind("CLOSED ", 0), 0u) << *closed;
  }
  EXPECT_EQ(wait_exit(child.pid, 10s), 0);
  close(child.out);
}

}  // namespace
}  // namespace varrow::endpoint::e2e
