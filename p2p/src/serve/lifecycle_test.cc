// The life of a real `qiv-p2p serve`: one node per data folder, a socket
// left behind by a killed node, the SIGTERM stop, a socket path too long to
// bind, the background start, and the watchdog's end of a stalled node.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using Lifecycle = NodesTest;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The node answers `id` with its own key.
::testing::AssertionResult answers(const Node& node) {
  Ran id = node.run_json({"id"});
  if (id.status == 0 && id.event("done").value("id", "") == node.id())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << node.name() << " does not answer id: " << id;
}

TEST_F(Lifecycle, ASecondServeOnTheSameFolderIsRefused) {
  Node a("desk");
  ASSERT_TRUE(a.start());
  Ran second = a.run({"serve"}, {{"QIV_P2P_PORT", "0"}}, std::chrono::seconds(20));
  EXPECT_EQ(second.status, 1) << second;
  EXPECT_EQ(second.err, "Error: another qiv-p2p serve runs on " + a.home().string() + " (process " +
                            std::to_string(a.pid()) + "): stop it first\n");
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(fs::exists(a.home() / "sock"));
  EXPECT_TRUE(answers(a));
}

TEST_F(Lifecycle, ASocketLeftByAKilledNodeIsReplaced) {
  Node a("desk");
  ASSERT_TRUE(a.start());
  a.kill9();
  ASSERT_TRUE(fs::exists(a.home() / "sock")) << "a killed node leaves its socket";
  Ran none = a.run({"id"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "the service isn't running")) << none;

  ASSERT_TRUE(a.restart());
  EXPECT_TRUE(answers(a));
}

TEST_F(Lifecycle, SigtermStopsCleanly) {
  Node a("desk");
  ASSERT_TRUE(a.start());
  // Serving in full first: the page host comes up beside the banner, and
  // on a busy machine its line could fall between the stop's two.
  ASSERT_TRUE(wait_until([&] { return contains(a.stderr_text(), " host page on "); }, 30s)) << a.stderr_text();
  EXPECT_EQ(a.sigterm(), 0);
  std::string err = a.stderr_text();
  auto stopping = err.rfind("\nstopping\nstopped (");
  ASSERT_NE(stopping, std::string::npos) << err;
  std::string last = err.substr(stopping + std::string("\nstopping\n").size());
  EXPECT_TRUE(last.ends_with(")\n")) << last;
  EXPECT_EQ(last.find('\n'), last.size() - 1) << "the stopped line is the last: " << last;
  EXPECT_FALSE(fs::exists(a.home() / "sock"));
  EXPECT_TRUE(fs::exists(a.home() / "serve.lock"));

  // The lock went with the process: the folder serves again; and a stop
  // sent as soon as the banner shows is clean too.
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(a.sigterm(), 0) << a.stderr_text();
  ASSERT_TRUE(a.restart());
  EXPECT_TRUE(answers(a));
}

TEST_F(Lifecycle, ASocketPathTooLongToBindIsRefused) {
  Node a("desk");
  fs::path deep = a.user_home() / std::string(110, 'd');
  Ran served = a.run({"serve"}, {{"QIV_P2P_HOME", deep.string()}, {"QIV_P2P_PORT", "0"}},
                     std::chrono::seconds(20));
  EXPECT_EQ(served.status, 1) << served;
  EXPECT_TRUE(contains(served.err, "Error: can't listen on " + (deep / "sock").string())) << served;
}

TEST_F(Lifecycle, ABackgroundServeReturnsOnceItsChildAnswers) {
  Node a("desk");
  const Env settings{{"QIV_P2P_PORT", std::to_string(a.port())}, {"QIV_P2P_NAME", "desk"}};
  Ran started = a.run({"serve", "--background"}, settings, std::chrono::seconds(20));
  ASSERT_EQ(started.status, 0) << started;
  std::string pid_text = slurp(a.home() / "serve.lock");
  ASSERT_FALSE(pid_text.empty());
  pid_t child = std::stoi(pid_text);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10));
    }
  } stop{child};

  // Answering already, with no wait.
  Ran id = a.run_json({"id"});
  EXPECT_EQ(id.status, 0) << id;
  EXPECT_TRUE(contains(slurp(a.user_home() / ".qiv-p2p.log"), " qiv-p2p ")) << "the banner";

  // A second one finds the folder taken: it fails and shows why.
  Ran again = a.run({"serve", "--background"}, settings, std::chrono::seconds(20));
  EXPECT_EQ(again.status, 1) << again;
  EXPECT_TRUE(contains(again.err, "qiv-p2p serve ended before it answered (exit status 1)"))
      << again;
  EXPECT_TRUE(contains(again.err, "another qiv-p2p serve runs on " + a.home().string() +
                                      " (process " + pid_text + "): stop it first"))
      << again;
}

TEST_F(Lifecycle, TheWatchdogEndsANodeThatStopsAnswering) {
  // Probes every 10 s / 100 and a snapshot that never completes: six missed
  // probes in about a second and a half.
  Node a("desk", {{"QIV_P2P_TEST_TIME_DIVISOR", "100"}, {"QIV_P2P_TEST_STALL_STATE", "1"}});
  ASSERT_TRUE(a.start());
  EXPECT_EQ(a.wait_exit(std::chrono::seconds(30)), 70);
  std::string err = a.stderr_text();
  for (int s : {20, 40, 60, 80, 100, 120})
    EXPECT_TRUE(contains(err, "no answer from the service for " + std::to_string(s) + " s\n"))
        << err;
  EXPECT_FALSE(contains(err, "for 140 s")) << err;
  EXPECT_TRUE(contains(err, " where it waited: " + (a.home() / "stuck-").string())) << err;
  EXPECT_TRUE(err.ends_with(" stuck: ending so a fresh one starts\n")) << err;
  EXPECT_FALSE(fs::exists(a.home() / "sock"));
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
