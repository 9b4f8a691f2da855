/*
 * Checks reading versions back against real repositories: most cases put files in a folder, save
 * versions and compare what the Folder methods return. Commits, trees and references that a save
 * would not make are written with git itself, and set_head() then makes such a commit the newest,
 * since oid() finds only versions on the head's first-parent line. The last two tests need no
 * folder and check diff_lines() on its own, first with fixed shapes, then with random texts
 * against a separately computed longest common subsequence.
 */
#include <algorithm>
#include <random>

#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::saved;
using ReadTest = Fixture;

// A bad id is reported as a failed expectation but doesn't stop the test; the zeroed id is there
// so that something defined is returned.
git_oid oid_of(const std::string& hex) {
  git_oid id{};
  EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0) << hex;
  return id;
}

// Drops the line feed that git prints after an id, as the ids are pasted into further commands.
std::string first40(const std::string& s) {
  return s.substr(0, 40);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST_F(ReadTest, VersionTexts) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "one");
  put("a", "2");
  auto v2 = saved(f, "two");

  EXPECT_EQ(hex_of(*f.oid(v1.id.substr(0, 7))), v1.id);
  EXPECT_EQ(hex_of(*f.oid(v2.id)), v2.id);
  struct Case {
    std::string text, error;
  };
  // Six digits are one too few. The id in capitals passes as hex but is compared with lower-case
  // ids, so it fails with the other message. The last case shows that a quote in the text is
  // escaped.
  for (const auto& c : std::vector<Case>{
           {v1.id.substr(0, 6), "not a version: \"" + v1.id.substr(0, 6) + "\""},
           {upper(v1.id), "no version " + upper(v1.id)},
           {"1234567g", "not a version: \"1234567g\""},
           {"tip\"x", "not a version: \"tip\\\"x\""},
       }) {
    auto r = f.oid(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(ReadTest, ListAndRecords) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "one");
  put("a", "2");
  // The description itself starts with the marker of a file left out, so it has to appear both as
  // `what` and in `not_kept`.
  auto v2 = saved(f, "Not kept: odd description");

  // A name set through the reference store, and a stray reference that is
  // no commit id.
  std::string blob = first40(git_with(f, "hash-object -w --stdin", "Release 1\n"));
  git(f, "update-ref refs/qiv/names/" + v1.id + " " + blob);
  git(f, "update-ref refs/qiv/names/not-hex " + blob);
  auto names = f.names();
  ASSERT_TRUE(names) << names.error().to_string();
  // The line feed at the end of the blob stays in the name, and the "not-hex" reference is absent
  // without an error.
  EXPECT_EQ(*names, (Names{{v1.id, "Release 1\n"}}));

  auto list = f.list();
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, v2.id);
  EXPECT_EQ((*list)[0].what, "Not kept: odd description");
  EXPECT_EQ((*list)[0].not_kept, (std::vector<std::string>{"odd description"}));
  EXPECT_EQ((*list)[0].name, std::nullopt);
  EXPECT_EQ((*list)[1].id, v1.id);
  EXPECT_EQ((*list)[1].who, "me");
  EXPECT_EQ((*list)[1].name, "Release 1\n");
  EXPECT_TRUE((*list)[1].not_kept.empty());
  EXPECT_EQ(*f.commits(), (std::vector<std::string>{v2.id, v1.id}));
}

TEST_F(ReadTest, CommitsOfAMergeAndForeignCommits) {
  put("a", "1");
  auto f = kept();
  auto base = saved(f, "base");
  put("a", "2");
  auto ours = saved(f, "ours");
  std::string tree = first40(git(f, "rev-parse " + base.id + "^{tree}"));
  // Another device's commit with a CRLF message, and a merge of both.
  std::string theirs =
      first40(git_with(f, "hash-object -t commit -w --stdin",
                       "tree " + tree + "\nparent " + base.id +
                           "\nauthor  Bo  <b@x> -12 +0200\ncommitter Bo <b@x> 1 +0000\n\n"
                           "line one\r\nNot kept: x (5 bytes)\r"));
  // The order of the -p options matters: `ours` is the first parent, so walk() goes through it and
  // passes `theirs` by.
  std::string merge =
      first40(git(f, "commit-tree " + tree + " -p " + ours.id + " -p " + theirs + " -m m"));
  ASSERT_TRUE(f.set_head(oid_of(merge), "test"));

  // The order is the one ancestry() gives, in which `base` stands before its own child `ours`.
  EXPECT_EQ(*f.commits(), (std::vector<std::string>{merge, theirs, base.id, ours.id}));
  std::vector<std::string> walked;
  auto history = f.walk();
  ASSERT_TRUE(history);
  for (const auto& id : *history) walked.push_back(hex_of(id));
  EXPECT_EQ(walked, (std::vector<std::string>{merge, ours.id, base.id}));
  // Ten digits are enough to pass the hex test, so the failure comes from the search along first
  // parents.
  auto missing = f.oid(theirs.substr(0, 10));
  ASSERT_FALSE(missing) << "a second parent is not named by its digits";

  auto v = f.version(oid_of(theirs));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->when, -12);
  EXPECT_EQ(v->who, "Bo");
  EXPECT_EQ(v->what, "line one");
  // The final CR stays because no line feed follows it, while "line one" above lost its own.
  EXPECT_EQ(v->not_kept, (std::vector<std::string>{"x (5 bytes)\r"}));

  // With --literally git stores the commit though its author line has the word "soon" where the
  // time belongs.
  std::string broken = first40(
      git_with(f, "hash-object -t commit -w --literally --stdin",
               "tree " + tree + "\nauthor Bo <b@x> soon +0000\ncommitter Bo <b@x> 1 +0000\n\nm"));
  EXPECT_FALSE(f.version(oid_of(broken)));
  EXPECT_FALSE(f.version(oid_of(tree))) << "a tree is no version";
}

TEST_F(ReadTest, FilesReadAndChanges) {
  put("a.txt", "one\n");
  put("d/e.txt", "e\n");
  auto f = kept();
  auto v1 = saved(f, "one");
  put("a.txt", "one\ntwo\n");
  ::chmod((dir / "d/e.txt").c_str(), 0755);
  put("new.txt", "new\n");
  // The link in the folder has to be missing from the saved version, just as the link entry added
  // by hand below has to be skipped on reading.
  fs::create_symlink("a.txt", dir / "link");
  auto v2 = saved(f, "two");
  // A tree entry that is a link is no file of the version.
  std::string tree = first40(git(f, "rev-parse " + v2.id + "^{tree}"));
  std::string link = first40(git_with(f, "hash-object -w --stdin", "x"));
  std::string listing = git(f, "ls-tree " + tree);
  // Feeds the listing of v2's tree back to mktree with one more entry of mode 120000, so v3
  // differs from v2 in that link alone.
  std::string with_link =
      first40(git_with(f, "mktree", listing + "120000 blob " + link + "\tzz\n"));
  std::string v3 = first40(git(f, "commit-tree " + with_link + " -p " + v2.id + " -m link"));
  ASSERT_TRUE(f.set_head(oid_of(v3), "test"));

  auto files = f.files_of(oid_of(v3));
  ASSERT_TRUE(files);
  std::vector<std::string> paths;
  for (const auto& [p, item] : *files) paths.push_back(p + (item.exec ? "*" : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "d/e.txt*", "new.txt"}));

  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**f.read(v1.id, "a.txt"), "one\n");
  EXPECT_EQ(**f.read(v2.id, "d/e.txt"), "e\n");
  EXPECT_EQ(*f.read(v1.id, "new.txt"), std::nullopt);
  // "d" exists as a folder in the version, but only files have entries.
  EXPECT_EQ(*f.read(v1.id, "d"), std::nullopt);

  EXPECT_EQ(*f.changes(std::nullopt, v1.id),
            (std::vector<Change>{{"a.txt", "added"}, {"d/e.txt", "added"}}));
  // The bytes of d/e.txt are the same in both versions; its execute bit alone makes it "changed".
  EXPECT_EQ(
      *f.changes(std::nullopt, v2.id),
      (std::vector<Change>{{"a.txt", "changed"}, {"d/e.txt", "changed"}, {"new.txt", "added"}}));
  // With the versions given the other way round, new.txt is "removed": the comparison follows the
  // arguments, not the history.
  EXPECT_EQ(
      *f.changes(v2.id, v1.id),
      (std::vector<Change>{{"a.txt", "changed"}, {"d/e.txt", "changed"}, {"new.txt", "removed"}}));
  // v3 adds only a link to its parent v2, and a link is no file, so nothing differs.
  EXPECT_TRUE(f.changes(std::nullopt, v3.substr(0, 8))->empty());
  EXPECT_FALSE(f.changes("zzzzzzz", v2.id));
}

TEST_F(ReadTest, LinesOfAFile) {
  put("a.txt", "one\n");
  // The length is given because a plain literal would end at the zero byte.
  put("bin", std::string("x\0y", 3));
  auto f = kept();
  auto v1 = saved(f, "one");
  put("a.txt", "one\ntwo\n");
  put("new.txt", "n1\nn2");
  put("bin", "now text\n");
  auto v2 = saved(f, "two");

  EXPECT_EQ(*f.lines(std::nullopt, v2.id, "a.txt"),
            (std::vector<Line>{{"same", "one"}, {"added", "two"}}));
  // The first version has no new.txt, so its side is an empty text. The missing line feed after
  // "n2" doesn't cost that line.
  EXPECT_EQ(*f.lines(std::nullopt, v2.id, "new.txt"),
            (std::vector<Line>{{"added", "n1"}, {"added", "n2"}}));
  EXPECT_TRUE(f.lines(v1.id, v2.id, "nowhere")->empty());
  EXPECT_EQ(*f.lines(std::nullopt, v1.id, "a.txt"), (std::vector<Line>{{"added", "one"}}));
  // The newer side is text by now; the zero byte on the older side is enough to refuse the
  // comparison.
  auto bin = f.lines(v1.id, v2.id, "bin");
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().to_string(), "bin isn't text");
}

TEST(DiffLines, Shapes) {
  struct Case {
    std::string older, newer;
    std::vector<Line> want;
  };
  // In the first case the last lines differ only in their line feed, yet count as different.
  // "r\r\n" keeps its CR in the line's text, and "\n\n" is two empty lines, of which one stays.
  for (const auto& c : std::vector<Case>{
           {"a\nb\n", "a\nb", {{"same", "a"}, {"removed", "b"}, {"added", "b"}}},
           {"", "", {}},
           {"a\nx\nc\n",
            "a\ny\nz\nc\n",
            {{"same", "a"}, {"removed", "x"}, {"added", "y"}, {"added", "z"}, {"same", "c"}}},
           {"r\r\n", "", {{"removed", "r\r"}}},
           {"\n\n", "\n", {{"same", ""}, {"removed", ""}}},
       }) {
    EXPECT_EQ(diff_lines(c.older, c.newer), c.want) << c.older << "|" << c.newer;
  }
}

// Random texts over a small alphabet: the comparison rebuilds both texts and
// is as short as the longest common subsequence allows.
TEST(DiffLines, ShortestAndFaithful) {
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Up to eleven lines, each "a", "b" or "c": with so few letters lines repeat a lot and there
    // are many ways to match them.
    auto text = [&] {
      std::vector<std::string> lines(rng() % 12);
      for (auto& l : lines) l = std::string(1, static_cast<char>('a' + rng() % 3));
      return lines;
    };
    auto a = text(), b = text();
    std::string sa, sb;
    for (auto& l : a) sa += l + "\n";
    for (auto& l : b) sb += l + "\n";
    // lcs[i][j] is the longest common subsequence of a from i on and b from j on. The extra row
    // and column stand for an empty rest and stay 0.
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    // Filled from the ends, as each cell needs those at i + 1 and j + 1. For a = {a, b} and b =
    // {b}, lcs[1][0] is 1 and lcs[0][0] takes it over as the larger neighbour.
    for (std::size_t i = a.size(); i-- > 0;)
      for (std::size_t j = b.size(); j-- > 0;)
        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    auto got = diff_lines(sa, sb);
    std::vector<std::string> ra, rb;
    int same = 0;
    for (const auto& l : got) {
      if (l.how != "added") ra.push_back(l.text);
      if (l.how != "removed") rb.push_back(l.text);
      same += l.how == "same";
    }
    ASSERT_EQ(ra, a) << sa << "|" << sb;
    ASSERT_EQ(rb, b) << sa << "|" << sb;
    // Added and removed lines number a.size() + b.size() - 2 * same, so the largest possible
    // `same` means the shortest comparison.
    ASSERT_EQ(same, lcs[0][0]) << sa << "|" << sb;
    for (std::size_t i = 1; i < got.size(); ++i) {
      ASSERT_FALSE(got[i - 1].how == "added" && got[i].how == "removed")
          << "removed lines come first";
    }
  }
}

}  // namespace
}  // namespace qiv_versions
