// Test fixture: real `qiv-p2p serve` processes, each with its own data
// folder, port and name, driven only through the client program, inside a
// network namespace of the test's own (only `lo` up), so that no packet
// leaves for the machine's real networks.
//
// Use NodesTest as the fixture (TEST_F) of every test that starts nodes: its
// SetUp moves the whole test process into the namespace once, or skips the
// test when the system does not allow it. Everything here belongs to the
// test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qiv_p2p::serve::testing {

using Env = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Moves this process (its calling thread, and every thread and child it
// starts later) into a new network namespace and brings `lo` up. Done once;
// later calls give the first call's outcome: "" on success, else why it
// could not be done. Call it from the main thread before threads exist.
std::string enter_own_network();

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enter_own_network(); !why.empty())
      GTEST_SKIP() << "nodes run only in a network namespace of their own: " << why;
  }
};

// What one run of the client program gave.
struct Ran {
  int status = -1;  // the exit status; 128 + the signal when killed
  std::string out, err;
  bool timed_out = false;  // killed after running past its bound
  // Each line of standard output read as JSON (a discarded value for a
  // line that is not JSON).
  std::vector<nlohmann::json> events() const;
  // The first event whose "ev" is `ev`, or null.
  nlohmann::json event(std::string_view ev) const;
};
std::ostream& operator<<(std::ostream& os, const Ran& ran);

// A client program still running, its standard output read line by line.
class Running {
 public:
  Running(pid_t pid, int out_fd, std::filesystem::path err_file);
  Running(Running&& other) noexcept;
  Running& operator=(Running&&) = delete;
  ~Running();  // kills the program if it still runs

  // The next line of standard output, without its newline; none at its end
  // or when `bound` passes first.
  std::optional<std::string> next_line(std::chrono::milliseconds bound);
  // Waits for the end, killing the program past `bound`. Its `out` holds
  // what next_line did not take.
  Ran wait(std::chrono::milliseconds bound);

 private:
  pid_t pid_;
  int out_fd_;
  std::filesystem::path err_file_;
  std::string buffered_;
  bool out_closed_ = false;
};

// Reads `client`'s lines until one is a JSON object that satisfies `want`:
// it, or null when the client ends or `bound` passes first.
nlohmann::json next_event(Running& client, const std::function<bool(const nlohmann::json&)>& want,
                          std::chrono::milliseconds bound);

class Node {
 public:
  // A node named `name` (QIV_P2P_NAME) with `env` added to the environment
  // of its serve process; nothing starts yet.
  explicit Node(std::string name, Env env = {});
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();  // kills a running node and removes its folders

  // Starts `qiv-p2p serve` and waits (at most `bound`) until its banner
  // shows on standard error; fails with that standard error when the node
  // ends first or the bound passes.
  ::testing::AssertionResult start(std::chrono::milliseconds bound = 30s);
  // Runs the serve process in the network namespace /run/netns/`ns` (set
  // before start); the client still reaches it through its control socket.
  void run_in_namespace(std::string ns) { netns_ = std::move(ns); }
  // Starts again on the same data folder and port, after a stop.
  ::testing::AssertionResult restart(std::chrono::milliseconds bound = 30s) { return start(bound); }

  // Runs `qiv-p2p args...` against this node's data folder, standard input
  // from /dev/null, with `env` added; killed past `bound`.
  Ran run(const std::vector<std::string>& args, const Env& env = {},
          std::chrono::milliseconds bound = 30s) const;
  // The same with QIV_P2P_JSON set; read the answers with Ran::events.
  Ran run_json(const std::vector<std::string>& args, const Env& env = {},
               std::chrono::milliseconds bound = 30s) const;
  // Starts the client without waiting for it.
  Running start_client(const std::vector<std::string>& args, const Env& env = {}) const;

  // Sends SIGTERM and waits (at most `bound`) for the end: the exit status,
  // 128 + the signal, or -1 when it had to be killed.
  int sigterm(std::chrono::milliseconds bound = 15s);
  // Kills the node at once (SIGKILL) and reaps it.
  void kill9();
  // Sends `signal` without waiting.
  void signal(int signal) const;
  // Waits (at most `bound`) for the node to end by itself: as sigterm().
  int wait_exit(std::chrono::milliseconds bound);
  bool running() const { return pid_ > 0; }

  // Everything the serve processes of this node wrote to standard error.
  std::string stderr_text() const;
  // The endpoint id from the last banner.
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  // The data folder (QIV_P2P_HOME).
  const std::filesystem::path& home() const { return home_; }
  // The HOME of its processes.
  std::filesystem::path user_home() const { return root_ / "home"; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The client's environment, with `extra` added.
  std::vector<std::string> client_env(const Env& extra) const;

 private:
  std::string name_;
  Env env_;
  std::string netns_;
  std::filesystem::path root_, home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string id_;
  mutable unsigned runs_ = 0;
};

// What pairing two nodes gave: the invite (on A) and the join (on B) runs,
// the ticket and code the invite showed, and the picture words each side
// showed (its "pictures" event).
struct Paired {
  Ran invite, join;
  std::string ticket, code;
  std::vector<std::string> invite_pictures, join_pictures;
};

// `invite` on A (in the background, JSON mode, QIV_P2P_ANSWER=a_answer)
// until its "invite" event, then `before_join` (given the ticket and code),
// then `join TICKET CODE` on B (QIV_P2P_ANSWER=b_answer), then both ends.
// Fails when the invite shows no ticket or a client runs past `bound`; the
// exit statuses are the caller's to check.
::testing::AssertionResult pair(Node& a, Node& b, Paired& out, const std::string& a_answer = "y",
                                const std::string& b_answer = "y",
                                std::chrono::milliseconds bound = 60s,
                                const std::function<void(const Paired&)>& before_join = {});

// Starts `a` and `b` and pairs them with yes on both sides; fails when a
// node does not start, the pairing fails or the join ends with another
// status than 0.
::testing::AssertionResult start_paired(Node& a, Node& b, Paired& out);

// Writes into `who`'s (not yet started) data folder that `target`, a running
// node, is one of its own devices named `name` at 127.0.0.1 and its port:
// a node that believes a pairing `target` never made, as a stranger would.
::testing::AssertionResult claim_as_own_device(const Node& who, const Node& target,
                                               const std::string& name);

// One request line on `node`'s control socket, as the pages send them: the
// "done" or "error" event that ended the session, or an empty object when it
// gave neither (no connection, or the reads' `bound` passed).
nlohmann::json control_request(const Node& node, const nlohmann::json& request,
                               std::chrono::seconds bound = 60s);

// Polls `done` every `poll` until it holds or `bound` passes; whether it
// held.
template <class F>
bool wait_until(F done, std::chrono::milliseconds bound, std::chrono::milliseconds poll = 50ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace qiv_p2p::serve::testing
