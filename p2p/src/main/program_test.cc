// The built program itself: exit statuses, and which of its own streams
// each text goes to.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "main/command_line.h"
#include "main/testing/stand_in_node.h"

namespace qiv_p2p {
namespace {

namespace fs = std::filesystem;

// status is the exit code, or -1 when the command didn't end in a normal exit.
struct Ran {
  int status;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the program with `args` (shell words, kept simple by the callers),
// standard input from /dev/null.
Ran program(const std::string& args, const fs::path& scratch) {
  // The quotes keep a path with spaces in one piece, while `args` stays bare so that the shell
  // splits it: "ping mini" becomes two arguments and "" none.
  std::string cmd = std::string("'") + QIV_P2P_PROGRAM + "' " + args + " >'" +
                    (scratch / "out").string() + "' 2>'" + (scratch / "err").string() +
                    "' </dev/null";
  int rc = std::system(cmd.c_str());
  // std::system waits for the command, so both files are complete when they are read. The next run
  // overwrites them, hence the copies in the result.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(scratch / "out"), slurp(scratch / "err")};
}

TEST(Program, StatusesAndStreams) {
  testing::NoNode none;
  const fs::path& scratch = none.home();

  Ran version = program("version", scratch);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qiv-p2p 2026-11-26 b88293ea\n");
  EXPECT_EQ(version.err, "");

  for (const char* args : {"", "nosuch"}) {
    Ran r = program(args, scratch);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(usage()));
  }

  // No node runs here, yet the error is about the file: a missing file ends the send before the
  // lack of a service is reported.
  Ran send = program("send mini nosuchfile", scratch);
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.out, "");
  EXPECT_EQ(
      send.err,
      "Error: no file nosuchfile\n\nCaused by:\n    No such file or directory (os error 2)\n");

  Ran ping = program("ping mini", scratch);
  EXPECT_EQ(ping.status, 1);
  EXPECT_EQ(
      ping.err,
      "Error: the service isn't running (" + (scratch / "sock").string() +
          "): start qiv-p2p serve\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Program, PicturesWithStdinClosed) {
  testing::StandInNode node({R"({"ev":"pictures","pictures":["owl"]})", testing::kRead});
  qiv_p2p_base::testing::EnvGuard env;
  // The program inherits this process's environment, and a preset answer could stand in for the
  // one that standard input fails to give.
  env.unset("QIV_P2P_ANSWER");
  env.unset("QIV_P2P_JSON");
  Ran r = program("join t c", node.home());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Pictures: owl\n");
  EXPECT_EQ(r.err,
            "Do the other screen's pictures match? [y/n] Error: no answer to the pictures question "
            "(stdin is closed); "
            "run where you can type y or n, or set QIV_P2P_ANSWER=y after comparing\n");
  // The join is the one command that reached the node: when input ends without an answer, not even
  // a "no" is sent.
  EXPECT_EQ(node.received(), std::vector<std::string>{R"({"cmd":"join","code":"c","ticket":"t"})"});
}

}  // namespace
}  // namespace qiv_p2p
