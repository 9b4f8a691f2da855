/*
 * Exercises run_fed with ordinary system programs: large input in both directions, exit status, a
 * tool that closes its input early, and the failure texts.
 */
#include "steps/fed_run.h"

#include <gtest/gtest.h>

namespace steps {
namespace {

TEST(FedRun, WritesWhileItReads) {
  // More than a pipe holds in both directions: neither side may wait on the other.
  std::string input(3u << 20, 'x');
  // 4096 % 26 is 14, so neighbouring blocks start with different letters ('a', 'o', 'c'); a lost
  // or swapped block would break the equality below.
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  const auto r = run_fed(facts::Command{"/bin/cat", {}}, input, 20);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->output, input);
  EXPECT_EQ(r->errors, "");
}

TEST(FedRun, ExitStatusAndNoInput) {
  const auto r = run_fed(facts::Command{"/bin/sh", {"-c", "wc -c; exit 3"}}, "", 20);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->output, "0\n");
}

TEST(FedRun, AToolThatStopsReadingStillAnswers) {
  // head takes 5 of the 8 MiB, then the shell closes its own input and lives on, so the writing
  // fails while "done" is still to come.
  const auto r =
      run_fed(facts::Command{"/bin/sh", {"-c", "head -c 5; echo; exec 0<&-; sleep 0.2; echo done"}},
              std::string(8u << 20, 'y'), 20);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->output, "yyyyy\ndone\n");
  EXPECT_EQ(r->code, 0);
}

TEST(FedRun, Failures) {
  auto r = run_fed(facts::Command{"/nonexistent/tool", {}}, "x", 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string(), "");

  r = run_fed(facts::Command{"/bin/sleep", {"10"}}, "x", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "no answer after 1 s");

  // cat echoes 2000 bytes against a limit of 1000.
  r = run_fed(facts::Command{"/bin/cat", {}}, std::string(2000, 'z'), 20, facts::RunLimits{1000});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "too much output (over 1000 bytes)");
}

}  // namespace
}  // namespace steps
