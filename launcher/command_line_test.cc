/*
 * Checks option matching and the "-osint" rule with tables of command lines, each run through the
 * function and compared with the wanted answer.
 */
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace paloven {
namespace {

TEST(NamesOption, OneOrTwoDashesAnyCase) {
  struct Case {
    const char* arg;
    bool names;
  };
  // The whole name must match, so both the longer "-apps" and the shorter "-ap" fail. With
  // "---app" one dash is left over after two are taken.
  const Case cases[] = {
      {"-app", true},      {"--app", true},  {"--APP", true},   {"-aPp", true},
      {"---app", false},   {"app", false},   {"-apps", false},  {"-ap", false},
      {"-", false},        {"--", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_option(c.arg, "app"), c.names) << c.arg;
  EXPECT_TRUE(names_option("--SilentMode", "silentmode"));
}

// Builds an argv as main gets it: the program's name first and a null at the end. argc is taken
// before the null is added, so {"-osint", "-url", "VALUE"} gives 4.
OsintCheck check(std::vector<const char*> args) {
  args.insert(args.begin(), "paloven");
  const int argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  return check_osint(argc, args.data());
}

TEST(OsintCheck, OnlyTheOneShapeIsAllowed) {
  using enum OsintCheck;
  struct Case {
    std::vector<const char*> args;
    OsintCheck want;
  };
  // {"-url", "VALUE", "-osint"} has the right count but the wrong order, so position matters too.
  // The empty list leaves just the program's name, and the scan, which starts at 1, finds nothing
  // to refuse.
  const Case cases[] = {
      {{"-osint", "-url", "VALUE"}, Allowed},
      {{"--OSINT", "--Private-Window", "VALUE"}, Allowed},
      {{"-osint", "-url", "-VALUE"}, Refused},
      {{"-osint", "-url", "VALUE", "extra"}, Refused},
      {{"-url", "VALUE", "-osint"}, Refused},
      {{"-osint", "-search", "VALUE"}, Refused},
      {{"-osint", "-urls", "VALUE"}, Refused},
      {{"-osint", "-ur", "VALUE"}, Refused},
      {{"-osint", "url", "VALUE"}, Refused},
      {{"-osint"}, Refused},
      // "-osint=" ends the scan, even before a later bare "-osint".
      {{"-osint=anything", "-osint"}, Allowed},
      {{"x", "--osint=1", "y", "z", "w"}, Allowed},
      // Longer names and plain words are not the option.
      {{"-osintx", "a"}, Allowed},
      {{"osint", "a", "b"}, Allowed},
      {{"---osint", "-url", "VALUE"}, Allowed},
      {{}, Allowed},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(check(c.args), c.want) << shown;
  }
}

}  // namespace
}  // namespace paloven
