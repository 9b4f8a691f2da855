/*
 * Tests scanning a real folder into a real git store, and on their own the text form of the seen
 * cache and the cleaning of path names. The folder tests write files, scan, and compare the
 * snapshot with ids from git's command line and with the bytes of seen.json. Scans within one test
 * share that cache file, so a later scan depends on what the earlier one left there. File times
 * are set by hand wherever a cache hit or miss has to be certain.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/records_io.h"
#include "base/testing/mutate.h"
#include "versions/seen.h"
#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using ScanTest = Fixture;
using json = nlohmann::json;

// git's blob id of `bytes`, from the command line.
std::string blob_id(const std::string& bytes) {
  // The bytes stand inside single quotes in a shell command, so they must hold no single quote.
  // printf '%s' adds no newline, which would give another id.
  std::string cmd =
      "printf '%s' '" + bytes + "' | " + Fixture::git_program() + " hash-object --stdin";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  // Takes the 40 hex digits and leaves out the newline that follows them.
  std::size_t n = std::fread(buf, 1, 40, p);
  ::pclose(p);
  return std::string(buf, n);
}

// A failed ASSERT here returns from this helper only; the calling test is marked failed but runs
// on.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  // The first entry is the access time and the second the modification time; the scan compares
  // only the second.
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Hidden names, links and pipes are passed over silently; not_kept is for files that are too large
// or whose names can't be kept.
TEST_F(ScanTest, KeepsVisibleRegularFilesOnly) {
  put("a.txt", "hello");
  put("sub/deep/b.sh", "run", 0744);
  put(".env", "secret");
  put("sub/.hidden", "x");
  // A hidden folder is dropped by its own name before it is queued, so nothing below it is ever
  // looked at.
  put(".git/config", "x");
  put("sub/.cache/c", "x");
  // A snapshot has entries for files only, so empty folders leave no trace in it.
  fs::create_directories(dir / "empty" / "inner");
  fs::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside" / "o.txt") << "o";
  // The walk stats without following links, so a link is neither a folder nor a regular file to
  // it, whatever it points to.
  fs::create_symlink(dir / "a.txt", dir / "link-file");
  fs::create_symlink(tmp / "outside", dir / "link-dir");
  // The pipe has to be skipped by its type: opening one for reading with no writer would block the
  // scan.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  auto f = kept();
  auto s = f.scan();
  ASSERT_TRUE(s) << s.error().to_string();
  std::vector<std::string> paths;
  for (const auto& [p, _] : s->snapshot) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub/deep/b.sh"}));
  EXPECT_EQ(hex_of(s->snapshot["a.txt"].oid), blob_id("hello"));
  EXPECT_FALSE(s->snapshot["a.txt"].exec);
  // Mode 0744 has an execute bit, and one such bit for owner, group or others is enough.
  EXPECT_TRUE(s->snapshot["sub/deep/b.sh"].exec);
  EXPECT_TRUE(s->not_kept.empty());
  // The blobs are in the store.
  EXPECT_EQ(git(f, "cat-file -p " + blob_id("hello")), "hello");
}

TEST_F(ScanTest, SizeLimitIsInclusive) {
  auto f = kept();
  // The limit is 104857600 bytes, and only a size above it is refused: 104857600 is kept,
  // 104857601 is not.
  for (auto [name, size] : {std::pair{"exact.bin", Folder::kLargestKept},
                            {"big.bin", Folder::kLargestKept + 1},
                            {"d/huge.bin", Folder::kLargestKept + 7}}) {
    fs::create_directories((dir / name).parent_path());
    int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Gives the file its length without writing its bytes; the one at the limit is still read
    // whole by the scan.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  auto s = f.scan();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->snapshot.size(), 1u);
  EXPECT_TRUE(s->snapshot.contains("exact.bin"));
  // The list is sorted by text, whichever thread found a file first.
  EXPECT_EQ(s->not_kept, (std::vector<std::string>{"big.bin (104857601 bytes)",
                                                   "d/huge.bin (104857607 bytes)"}));
  // A file that is not kept gets no cache row either, so its size is checked anew at each scan.
  auto cache = json::parse(slurp(f.sub_folder() / "seen.json"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("exact.bin"));
}

TEST_F(ScanTest, SeenCacheFileFormat) {
  put("a.txt", "hello", 0700);
  // The row holds seconds times 1,000,000,000 plus nanoseconds: 1700000000 s and 123456789 ns give
  // 1700000000123456789.
  set_mtime(dir / "a.txt", 1'700'000'000, 123'456'789);
  auto f = kept();
  ASSERT_TRUE(f.scan());
  EXPECT_EQ(slurp(f.sub_folder() / "seen.json"),
            R"({"a.txt":{"size":5,"mtime":1700000000123456789,"exec":true,"oid":")" +
                blob_id("hello") + "\"}}");
  // The cache is written under the .part name and then renamed over seen.json, so a finished scan
  // leaves no part file.
  EXPECT_FALSE(fs::exists(f.sub_folder() / "seen.json.part"));

  // Before 1970 the time is written as 0.
  set_mtime(dir / "a.txt", -5, 0);
  ASSERT_TRUE(f.scan());
  EXPECT_EQ(json::parse(slurp(f.sub_folder() / "seen.json"))["a.txt"]["mtime"], 0);
}

TEST_F(ScanTest, CacheServesUnchangedFilesAndDropsGoneOnes) {
  put("a.txt", "hello");
  put("b.txt", "bbb");
  set_mtime(dir / "a.txt", 1'700'000'000, 0);
  auto f = kept();
  ASSERT_TRUE(f.scan());

  // Same size and time, other bytes: the cache answers, the file is not read.
  put("a.txt", "HELLO");
  // Writing the file moved its time, so it is set back; otherwise the row would not match and the
  // new bytes would be read.
  set_mtime(dir / "a.txt", 1'700'000'000, 0);
  fs::remove(dir / "b.txt");
  auto s = f.scan();
  ASSERT_TRUE(s);
  EXPECT_EQ(hex_of(s->snapshot["a.txt"].oid), blob_id("hello"));
  EXPECT_FALSE(s->snapshot.contains("b.txt"));
  // The new cache is built from the files the walk found, not by editing the old one, so rows of
  // removed files vanish.
  EXPECT_FALSE(json::parse(slurp(f.sub_folder() / "seen.json")).contains("b.txt"));

  // Only the time changes: read again.
  set_mtime(dir / "a.txt", 1'700'000'001, 0);
  s = f.scan();
  ASSERT_TRUE(s);
  EXPECT_EQ(hex_of(s->snapshot["a.txt"].oid), blob_id("HELLO"));

  // Only an execute bit changes: read again, flag set.
  ::chmod((dir / "a.txt").c_str(), 0654);
  s = f.scan();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->snapshot["a.txt"].exec);
  EXPECT_EQ(hex_of(s->snapshot["a.txt"].oid), blob_id("HELLO"));
}

TEST_F(ScanTest, CacheReadingIsForgiving) {
  put("a.txt", "hello");
  set_mtime(dir / "a.txt", 1'700'000'000, 0);
  auto f = kept();
  // A cached id is taken as it is, as long as the store holds its object.
  auto other = f.write_object(3, "other");
  ASSERT_TRUE(other);
  std::string fake = hex_of(*other);
  // The array form and unknown members are accepted.
  for (const std::string& cache :
       {R"({"a.txt":[5,1700000000000000000,false,")" + fake + "\"]}",
        R"({"a.txt":{"oid":")" + fake +
            R"(","extra":[1],"exec":false,"mtime":1700000000000000000,"size":5}})"}) {
    // Each round replaces the cache the last scan wrote. The rows match a.txt in size (5), time
    // and exec flag, so its bytes are not read.
    ASSERT_TRUE(qiv_p2p_base::records::write_file(f.sub_folder() / "seen.json", cache));
    auto s = f.scan();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(hex_of(s->snapshot["a.txt"].oid), fake) << cache;
  }
  // Broken caches are ignored and replaced by a valid one.
  for (const std::string& cache :
       {std::string("{not json"), std::string(R"({"a.txt":{"size":-1}})"), std::string("[]"),
        std::string("{\"a.txt\":[5,1,false]}")}) {
    // In turn: not JSON, a row lacking members, a document that is no object, and an array row of
    // three items instead of four. Each makes parse_seen return an empty cache, so the file is
    // hashed.
    ASSERT_TRUE(qiv_p2p_base::records::write_file(f.sub_folder() / "seen.json", cache));
    auto s = f.scan();
    ASSERT_TRUE(s) << cache;
    EXPECT_EQ(hex_of(s->snapshot["a.txt"].oid), blob_id("hello")) << cache;
    EXPECT_TRUE(json::parse(slurp(f.sub_folder() / "seen.json")).contains("a.txt"));
  }
  // A matching entry whose oid is no object id ends the scan.
  ASSERT_TRUE(qiv_p2p_base::records::write_file(f.sub_folder() / "seen.json",
                                                R"({"a.txt":[5,1700000000000000000,false,"zz"]})"));
  // The row parses, since parse_seen takes any string as an id. The scan checks the id's length
  // only once size, time and flag match, and then fails instead of hashing the file.
  EXPECT_FALSE(f.scan());
}

TEST_F(ScanTest, MissingFolderFailsAndKeepsTheCache) {
  put("a.txt", "x");
  auto f = kept();
  ASSERT_TRUE(f.scan());
  std::string before = slurp(f.sub_folder() / "seen.json");
  fs::remove_all(dir);
  // Listing the folder fails before the new cache is written, so the old seen.json stays byte for
  // byte.
  auto s = f.scan();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "reading " + dir.string());
  EXPECT_EQ(slurp(f.sub_folder() / "seen.json"), before);
}

TEST(SeenFile, RoundTripAndMangledInput) {
  // The quotes in the first path and the 0xff byte in the second can't be written as they are, so
  // this text goes through the JSON writer and the general parser.
  SeenCache cache{.files = {{"a \"q\"", {5, static_cast<__int128>(1) << 80, true, std::string(40, 'a')}},
                            {"b/\xff", {0, 0, false, "x"}}}};
  std::string text = write_seen(cache);
  auto back = parse_seen(text);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files["a \"q\""].oid, std::string(40, 'a'));
  EXPECT_LT(back.files["a \"q\""].mtime, 0) << "a time beyond 64 bits reads as unknown, never as a match";
  // A byte that is not valid UTF-8 is written as U+FFFD, so this path does not come back as it
  // went in.
  EXPECT_TRUE(back.files.contains("b/\xef\xbf\xbd"));

  // Deep nesting that never closes must end as an empty cache, not as an exception or an exhausted
  // stack.
  EXPECT_TRUE(parse_seen(std::string(100000, '[')).files.empty());
  qiv_p2p_base::testing::Mutator mutate(11);
  for (int i = 0; i < 2000; ++i) (void)parse_seen(mutate(text));  // refused or read, never a crash
}

// The plain rows a save reads and writes, and the texts at the edges of
// that form, read as a JSON reader reads them.
TEST(SeenFile, PlainRowsReadAsJson) {
  SeenCache cache{.files = {{"d0/f0.txt", {10000, 1798000000123456789, false, std::string(40, 'b')}},
                            {"x", {0, 0, true, "c"}}}};
  std::string text = write_seen(cache);
  EXPECT_EQ(text,
            "{\"d0/f0.txt\":{\"size\":10000,\"mtime\":1798000000123456789,\"exec\":false,\"oid\":\"" +
                std::string(40, 'b') + "\"},\"x\":{\"size\":0,\"mtime\":0,\"exec\":true,\"oid\":\"c\"}}");
  auto back = parse_seen(text);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files["d0/f0.txt"].size, 10000u);
  EXPECT_TRUE(back.files["d0/f0.txt"].mtime == 1798000000123456789);
  EXPECT_TRUE(back.files["x"].exec);
  EXPECT_EQ(back.files["x"].oid, "c");
  EXPECT_TRUE(parse_seen("{}").files.empty());

  struct Case {
    std::string text;
    // One bad row empties the whole cache, so 0 means the text was refused.
    std::size_t rows;
  };
  const std::string row = R"("a":{"size":1,"mtime":2,"exec":false,"oid":"x"})";
  for (const auto& c : std::vector<Case>{
           {"{" + row + "} ", 1},                                                // blank after
           {"{" + row + "}x", 0},                                                // not JSON
           {"{" + row + ",}", 0},                                                // not JSON
           {R"({"a":{"size":01,"mtime":2,"exec":false,"oid":"x"}})", 0},         // leading zero
           {R"({"a":{"size":1,"mtime":2,"exec":1,"oid":"x"}})", 0},              // not a truth value
           {R"({"a":[1,2,false,"x"]})", 1},                                      // the array row
           {R"({"aA":{"size":1,"mtime":2,"exec":false,"oid":"x"}})", 1},    // an escape
       }) {
    EXPECT_EQ(parse_seen(c.text).files.size(), c.rows) << c.text;
  }
  // The largest 64-bit time has twenty digits.
  auto wide = parse_seen(R"({"a":{"size":1,"mtime":18446744073709551615,"exec":false,"oid":"x"}})");
  ASSERT_EQ(wide.files.size(), 1u);
  EXPECT_TRUE(wide.files["a"].mtime == static_cast<__int128>(UINT64_MAX));
  EXPECT_TRUE(parse_seen(R"({"aA":{"size":1,"mtime":2,"exec":false,"oid":"x"}})").files.contains("aA"));
  EXPECT_TRUE(parse_seen(R"({"a\u0041":{"size":1,"mtime":2,"exec":false,"oid":"x"}})").files.contains("aA"));
}

// A save's rows for its folders follow the file rows, each named by its
// folder and "/", and both readers read them.
TEST(SeenFile, FolderRows) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // The empty name is the top folder, and its row is written as "/".
  SeenCache cache{.files = {{"d/f", {1, 2, false, a}}}, .trees = {{"", b}, {"d", c}}};
  const std::string text = write_seen(cache);
  EXPECT_EQ(text, R"({"d/f":{"size":1,"mtime":2,"exec":false,"oid":")" + a + R"("},"/":{"tree":")" +
                      b + R"("},"d/":{"tree":")" + c + "\"}}");
  for (const std::string& form : {text, text + " "}) {  // the second by the JSON reader
    SCOPED_TRACE(form);
    auto back = parse_seen(form);
    EXPECT_EQ(back.files.size(), 1u);
    EXPECT_EQ(back.trees, cache.trees);
  }
  // A folder row of any other shape spoils the whole cache.
  for (const std::string bad : {R"({"d/f":{"size":1,"mtime":2,"exec":false,"oid":"x"},"d/":{"size":1}})",
                                R"({"d/":{"tree":1}})", R"({"d/":["x"]})"}) {
    // The first text has a good file row ahead of the bad folder row; that row must not survive
    // either.
    auto back = parse_seen(bad);
    EXPECT_TRUE(back.files.empty() && back.trees.empty()) << bad;
  }
}

TEST(Safe, CleansOrRefuses) {
  struct Case {
    std::string in, out;
  };
  // Empty parts and a "." after the first name are dropped, so "a//b/" becomes "a/b".
  for (const auto& c :
       std::vector<Case>{{"a//b/", "a/b"}, {"a/./b", "a/b"}, {"a", "a"}, {"a/b/.", "a/b"}}) {
    auto r = safe(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  // A "." is refused only while no name has come before it: "./a" fails, though "a/./b" passes
  // above.
  for (const std::string bad : {"./a", "/a", "a/../b", ".x", "a/.x/b", "..", "."}) {
    auto r = safe(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "not a name inside the folder: \"" + bad + "\"");
  }
  auto odd = safe("../a\"b\\c\nd");
  ASSERT_FALSE(odd);
  // The refused name is quoted with its quote, backslash and newline escaped, so the message stays
  // on one line.
  EXPECT_EQ(odd.error().to_string(), R"(not a name inside the folder: "../a\"b\\c\nd")");
  EXPECT_EQ(safe("").error().to_string(), "an empty name");
  // The leading slash is checked before the parts are counted, so "//" is refused as a path and
  // not as an empty name.
  EXPECT_EQ(safe("//").error().to_string(), "not a name inside the folder: \"//\"");
}

}  // namespace
}  // namespace qiv_versions
