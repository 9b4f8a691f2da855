// Test helper: a stand-in for a running node. It makes a data folder, points
// QIV_P2P_HOME at it, listens on its "sock", takes one client, records the
// client's request line and plays back a script: each step is a line to send,
// or kRead to read (and record) one line from the client. Then it closes the
// connection.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/env_guard.h"

namespace qiv_p2p::testing {

inline const std::string kRead = "<read a line>";

class StandInNode {
 public:
  explicit StandInNode(std::vector<std::string> script);
  StandInNode(const StandInNode&) = delete;
  StandInNode& operator=(const StandInNode&) = delete;
  ~StandInNode();

  // Lines read from the client so far: the request first, then each
  // answer. Waits until the stand-in has finished its script.
  std::vector<std::string> received();
  // Stops waiting for a client and gives what was received, for the tests
  // that expect no connection at all.
  std::vector<std::string> stop();
  const std::filesystem::path& home() const { return home_; }

 private:
  void serve(int listener);

  qiv_p2p_base::testing::EnvGuard env_;
  std::filesystem::path home_;
  std::vector<std::string> script_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A data folder with no node in it, for the tests that expect none.
class NoNode {
 public:
  NoNode();
  ~NoNode();
  const std::filesystem::path& home() const { return home_; }

 private:
  qiv_p2p_base::testing::EnvGuard env_;
  std::filesystem::path home_;
};

}  // namespace qiv_p2p::testing
