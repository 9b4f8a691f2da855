/*
 * Checks the file-serving rules with tables of inputs and, for path resolution, with real folders
 * and links. The tables print the failing input, so a broken case can be told from its neighbours.
 * Path resolution uses two temporary folders, one as the checkout and one as the place that links
 * must not reach.
 */
#include "home/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_home.h"

namespace qiv_home::files {
namespace {

// The size is 1000, so the last valid position is 999 and larger ends are cut to it. Whole and
// Outside are told apart on purpose: "5-3" is well formed but empty, while "1-x" is not a range at
// all.
TEST(FilesPart, OneRangeOfAThousandBytes) {
  struct Case {
    std::string_view range;
    Span span;
  };
  const Case cases[] = {
      {"bytes=0-99", Bytes{0, 99}},     {"bytes=900-", Bytes{900, 999}},  {"bytes=-100", Bytes{900, 999}},
      {"bytes=-5000", Bytes{0, 999}},   {"bytes=0-5000", Bytes{0, 999}},  {" bytes= +5 - 9 ", Bytes{5, 9}},
      {"bytes=1000-", Outside{}},       {"bytes=5-3", Outside{}},         {"bytes=-0", Whole{}},
      {"bytes=0-1,5-6", Whole{}},       {"bytes=abc", Whole{}},           {"items=0-5", Whole{}},
      {"bytes=5", Whole{}},             {"bytes=1-x", Whole{}},           {"bytes=99999999999999999999-", Whole{}},
  };
  for (const auto& c : cases) EXPECT_EQ(part(c.range, 1000), c.span) << c.range;
  // With no bytes at all, even "0-0" and a suffix lie outside.
  for (std::string_view r : {"bytes=0-", "bytes=-5", "bytes=0-0"})
    EXPECT_TRUE(std::holds_alternative<Outside>(part(r, 0))) << r;
}

TEST(FilesSafe, RefusesEveryWayOut) {
  // The list mixes plain, encoded and half-encoded spellings, since all must end in the same
  // refusal; "%ff" decodes to a byte that is not UTF-8.
  const std::string_view refused[] = {
      "..",       "%2e%2e",   "a/../b",     "%2E%2e/x", ".git",    "a/.git/config", "a:b",  "a\\b",   "a%5cb",
      "a%00b",    "%zz",      "%",          "a%4",      "%ff",     "a/%2e%2e%2fb",  "..%2f", ".%2e/x", "x/.hidden",
  };
  for (auto rest : refused) EXPECT_FALSE(safe(rest)) << rest;

  struct Case {
    std::string_view rest, path;
  };
  // A "+" outside an escape stays a plus sign and is not read as a space. An encoded slash
  // separates folders like a plain one.
  const Case served[] = {
      {"", ""}, {"a//b/./c.txt", "a/b/c.txt"}, {"%41+b.txt", "A+b.txt"}, {"a%2fb", "a/b"}, {"%+f", "\x0f"},
      {"caf%C3%A9", "caf\xC3\xA9"},
  };
  for (const auto& c : served) EXPECT_EQ(safe(c.rest), std::optional<std::string>(c.path)) << c.rest;
}

TEST(FilesKind, ByTheLastExtension) {
  EXPECT_EQ(kind("photo.JPG"), "image/jpeg");
  EXPECT_EQ(kind("a/b.tar.gz"), "application/octet-stream");
  EXPECT_EQ(kind("README"), "application/octet-stream");
  EXPECT_EQ(kind(".profile"), "application/octet-stream");
  EXPECT_EQ(kind("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(kind("x.webmanifest"), "application/manifest+json; charset=utf-8");
  EXPECT_EQ(kind("x."), "application/octet-stream");
}

TEST(FilesResolve, LinksMayMoveWithinTheCheckoutButNeverOut) {
  qiv_p2p_base::testing::TempHome outside;
  qiv_p2p_base::testing::TempHome temp;
  // resolve expects a canonical root; a temporary folder may itself be reached through a link, and
  // then no result would compare as inside.
  const auto root = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(root / "docs");
  std::filesystem::create_directories(root / "other");
  std::ofstream(root / "docs" / "a.txt") << "a";
  std::ofstream(root / "other" / "b.txt") << "b";
  std::ofstream(outside.path() / "secret.txt") << "s";
  // Two links leave their folder: this one stays within the checkout and is served under its real
  // path, the next leads out and is refused.
  std::filesystem::create_symlink(root / "other" / "b.txt", root / "docs" / "in.txt");
  std::filesystem::create_symlink(outside.path() / "secret.txt", root / "docs" / "out.txt");
  std::filesystem::create_symlink(outside.path(), root / "docs" / "away");

  EXPECT_EQ(resolve(root, "docs", "a.txt"), root / "docs" / "a.txt");
  EXPECT_EQ(resolve(root, "docs", "in.txt"), root / "other" / "b.txt");
  EXPECT_EQ(resolve(root, "docs", ""), root / "docs");
  EXPECT_FALSE(resolve(root, "docs", "out.txt"));
  // Here the link is a folder in the middle of the path, not its last part.
  EXPECT_FALSE(resolve(root, "docs", "away/secret.txt"));
  EXPECT_FALSE(resolve(root, "docs", "missing.txt"));

  EXPECT_TRUE(inside("/a/b", "/a/b"));
  EXPECT_TRUE(inside("/a/b", "/a/b/c"));
  // A shared text prefix is not enough.
  EXPECT_FALSE(inside("/a/b", "/a/bc"));
  EXPECT_FALSE(inside("/a/b", "/a"));
}

}  // namespace
}  // namespace qiv_home::files
