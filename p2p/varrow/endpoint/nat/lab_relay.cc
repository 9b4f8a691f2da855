#include "varrow/endpoint/nat/lab_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "varrow/net_report/testing/servers.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

extern char** environ;

namespace varrow::endpoint::nat {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

support::Status write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return support::fail("cannot write " + path.string());
  return {};
}

}  // namespace

support::Result<std::unique_ptr<LabRelay>> LabRelay::start(const Lab& lab) {
  std::unique_ptr<LabRelay> r(new LabRelay());
  r->outside_ns_ = lab.outside_ns();
  r->dir_ = fs::temp_directory_path() / fmt::format("qiv-nat-relay-{}-{}", ::getpid(), static_cast<const void*>(r.get()));
  std::error_code ec;
  fs::create_directories(r->dir_, ec);
  if (ec) return support::fail("cannot make " + r->dir_.string() + ": " + ec.message());
  socket::transports::relay::testing::TestCa ca;
  auto issued = ca.issue({Lab::kOutsideIp});
  r->ca_pem_ = ca.cert_pem();
  QIV_TRY_VOID(write_file(r->dir_ / "cert.pem", issued.cert_pem));
  QIV_TRY_VOID(write_file(r->dir_ / "key.pem", issued.key_pem));
  QIV_TRY_VOID(r->launch());

  QIV_TRY(r->thread_, NsThread::start(r->outside_ns_));
  const net_report::testing::TestCa::Leaf leaf{issued.cert_pem + ca.cert_pem(), issued.key_pem};
  auto ex = r->thread_->executor();
  auto qad = r->thread_->call([&]() -> asio::awaitable<support::Result<std::shared_ptr<quic::Endpoint>>> {
    co_return net_report::testing::serve_qad(ex, asio::ip::udp::endpoint(asio::ip::make_address(Lab::kOutsideIp), kQadPort),
                                             leaf);
  }());
  if (!qad) return support::fail(std::move(qad).error().context("serving address discovery"));
  r->qad_ = std::move(*qad);
  return r;
}

support::Status LabRelay::launch() {
  const std::string program = QIV_TEST_RELAY_PROGRAM;
  std::vector<std::string> args = {"nsenter", "--net=/run/netns/" + outside_ns_,
                                   program,  "--cert",  (dir_ / "cert.pem").string(),
                                   "--key",  (dir_ / "key.pem").string(),
                                   "--address", Lab::kOutsideIp,
                                   "--port", std::to_string(kRelayPort)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::fail(support::Error::from_errno(errno).context("pipe2"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const int rc = ::posix_spawnp(&pid_, "nsenter", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    return support::fail(support::Error::from_errno(rc).context("starting test-relay"));
  }
  // Its first line is its URL; 30 s for a loaded machine.
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buf[256];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto nl = line.find('\n');
  if (nl == std::string::npos) {
    stop();
    return support::fail("test-relay did not say its URL");
  }
  auto url = RelayUrl::parse(line.substr(0, nl));
  if (!url) {
    stop();
    return support::fail(std::move(url).error().context("test-relay's URL"));
  }
  url_ = std::move(*url);
  return {};
}

void LabRelay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

support::Status LabRelay::start_again() {
  stop();
  return launch();
}

LabRelay::~LabRelay() {
  stop();
  if (thread_ && qad_) {
    thread_->call([q = qad_]() -> asio::awaitable<void> {
      q->close(0, "");
      co_return;
    }());
  }
  qad_.reset();
  thread_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

RelayMap LabRelay::relay_map() const {
  return RelayMap::from_configs({RelayConfig{*url_, kQadPort, std::nullopt}});
}

socket::transports::relay::CaRootsConfig LabRelay::roots() const {
  socket::transports::relay::CaRootsConfig roots;
  roots.extra_roots_pem.push_back(ca_pem_);
  return roots;
}

}  // namespace varrow::endpoint::nat
