// bench-forward: bytes through a port forwarded between two real nodes
// (`forward B 0 --share sink` on A: this program writes into A's local
// port, B's node carries each stream to the sink this program runs as B's
// shared port), beside the same bytes over a direct loopback TCP
// connection to the sink and the endpoint's own one-stream figure, all in
// one run inside a network namespace of the bench's own. Each copy is timed
// from the connect to the sink's answer (the BLAKE3 of all it read), so
// every byte is checked. Then the same bytes through `pipe DEVICE SHARE`
// to an echo share and back, standard input from a file.
//
//   bench-forward [MiB | full]    (default 256; full is 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/features/testing/forwarding.h"
#include "serve/testing/nodes.h"
#include "serve/testing/one_stream.h"
#include "support/blake3.h"

namespace {

using namespace qiv_p2p::serve::testing;
using Clock = std::chrono::steady_clock;

// The pattern repeats every kRing bytes, so that a long copy costs no
// memory of its size.
constexpr std::size_t kRing = 64 << 20;
constexpr std::size_t kWrite = 1 << 20;

// Reads each connection to its end and answers with the BLAKE3 of it.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          support::Blake3 hash;
          std::vector<std::uint8_t> buffer(kWrite);
          for (;;) {
            ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            hash.update(std::span(buffer).first(static_cast<std::size_t>(n)));
          }
          auto digest = hash.finalize();
          (void)::send(c, digest.data(), digest.size(), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Copy {
  double secs = 0;
  bool exact = false;
};

// `total` bytes of the ring into 127.0.0.1:`port`, then the sink's answer.
std::optional<Copy> copy_into(std::uint16_t port, const std::vector<std::uint8_t>& ring,
                              std::size_t total, const support::Digest& want) {
  const auto began = Clock::now();
  int fd = connect_local(port);
  if (fd < 0) return std::nullopt;
  for (std::size_t sent = 0; sent < total;) {
    std::size_t at = sent % kRing;
    std::size_t n = std::min({kWrite, total - sent, kRing - at});
    ssize_t wrote = ::send(fd, ring.data() + at, n, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer = receive_all(fd, std::chrono::minutes(5));
  ::close(fd);
  Copy copy;
  copy.secs = std::chrono::duration<double>(Clock::now() - began).count();
  copy.exact = answer.size() == want.size() && std::memcmp(answer.data(), want.data(), want.size()) == 0;
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  if (argc > 1) mib = std::string(argv[1]) == "full" ? 1024 : std::strtoul(argv[1], nullptr, 10);
  if (mib == 0) {
    std::fprintf(stderr, "usage: bench-forward [MiB | full]\n");
    return 2;
  }
  const std::size_t total = mib << 20;
  if (std::string why = enter_own_network(); !why.empty()) {
    std::fprintf(stderr, "bench-forward: can't make a network namespace of its own (%s)\n",
                 why.c_str());
    return 1;
  }

  const std::vector<std::uint8_t> ring = piece(kRing, 0);
  support::Blake3 whole;
  for (std::size_t done = 0; done < total; done += std::min(kRing, total - done))
    whole.update(std::span(ring).first(std::min(kRing, total - done)));
  const support::Digest want = whole.finalize();

  Sink sink;
  EchoService echo;
  Node a("desk"), b("laptop", {{"QIV_P2P_SHARE", "sink=" + std::to_string(sink.port()) +
                                                     ",echo=" + std::to_string(echo.port())}});
  if (!a.start() || !b.start()) {
    std::fprintf(stderr, "bench-forward: a node did not start\n%s%s", a.stderr_text().c_str(),
                 b.stderr_text().c_str());
    return 1;
  }
  Paired paired;
  if (!pair(a, b, paired) || paired.join.status != 0) {
    std::fprintf(stderr, "bench-forward: pairing failed\n");
    return 1;
  }
  Running forward = a.start_client({"forward", "laptop", "0", "--share", "sink"}, {{"QIV_P2P_JSON", "1"}});
  nlohmann::json forwarding = next_event(forward, "forwarding");
  if (!forwarding.is_object()) {
    std::fprintf(stderr, "bench-forward: no forwarding event\n%s", a.stderr_text().c_str());
    return 1;
  }
  const std::uint16_t port = forwarding.value("port", std::uint16_t{0});

  // `pipe` through B's echo share: the bytes go there and back.
  const std::filesystem::path input = a.user_home() / "pipe.in";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < total; done += std::min(kRing, total - done))
      out.write(reinterpret_cast<const char*>(ring.data()),
                static_cast<std::streamsize>(std::min(kRing, total - done)));
  }
  const auto piping = Clock::now();
  Ran piped = run_with_input(a, {"pipe", "laptop", "echo"}, input, std::chrono::minutes(10));
  const double pipe_secs = std::chrono::duration<double>(Clock::now() - piping).count();
  const bool pipe_exact =
      piped.status == 0 && piped.out.size() == total &&
      support::blake3(std::span(reinterpret_cast<const std::uint8_t*>(piped.out.data()),
                                piped.out.size())) == want;
  std::filesystem::remove(input);

  auto forwarded = copy_into(port, ring, total, want);
  auto direct = copy_into(sink.port(), ring, total, want);
  auto endpoint = endpoint_one_stream(total, 0);
  if (!forwarded || !direct || !endpoint) {
    std::fprintf(stderr, "bench-forward: a copy failed\n%s%s", a.stderr_text().c_str(),
                 b.stderr_text().c_str());
    return 1;
  }
  const double forward_rate = total / 1048576.0 / forwarded->secs;
  const double direct_rate = total / 1048576.0 / direct->secs;
  std::printf("forward, %zu MiB into a port forwarded to another node's shared port over 127.0.0.1 (%s)\n",
              mib, forwarded->exact && direct->exact ? "every byte checked" : "MISMATCH");
  std::printf("forward throughput: %.0f MiB/s\n", forward_rate);
  std::printf("forward time: %.2f s\n", forwarded->secs);
  std::printf("direct loopback TCP throughput: %.0f MiB/s\n", direct_rate);
  std::printf("endpoint throughput (one stream, the node's transport settings): %.0f MiB/s\n",
              *endpoint);
  std::printf("forward to endpoint: %.2f x\n", forward_rate / *endpoint);
  std::printf("pipe, %zu MiB from standard input to an echo share and back (%s)\n", mib,
              pipe_exact ? "every byte checked, status 0" : "MISMATCH");
  std::printf("pipe throughput: %.0f MiB/s\n", total / 1048576.0 / pipe_secs);
  return forwarded->exact && direct->exact && pipe_exact ? 0 : 1;
}
