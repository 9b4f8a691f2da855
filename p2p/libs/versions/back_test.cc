#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::saved;
using BackTest = Fixture;

std::string tree_of(const Folder& f, const std::string& commit) {
  return Fixture::git(f, "rev-parse " + commit + "^{tree}").substr(0, 40);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

TEST_F(BackTest, WentBackTexts) {
  struct Case {
    std::optional<std::string_view> name, moment;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"  Release 1 ", "Tuesday", "Went back to \"Release 1\""},
           {" \t", " Tuesday 3pm ", "Went back to the version of Tuesday 3pm"},
           {std::nullopt, " ", "Went back to an earlier version"},
           {std::nullopt, std::nullopt, "Went back to an earlier version"},
       }) {
    EXPECT_EQ(went_back(c.name, c.moment), c.want);
  }
}

TEST_F(BackTest, GoingBackRestoresExactlyAndTakingBackUndoesIt) {
  put("keep.txt", "same\n");
  put("a.txt", "one\n");
  put("sub/deep/gone.txt", "old\n");
  put("run.sh", "#!/bin/sh\n", 0744);
  auto f = kept();
  auto v1 = saved(f, "first");
  ASSERT_OK(f.name(v1.id, "Release 1"));

  put("a.txt", "two\n");
  fs::remove_all(dir / "sub");
  put("new/added.txt", "new\n");
  put("new/.hidden", "stays\n");
  put("run.sh", "changed\n", 0644);
  auto before_keep = mtime_of(dir / "keep.txt");
  ::usleep(20'000);

  auto back = f.go_back(v1.id.substr(0, 7), "Ann", "yesterday");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->what, "Went back to \"Release 1\"");
  EXPECT_EQ(back->who, "Ann");
  // The unsaved state was saved first, and the new version sits on it.
  auto list = *f.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].what, "Before going back");
  EXPECT_EQ(git(f, "rev-parse " + back->id + "^").substr(0, 40), list[1].id);
  EXPECT_EQ(tree_of(f, back->id), tree_of(f, v1.id));
  EXPECT_EQ(git(f, "log --format=%s main"),
            "Went back to \"Release 1\"\nBefore going back\nfirst\n");

  EXPECT_EQ(slurp(dir / "a.txt"), "one\n");
  EXPECT_EQ(slurp(dir / "sub/deep/gone.txt"), "old\n");
  EXPECT_EQ(slurp(dir / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dir / "run.sh"), 0755u);  // one execute bit when saved
  EXPECT_FALSE(fs::exists(dir / "new/added.txt"));
  EXPECT_EQ(slurp(dir / "new/.hidden"), "stays\n");  // so its folder stays too
  auto after_keep = mtime_of(dir / "keep.txt");
  EXPECT_EQ(before_keep.tv_sec, after_keep.tv_sec);
  EXPECT_EQ(before_keep.tv_nsec, after_keep.tv_nsec);  // not rewritten
  EXPECT_FALSE(fs::exists(dir / ".a.txt.qiv-part"));

  // Taking a.txt back from the version before going back undoes that file.
  auto took = f.take_back(list[1].id, "a.txt", "Ann");
  ASSERT_TRUE(took) << took.error().to_string();
  EXPECT_EQ(took->what, "Took back a.txt");
  EXPECT_EQ(slurp(dir / "a.txt"), "two\n");
  EXPECT_EQ(mode_of(dir / "a.txt"), 0644u);
  EXPECT_EQ(git(f, "log -1 --format=%s main"), "Took back a.txt\n");

  int status = -1;
  git(f, "fsck --strict", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(BackTest, GoingBackToTheHeadStillMakesAVersion) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "first");
  auto back = f.go_back(v1.id, "me", std::nullopt);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->what, "Went back to an earlier version");
  EXPECT_NE(back->id, v1.id);
  EXPECT_EQ(tree_of(f, back->id), tree_of(f, v1.id));
  EXPECT_EQ(f.list()->size(), 2u);
}

TEST_F(BackTest, GoingBackRemovesFoldersThatBecomeEmpty) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "first");
  put("x/y/z.txt", "z");
  saved(f, "second");
  ASSERT_TRUE(f.go_back(v1.id, "me", std::nullopt));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_TRUE(fs::exists(dir / "a"));
}

TEST_F(BackTest, TakingBackAFileTheVersionLackedDeletesIt) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "first");
  put("b", "2");
  auto took = f.take_back(v1.id, "b", "me");
  ASSERT_TRUE(took) << took.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(took->what, "Took back b");
  // "b" was saved before it went, so it can be taken back again.
  auto list = *f.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].what, "Before taking a file back");
  ASSERT_TRUE(f.take_back(list[1].id, "b", "me"));
  EXPECT_EQ(slurp(dir / "b"), "2");
}

TEST_F(BackTest, TakingBackAnEqualFileGivesTheHead) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "first");
  auto took = f.take_back(v1.id, "a", "me");
  ASSERT_TRUE(took) << took.error().to_string();
  EXPECT_EQ(took->id, v1.id);
  EXPECT_EQ(f.list()->size(), 1u);
}

TEST_F(BackTest, TakingBackRefusesNamesOutsideTheFolder) {
  put("a", "1");
  auto f = kept();
  auto v1 = saved(f, "first");
  std::ofstream(tmp / "outside") << "mine";
  put("b", "unsaved");
  for (std::string path : {"../outside", "/etc/passwd", "a/../../outside", ".hidden"}) {
    auto took = f.take_back(v1.id, path, "me");
    ASSERT_FALSE(took) << path;
    EXPECT_EQ(took.error().to_string(),
              "not a name inside the folder: " + qiv_versions::quoted(path));
  }
  EXPECT_EQ(slurp(tmp / "outside"), "mine");
  // The save before the refusal was made.
  EXPECT_EQ(f.list()->front().what, "Before taking a file back");
}

TEST_F(BackTest, PutNeverWritesOrDeletesThroughALink) {
  put("a/f.txt", "1");
  put("g.txt", "2");
  auto f = kept();
  auto v1 = saved(f, "first");
  auto files = *f.files_of(**f.head());
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere/f.txt") << "not yours";
  std::ofstream(tmp / "elsewhere/g.txt") << "not yours either";
  fs::remove_all(dir / "a");
  fs::create_directory_symlink(tmp / "elsewhere", dir / "a");
  // A link planted at the temporary name is not written through.
  fs::create_symlink(tmp / "elsewhere/g.txt", dir / ".g.txt.qiv-part");
  put("g.txt", "changed");

  ASSERT_OK(f.put("a/f.txt", files.at("a/f.txt")));
  ASSERT_OK(f.put("g.txt", files.at("g.txt")));
  EXPECT_EQ(slurp(tmp / "elsewhere/f.txt"), "not yours");
  EXPECT_EQ(slurp(tmp / "elsewhere/g.txt"), "not yours either");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "a")));
  EXPECT_EQ(slurp(dir / "a/f.txt"), "1");
  EXPECT_EQ(slurp(dir / "g.txt"), "2");

  // Removing a file through a link on the way deletes nothing behind it.
  fs::remove_all(dir / "a");
  fs::create_directory_symlink(tmp / "elsewhere", dir / "a");
  ASSERT_OK(f.become_files(files, {}, "Laptop"));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere/f.txt"));
  EXPECT_FALSE(fs::exists(dir / "g.txt"));
  (void)v1;
}

TEST_F(BackTest, PutErrorsAndPlaces) {
  put("a/b", "1");
  auto f = kept();
  saved(f, "first");
  auto files = *f.files_of(**f.head());
  // A file standing where a folder must go gives way; a folder standing
  // where the file goes is an error.
  fs::remove_all(dir / "a");
  put("a", "in the way");
  ASSERT_OK(f.put("a/b", files.at("a/b")));
  EXPECT_EQ(slurp(dir / "a/b"), "1");
  auto err = f.put("a", files.at("a/b"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "a folder stands where a goes");
}

TEST_F(BackTest, BecomeFilesChecksEverythingBeforeChangingAnything) {
  put("a", "1");
  put("b", "2");
  auto f = kept();
  saved(f, "first");
  auto old = *f.files_of(**f.head());
  Snapshot fresh = old;
  fresh.erase("a");
  fresh["c/../../escape"] = old.at("b");
  auto r = f.become_files(old, fresh, "Laptop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "not a name inside the folder: \"c/../../escape\"");
  EXPECT_TRUE(fs::exists(dir / "a"));  // nothing was deleted first

  fresh = old;
  fresh.erase("a");
  git_oid absent;
  git_oid_fromstr(&absent, "1234567890123456789012345678901234567890");
  fresh["d"] = Item{absent, false};
  r = f.become_files(old, fresh, "Laptop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the version's file \"d\" isn't in the store");
  EXPECT_TRUE(fs::exists(dir / "a"));
}

// What the user wrote after the save that came first is the user's: a
// file changed since (also within the clock's step, size and time as they
// were), or one that appeared where the version writes, stays, and the
// version's file goes beside it; a changed file the version lacks is not
// removed. A file touched but not changed is the saved one.
TEST_F(BackTest, BecomeFilesKeepsWhatTheUserWroteSinceTheSave) {
  put("changed.txt", "saved\n");
  put("same-size.txt", "aaaa\n");
  put("touched.txt", "as saved\n");
  put("removed.txt", "saved\n");
  put("plain.txt", "saved\n");
  auto f = kept();
  saved(f, "first");
  auto old = *f.files_of(**f.head());
  put("changed.txt", "mine\n");
  put("plain.txt", "x\n");
  put("new.txt", "the user's new file\n");
  put("new (from Laptop).txt", "a file with the copy name\n");
  put("removed.txt", "changed after the save\n");
  const auto t = mtime_of(dir / "same-size.txt");
  put("same-size.txt", "bbbb\n");
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "same-size.txt").c_str(), times, 0), 0);
  const auto t2 = mtime_of(dir / "touched.txt");
  struct timespec later[2] = {{t2.tv_sec + 5, 0}, {t2.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "touched.txt").c_str(), later, 0), 0);
  // plain.txt goes back to what was saved only by the version below.
  put("plain.txt", "saved\n");

  // The version holds other contents for all of them, and no removed.txt.
  Snapshot fresh;
  for (const auto& [path, item] : old) fresh[path] = item;
  fresh.erase("removed.txt");
  auto theirs = f.write_object(3, "theirs\n");
  ASSERT_OK(theirs);
  fresh["new.txt"] = fresh["changed.txt"] = fresh["same-size.txt"] = fresh["touched.txt"] =
      Item{*theirs, false};
  std::vector<std::string> kept_beside;
  ASSERT_OK(f.become_files(old, fresh, "Laptop", &kept_beside));
  EXPECT_EQ(kept_beside, (std::vector<std::string>{"changed.txt", "new.txt", "removed.txt", "same-size.txt"}));
  EXPECT_EQ(slurp(dir / "changed.txt"), "mine\n");
  EXPECT_EQ(slurp(dir / "changed (from Laptop).txt"), "theirs\n");
  EXPECT_EQ(slurp(dir / "same-size.txt"), "bbbb\n");
  EXPECT_EQ(slurp(dir / "same-size (from Laptop).txt"), "theirs\n");
  EXPECT_EQ(slurp(dir / "new.txt"), "the user's new file\n");
  EXPECT_EQ(slurp(dir / "new (from Laptop).txt"), "a file with the copy name\n");
  EXPECT_EQ(slurp(dir / "new (from Laptop, 2).txt"), "theirs\n");
  EXPECT_EQ(slurp(dir / "removed.txt"), "changed after the save\n");
  EXPECT_EQ(slurp(dir / "touched.txt"), "theirs\n");
  EXPECT_FALSE(fs::exists(dir / "touched (from Laptop).txt"));
  EXPECT_EQ(slurp(dir / "plain.txt"), "saved\n");
}

}  // namespace
}  // namespace qiv_versions
