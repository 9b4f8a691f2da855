/*
 * Runs safe over a table of names, each with its cleaned form or the refusal expected.
 */
#include "files/safe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiv_p2p_files {
namespace {

struct Case {
  std::string name;
  std::optional<std::string> clean;
};

TEST(Safe, KeepsPlainRelativeNamesAndRefusesWhatCouldLeaveTheFolder) {
  // The entry with a NUL gives its length, 3, because a plain literal would stop at the NUL and
  // test just "a", a name that is accepted.
  const Case cases[] = {
      {"x.txt", "x.txt"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"docs//report.pdf/", "docs/report.pdf"},
      {"a/b/.", "a/b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./x", std::nullopt},
      {".//x", std::nullopt},
      {"../x", std::nullopt},
      {"/x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {".x", std::nullopt},
      {"a/.x", std::nullopt},
      {"docs/.cache/x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe(c.name), c.clean) << "name: " << c.name;
}

}  // namespace
}  // namespace qiv_p2p_files
