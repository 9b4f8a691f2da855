/*
 * Runs real commands through the runner to check its streams, status, deadline, output limit and
 * tools folder. The runner reads QIV_CHECK_TOOLS on each call, so the tests that need the system's
 * own programs first clear it for their scope; a value inherited from outside would redirect even
 * /bin/sh.
 */
#include "facts/runner.h"

#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "facts/testing/env.h"

namespace facts {
namespace {

using facts::testing::EnvVar;
using Clock = std::chrono::steady_clock;

Command shell(const std::string& script) { return Command{"/bin/sh", {"-c", script}}; }

TEST(Runner, CapturesOutputErrorsAndStatus) {
  EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  auto r = run_with_deadline(shell("printf x; exit 3"), 5);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->output, "x");
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->errors, "");

  r = run_with_deadline(shell("printf 'a\\0b'; echo oops >&2"), 5);
  ASSERT_TRUE(r);
  // The explicit length keeps the NUL byte; building from the literal alone would stop after "a".
  EXPECT_EQ(r->output, std::string("a\0b", 3));
  EXPECT_EQ(r->errors, "oops\n");
  EXPECT_EQ(r->code, 0);
}

TEST(Runner, StandardInputIsTheNullDevice) {
  EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  // cat meets the end of its input at once; an inherited terminal would hold it until the
  // deadline.
  auto r = run_with_deadline(shell("cat; echo end"), 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "end\n");
}

TEST(Runner, KilledBySignalGivesMinusOne) {
  EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  // $$ is the shell's own process id, so the started command itself dies from the signal.
  auto r = run_with_deadline(shell("kill -TERM $$"), 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -1);
}

TEST(Runner, DeadlineKillsTheCommand) {
  EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  const auto start = Clock::now();
  auto r = run_with_deadline(Command{"/bin/sleep", {"30"}}, 1);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no answer after 1 s");
  // Leaves room for polling and reaping after the one-second deadline, yet is far below the 30 s
  // sleep.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// A background child that keeps standard output open must not hold the run
// beyond the grace period; the output then counts as empty.
TEST(Runner, OutputHeldByBackgroundChildCountsAsEmpty) {
  EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  const auto start = Clock::now();
  // The sleeper inherits only standard output, since its error stream goes elsewhere. Standard
  // error therefore ends with the shell and can deliver the sleeper's process id.
  auto r = run_with_deadline(shell("printf early; sleep 20 2>/dev/null & echo $! >&2; exit 0"), 10);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r);
  // The sleeper has to be killed, or the detached reader would stay blocked on the pipe until the
  // 20 s are over.
  const pid_t child = std::stoi(r->errors);
  ::kill(child, SIGKILL);
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->code, 0);
  // The lower bound shows that the five-second grace was really waited for; the upper one rules
  // out a second grace period and the full sleep.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(Runner, MissingProgramFailsWithTheSystemText) {
  EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  auto r = run_with_deadline(Command{"/nonexistent/tool", {}}, 5);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("No such file or directory"), std::string::npos) << r.error().to_string();
}

TEST(Runner, OutputOverTheLimitFails) {
  EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  const RunLimits small{.max_output = 1000};
  auto r = run_with_deadline(shell("head -c 100000 /dev/zero"), 5, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "too much output (over 1000 bytes)");
  // The limit holds for each stream by itself, and a stream of exactly that size still passes.
  r = run_with_deadline(shell("head -c 100000 /dev/zero >&2"), 5, small);
  ASSERT_FALSE(r);
  r = run_with_deadline(shell("head -c 1000 /dev/zero"), 5, small);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.size(), 1000u);
}

TEST(Runner, ToolsFolderReplacesEveryProgramByName) {
  facts::testing::TempDir dir;
  const auto stand_in = dir.path() / "sysctl";
  {
    std::FILE* f = std::fopen(stand_in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\necho \"stand-in $*\"\n", f);
    std::fclose(f);
  }
  // fopen creates the file without execute permission. It must also be closed by now, because
  // Linux refuses to start a file that is open for writing.
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  // Declared after `dir`, so the variable is restored before the folder is removed.
  EnvVar tools("QIV_CHECK_TOOLS", dir.path().string());
  EXPECT_EQ(tool_path("/usr/sbin/sysctl"), stand_in.string());
  auto r = run_with_deadline(Command{"/usr/sbin/sysctl", {"-n", "hw.model"}}, 5);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->output, "stand-in -n hw.model\n");
  // A tool without a stand-in is missing, never the real one.
  EXPECT_FALSE(run_with_deadline(Command{"/bin/sh", {"-c", "true"}}, 5));
}

}  // namespace
}  // namespace facts
