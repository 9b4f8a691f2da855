/*
 * Pins down the three argument readers on small lists, mostly through tables whose rows each give
 * an argument list and the expected answer. The rows concentrate on ties, such as a pair against
 * an "=" form, and on lists that end too early.
 */
#include "check/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace check {
namespace {

using Args = std::vector<std::string>;

TEST(Options, HasFlag) {
  EXPECT_TRUE(has_flag(Args{"a", "--words"}, "--words"));
  EXPECT_TRUE(has_flag(Args{"--version=anything"}, "--version"));
  EXPECT_TRUE(has_flag(Args{"--plan="}, "--plan"));
  // A longer name that merely begins with the option must not match, so the character after it has
  // to be "=".
  EXPECT_FALSE(has_flag(Args{"--wordsy"}, "--words"));
  EXPECT_FALSE(has_flag(Args{"-words", "words"}, "--words"));
  EXPECT_FALSE(has_flag(Args{}, "--words"));
}

TEST(Options, OptionText) {
  const struct {
    Args args;
    // nullopt and "" are different answers: "--arg" alone has no value, while "--arg=" has an
    // empty one.
    std::optional<std::string> value;
  } cases[] = {
      {{"--arg", "42"}, "42"},
      {{"--arg", "--plan"}, "--plan"},            // the next argument, whatever it is
      {{"--arg=7", "--arg", "8"}, "8"},           // the pair wins over an earlier "="
      {{"--arg"}, std::nullopt},                  // last argument: no value
      {{"x", "--arg", "--arg=9"}, "--arg=9"},
      {{"--arg=9", "--arg"}, "9"},                // no pair, so the "=" form
      {{"--arg="}, ""},
      {{"--args", "1"}, std::nullopt},
      {{"--arg", "1", "--arg", "2"}, "1"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(option_text(c.args, "--arg"), c.value) << testing::PrintToString(c.args);
}

TEST(Options, CommandWord) {
  const struct {
    Args args;
    // In the row with "--facts" twice, the second one makes "x" look like its value, so no word is
    // left.
    std::optional<std::string> word;
  } cases[] = {
      {{"--facts", "f.json", "preflight"}, "preflight"},
      {{"--facts=f.json", "preflight"}, "preflight"},
      {{"--words", "version"}, "version"},
      {{"-"}, "-"},
      {{"--facts"}, std::nullopt},
      {{"--do", "make-room"}, "make-room"},  // values of other options are not skipped
      {{"--facts", "--facts", "x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_word(c.args), c.word) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace check
