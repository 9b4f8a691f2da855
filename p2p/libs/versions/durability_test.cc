// What a crash can leave in a store: objects and references flushed before
// a save returns, broken object files that must not count as present, a
// lock file of a killed writer, and versions from another device nested
// deeper than any recursion could follow.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "versions/testing/fixture.h"

namespace {

std::mutex flushed_lock;
// Files and folders flushed, by device and inode (a file is flushed under a
// temporary name and renamed after); guarded by flushed_lock.
std::set<std::pair<dev_t, ino_t>> flushed;

void note_flush(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard guard(flushed_lock);
  flushed.emplace(st.st_dev, st.st_ino);
}

bool was_flushed(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  std::lock_guard guard(flushed_lock);
  return flushed.contains({st.st_dev, st.st_ino});
}

}  // namespace

// Every flush of the test program passes here first (libgit2 and the data
// folder's writer included), then goes on to the system's own.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  note_flush(fd);
  return real(fd);
}

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;

class Durability : public testing::Fixture {
 protected:
  static std::vector<fs::path> files_under(const fs::path& top) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(top))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
};

TEST_F(Durability, ASaveIsOnTheDiskBeforeItReturns) {
  put("a.txt", "one");
  put("sub/deeper/b.txt", "two");
  {
    std::lock_guard guard(flushed_lock);
    flushed.clear();
  }
  Folder f = kept();
  auto saved = f.save("me", "Saved");
  ASSERT_OK(saved);
  ASSERT_TRUE(*saved);
  ASSERT_OK(f.root());
  const fs::path repo = f.sub_folder() / "repo";
  auto objects = files_under(repo / "objects");
  ASSERT_EQ(objects.size(), 6u);  // two blobs, three trees, one commit
  for (const auto& object : objects) {
    EXPECT_TRUE(was_flushed(object)) << object;
    EXPECT_TRUE(was_flushed(object.parent_path())) << object.parent_path();
  }
  EXPECT_TRUE(was_flushed(repo / "objects"));
  EXPECT_TRUE(was_flushed(repo / "refs/heads/main"));
  EXPECT_TRUE(was_flushed(f.sub_folder() / "root"));
  EXPECT_TRUE(was_flushed(f.sub_folder() / "folder"));
}

TEST_F(Durability, BrokenObjectFilesAreNotPresent) {
  put("a.txt", "the content");
  Folder f = kept();
  ASSERT_OK(f.save("me", "Saved"));
  auto h = f.head();
  ASSERT_OK(h);
  auto files = f.files_of(**h);
  ASSERT_OK(files);
  const git_oid blob = files->at("a.txt").oid;
  const std::string hex = hex_of(blob);
  const fs::path loose = f.sub_folder() / "repo/objects" / hex.substr(0, 2) / hex.substr(2);
  const std::string whole = slurp(loose);
  ASSERT_GT(whole.size(), 4u);

  for (std::string cut : {std::string(), whole.substr(0, whole.size() / 2)}) {
    SCOPED_TRACE(cut.size());
    fs::permissions(loose, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(loose, std::ios::binary | std::ios::trunc) << cut;
    // Writing the object again repairs it.
    auto written = f.write_object(3, "the content");
    ASSERT_OK(written);
    EXPECT_TRUE(git_oid_equal(&*written, &blob));
    EXPECT_EQ(slurp(loose), whole);
    auto again = f.read_object(blob);
    ASSERT_OK(again);
    EXPECT_EQ(again->bytes, "the content");
  }

  // A file taken back whose object is broken is refused before anything is
  // touched, instead of being written from a broken object.
  fs::permissions(loose, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(loose, std::ios::binary | std::ios::trunc) << "";
  fs::remove(dir / "a.txt");
  auto put_back = f.become_files({}, *files);
  ASSERT_FALSE(put_back);
  EXPECT_NE(put_back.error().to_string().find("isn't in the store"), std::string::npos)
      << put_back.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "a.txt"));

  // The seen cache does not vouch for a file whose object is gone: the next
  // save reads it again and the store passes git's strictest check.
  fs::remove(loose);
  put("a.txt", "the content");
  ASSERT_OK(f.save("me", "Saved again"));
  int status = 0;
  std::string out = git(f, "fsck --strict", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST_F(Durability, ALockFileOfAKilledWriterDoesNotStopTheNextSave) {
  put("a.txt", "one");
  Folder f = kept();
  ASSERT_OK(f.save("me", "Saved"));
  std::ofstream(f.sub_folder() / "repo/refs/heads/main.lock") << "half";
  put("a.txt", "two");
  auto saved = f.save("me", "Saved");
  ASSERT_OK(saved);
  ASSERT_TRUE(*saved);
  auto h = f.head_hex();
  ASSERT_OK(h);
  EXPECT_EQ(**h, (*saved)->id);
  EXPECT_FALSE(fs::exists(f.sub_folder() / "repo/refs/heads/main.lock"));
}

TEST_F(Durability, AVersionNestedVeryDeepIsListedAndRefused) {
  Folder f = kept();
  // The depth is what this test is about; forcing 60,000 objects to disk one
  // by one only made it take minutes.
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 0);
  struct FsyncBack {
    ~FsyncBack() { git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1); }
  } fsync_back;
  constexpr int kDepth = 60'000;
  auto blob = f.write_object(3, "deep");
  ASSERT_OK(blob);
  std::string raw(reinterpret_cast<const char*>(blob->id), GIT_OID_RAWSZ);
  auto tree = f.write_object(2, std::string("100644 f\0", 9) + raw);
  ASSERT_OK(tree);
  for (int i = 0; i < kDepth; ++i) {
    raw.assign(reinterpret_cast<const char*>(tree->id), GIT_OID_RAWSZ);
    tree = f.write_object(2, std::string("40000 d\0", 8) + raw);
    ASSERT_OK(tree);
  }
  std::string commit =
      "tree " + hex_of(*tree) + "\nauthor x <> 1 +0000\ncommitter x <> 1 +0000\n\nDeep\n";
  auto c = f.write_object(1, commit);
  ASSERT_OK(c);
  ASSERT_OK(f.set_head(*c, "test"));

  auto missing = f.missing_for({});
  ASSERT_OK(missing);
  EXPECT_EQ(missing->size(), static_cast<std::size_t>(kDepth) + 3);
  auto files = f.files_of(*c);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().to_string(), "a path in the version is too long");
}

}  // namespace
}  // namespace qiv_versions
