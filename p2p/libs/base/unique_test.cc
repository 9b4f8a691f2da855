/*
 * Checks the free-name functions against a real temporary folder, since their promises rest on
 * what the file system does in one step. Some tests fill a folder with taken names and compare the
 * path that comes back; others let threads compete for one name and count the distinct results.
 * The length rules are tested on strings alone. Each test that touches the disk makes its own
 * folder and removes it as its last step.
 */
#include "base/unique.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "support/utf8.h"

namespace qiv_p2p_base::unique {
namespace {

namespace fs = std::filesystem;

// `mkdtemp` overwrites the X's in place, so it needs a writable string rather than a literal. The
// caller removes the folder.
fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qiv-unique-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

TEST(Unique, ClaimsTheFirstFreeName) {
  fs::path dir = fresh_dir();
  for (const char* taken :
       {"report.pdf", "report (1).pdf", "archive.tar.gz", ".profile", "notes"}) {
    std::ofstream(dir / taken) << "x";
  }
  // A link to nothing is taken: claiming it would create its target.
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  struct Case {
    const char* name;
    const char* expect;
  };
  // The number goes before the last dot only, hence "archive.tar (1).gz", while the dot that
  // starts ".profile" is no extension. All cases share the folder, so no expected name may be one
  // that another case claims.
  const Case cases[] = {
      {"report.pdf", "report (2).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {".profile", ".profile (1)"},     {"notes", "notes (1)"},
      {"free.txt", "free.txt"},         {"dangling.txt", "dangling (1).txt"},
  };
  for (const auto& c : cases) {
    auto got = unique(dir, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, dir / c.expect) << c.name;
    // `symlink_status` doesn't follow links, so a link in place of a new file would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*got))) << c.name;
    EXPECT_EQ(fs::file_size(*got), 0u) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // The claimed name is taken now: the next call moves on.
  EXPECT_EQ(unique(dir, "free.txt").value(), dir / "free (1).txt");
  std::ofstream(dir / "bad\xFF.txt") << "x";
  // Candidate 0 is the raw name and is taken. Candidate 1 is built from repaired text, so the byte
  // FF comes out as U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(unique(dir, "bad\xFF.txt").value(), dir / "bad\xEF\xBF\xBD (1).txt");
  EXPECT_EQ(numbered("notes", 0), "notes");
  EXPECT_EQ(numbered("photo.jpg", 3), "photo (3).jpg");
  fs::remove_all(dir);
}

TEST(Unique, WritersAtOnceEachGetTheirOwnName) {
  fs::path dir = fresh_dir();
  constexpr int kWriters = 8, kEach = 25;
  // Sized before the threads start: each writer appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<fs::path>> got(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) got[w].push_back(unique(dir, "same.txt").value());
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> all;
  for (const auto& list : got) all.insert(list.begin(), list.end());
  // 8 writers with 25 claims each must give 200 different paths; a name handed out twice would
  // make the set smaller.
  EXPECT_EQ(all.size(), std::size_t{kWriters * kEach});
  fs::remove_all(dir);
}

// A link at the free name is taken like a file: the move never writes
// through it or over it. Folders move the same way.
TEST(Unique, MovesAtOnceNeverReplaceEachOther) {
  fs::path dir = fresh_dir();
  // The link takes candidate 0, so the eight movers have to share out the numbered names.
  fs::create_symlink(dir / "elsewhere", dir / "same.txt");
  constexpr int kMovers = 8;
  std::vector<fs::path> sources;
  for (int i = 0; i < kMovers; ++i) {
    sources.push_back(dir / ("source-" + std::to_string(i)));
    std::ofstream(sources.back()) << i;
  }
  std::vector<fs::path> moved(kMovers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMovers; ++i)
    threads.emplace_back([&, i] { moved[i] = move_to_free_name(sources[i], dir, "same.txt").value(); });
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(moved.begin(), moved.end());
  EXPECT_EQ(distinct.size(), std::size_t{kMovers});
  for (int i = 0; i < kMovers; ++i) {
    std::ifstream in(moved[i]);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each source holds its own number, so a move that replaced another's file would show as wrong
    // content.
    EXPECT_EQ(got, std::to_string(i));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "same.txt"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // An empty folder is the telling case: a plain rename may replace an empty directory, so only a
  // move that refuses to replace ends at "album (1)".
  fs::create_directories(dir / "album");
  fs::create_directories(dir / "part" / "inner");
  auto folder = move_to_free_name(dir / "part", dir, "album");
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(*folder, dir / "album (1)");
  EXPECT_TRUE(fs::is_directory(dir / "album (1)" / "inner"));
  fs::remove_all(dir);
}

// Part names and numbered names of the longest names still fit one folder
// entry, cut between characters, and long names that share their
// beginning keep names of their own; every part name is known as one.
TEST(Unique, LongNamesGetPartAndNumberedNamesThatFit) {
  EXPECT_EQ(part_name("report.pdf"), ".report.pdf.qiv-part");
  std::string accents;
  while (accents.size() < 250) accents += "\xc3\xa9";
  // 250 bytes of two-byte characters and 5 more make 255. The names differ only after the point
  // where `part_name` cuts, so the hash alone keeps their part names apart.
  const std::string a = accents + "a.txt", b = accents + "b.txt";
  ASSERT_GE(a.size(), 255u);
  for (const std::string& name : {a, b, std::string(255, 'x')}) {
    const std::string part = part_name(name);
    // Nine digits fill the 12 bytes kept for " (n)". A cut part name has 1 + 216 + 17 + 9 = 243
    // bytes, and the number brings it to exactly 255.
    EXPECT_LE(numbered(part, 999999999).size(), kNameMax) << part;
    EXPECT_TRUE(part.ends_with(".qiv-part")) << part;
    EXPECT_TRUE(is_part_name(part)) << part;
    EXPECT_TRUE(support::is_utf8(part)) << part;
    EXPECT_EQ(part_name(name), part) << "the same name, the same part name";
  }
  EXPECT_NE(part_name(a), part_name(b));
  const std::string second = numbered(std::string(251, 'f') + ".bin", 1);
  // The tail " (1).bin" takes 8 bytes, which leaves 247 of the 251 for the stem.
  EXPECT_EQ(second, std::string(247, 'f') + " (1).bin");
  const std::string cut = numbered(accents + ".txt", 12);
  EXPECT_LE(cut.size(), kNameMax);
  EXPECT_TRUE(support::is_utf8(cut)) << cut;
  EXPECT_TRUE(cut.ends_with(" (12).txt")) << cut;
  // An extension that leaves no room for a stem: the whole name numbered.
  const std::string long_ext = numbered("a." + std::string(250, 'e'), 3);
  EXPECT_LE(long_ext.size(), kNameMax);
  EXPECT_TRUE(long_ext.ends_with(" (3)")) << long_ext;
  // A part name needs the leading dot, the ending, and at least one character between them, which
  // ".qiv-part" lacks.
  for (const char* not_part : {"report.qiv-part", ".qiv-part", ".report", ".a.qiv-part.bak"})
    EXPECT_FALSE(is_part_name(not_part)) << not_part;
  EXPECT_TRUE(is_part_name(".a (2).qiv-part"));
}

TEST(Unique, FailsWhereNoFileCanBeMade) {
  fs::path dir = fresh_dir();
  auto missing = unique(dir / "no such folder", "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos)
      << missing.error().to_string();
  // Candidate 0 is used uncut, so the system refuses the 300 bytes instead of a shorter name being
  // claimed.
  auto too_long = unique(dir, std::string(300, 'x'));
  EXPECT_FALSE(too_long);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qiv_p2p_base::unique
