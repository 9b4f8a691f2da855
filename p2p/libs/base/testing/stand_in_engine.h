// Test helper: a stand-in for the local agent engine. It listens on a Unix
// socket and/or a 127.0.0.1 port, records the lines that arrive before the
// WebSocket upgrade (the door secret, the Caller line), the upgrade request
// and every message, and answers each Request as its script says.
//
// Each connection is served on a thread of its own with blocking calls; the
// records are guarded by one mutex. Destroying the engine ends every
// connection and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qiv_p2p_base::testing {

struct Frame {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;
};

// What one connection brought.
struct Seen {
  std::vector<std::string> lines;     // before the upgrade request, without "\n"
  std::string upgrade;                // the request head as received
  std::vector<std::string> messages;  // every message's data
  bool closed = false;                // a WebSocket close arrived
};

class StandInEngine {
 public:
  // Gives the frames to send for one Request (the parsed message).
  using Script = std::function<std::vector<Frame>(const nlohmann::json& request)>;

  explicit StandInEngine(Script script);
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;
  ~StandInEngine();

  void listen_unix(const std::filesystem::path& path);
  std::uint16_t listen_tcp();
  // Answers every upgrade with 403 instead of taking it.
  void refuse_upgrades() { refuse_ = true; }

  // The records of the first `n` finished connections, once `n` have
  // finished (or 5 s have passed: then those finished so far).
  std::vector<Seen> wait_done(std::size_t n);

  // Script helpers.
  static Frame exit_for(const nlohmann::json& request, const nlohmann::json& exit);
  static nlohmann::json success(const nlohmann::json& value);
  static nlohmann::json failure(const std::string& message);
  // Succeeds every request with a null value.
  static Script all_succeed();

 private:
  struct Io;
  template <class Acceptor>
  void accept_loop(Acceptor& acceptor);
  template <class Socket>
  void serve(Socket& socket);

  Script script_;
  std::atomic<bool> refuse_{false};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Io> io_;
  std::vector<std::thread> accept_threads_;
  std::vector<int> listen_fds_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::vector<Seen> done_;
  // Connection sockets stay open until the engine is destroyed, so their
  // descriptors can be shut down from here without racing a reuse.
  std::vector<int> conn_fds_;
  std::vector<std::shared_ptr<void>> conn_sockets_;
  std::vector<std::thread> conn_threads_;
};

}  // namespace qiv_p2p_base::testing
