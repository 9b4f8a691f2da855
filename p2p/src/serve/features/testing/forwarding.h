// Test helpers for forwarded ports: a TCP echo service on 127.0.0.1, the
// stand-in agent engine run as a program of its own (bin/stand-in-engine,
// beside qiv-p2p), a client run with a file as its standard input, and
// blocking TCP helpers. For the node tests and bench-forward; each object
// belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {

// Every connection gets back what it sends; once it has sent its end, the
// service sends its own and closes. `close_at_once` makes it close every
// connection as soon as it is accepted instead; a flood sends every
// connection bytes without end until sending fails.
class EchoService {
 public:
  enum class Kind { Echo, CloseAtOnce, Flood };
  explicit EchoService(bool close_at_once = false)
      : EchoService(close_at_once ? Kind::CloseAtOnce : Kind::Echo) {}
  explicit EchoService(Kind kind);
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;
  ~EchoService();
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  unsigned accepted() const { return accepted_.load(); }
  // Bytes a flood has sent so far, over all connections.
  std::uint64_t sent() const { return sent_.load(); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  Kind kind_;
  std::atomic<unsigned> accepted_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// bin/stand-in-engine on a Unix socket in a folder of its own.
class EngineProcess {
 public:
  EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();
  // Whether it said it listens.
  bool ready() const { return ready_; }
  const std::filesystem::path& socket() const { return socket_; }
  // The records of finished connections, once there are `n` (or `bound`
  // passed: those there are).
  std::vector<nlohmann::json> records(std::size_t n, std::chrono::milliseconds bound);

 private:
  std::filesystem::path dir_, socket_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool ready_ = false;
  std::string buffered_;
  std::vector<nlohmann::json> records_;
};

// `qiv-p2p args...` against `node`'s data folder with `input` as its
// standard input (a file, or a FIFO); its status and both outputs.
Ran run_with_input(const Node& node, const std::vector<std::string>& args,
                   const std::filesystem::path& input, std::chrono::milliseconds bound = 120s);

// A blocking TCP connection to 127.0.0.1:`port`; -1 when refused.
int connect_local(std::uint16_t port);
// Sends all of `bytes` (then the end when `end`); whether it went.
bool send_all(int fd, const std::string& bytes, bool end);
// Everything up to the peer's end, or what came within `bound`.
std::string receive_all(int fd, std::chrono::milliseconds bound = 60s);

// How a connection's incoming side ended: the bytes, and the error that
// ended it (0 for a clean end of stream, -1 when `bound` passed first).
struct Received {
  std::string bytes;
  int error = -1;
};
Received receive_to_end(int fd, std::chrono::milliseconds bound = 60s);

// The first event of `ev` on a running client in JSON mode, or null.
nlohmann::json next_event(Running& client, std::string_view ev,
                          std::chrono::milliseconds bound = 60s);

}  // namespace qiv_p2p::serve::testing
