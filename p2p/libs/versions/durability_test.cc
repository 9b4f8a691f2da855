// What a crash can leave in a store: objects and references flushed before
// a save returns, broken object files that must not count as present, a
// lock file of a killed writer, and versions from another device nested
// deeper than any recursion could follow; and what the user writes at the
// last moment before an arrival moves or removes a file.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/records_io.h"
#include "versions/seen.h"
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

bool flushed_unlocked(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && flushed.contains({st.st_dev, st.st_ino});
}

bool was_flushed(const std::filesystem::path& p) {
  std::lock_guard guard(flushed_lock);
  return flushed_unlocked(p);
}

// Flushes fail with EIO while this is set.
std::atomic<bool> failing_flushes{false};
// The process kills itself at this many flushes and renames (0: never): a
// crash at a point of its choosing.
std::atomic<int> kill_at{0};
std::atomic<int> steps{0};
void step() {
  if (kill_at != 0 && ++steps == kill_at) ::kill(::getpid(), SIGKILL);
}

// Called with the old and new name before each rename; guarded by
// flushed_lock.
std::function<void(const char*, const char*)> on_rename;

// Called with each name a rename or removal is about to touch, before it
// does: the moment a user's write can still come first. Set and cleared by
// the test's own thread while nothing else runs.
std::function<void(const char*)> before_touch;
void touching(const char* path) {
  if (before_touch) before_touch(path);
}

}  // namespace

// Every flush of the test program passes here first (libgit2 and the data
// folder's writer included), then goes on to the system's own.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  step();
  if (failing_flushes) {
    errno = EIO;
    return -1;
  }
  note_flush(fd);
  return real(fd);
}

// And every rename.
extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  step();
  touching(from);
  touching(to);
  {
    std::lock_guard guard(flushed_lock);
    if (on_rename) on_rename(from, to);
  }
  return real(from, to);
}

// Renames that swap or refuse to replace, and removals, only tell.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat2"));
  touching(from);
  touching(to);
  return real(from_dir, from, to_dir, to, flags);
}

extern "C" int unlink(const char* path) {
  using Fn = int (*)(const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "unlink"));
  touching(path);
  return real(path);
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

// The cache a save leaves vouches for the ids it holds: it goes in place
// only once every object it names and the head are on the disk.
TEST_F(Durability, TheSeenCacheIsInPlaceOnlyOnceAllItNamesIsOnTheDisk) {
  put("a.txt", "one");
  put("sub/b.txt", "two");
  Folder f = kept();
  const fs::path repo = f.sub_folder() / "repo";
  std::vector<std::string> faults;
  int placed = 0;
  {
    std::lock_guard guard(flushed_lock);
    on_rename = [&](const char* from, const char* to) {
      if (!std::string_view(to).ends_with("/seen.json")) return;
      ++placed;
      auto bytes = qiv_p2p_base::records::read_whole(from);
      if (!bytes) {
        faults.push_back("the cache is unreadable");
        return;
      }
      const SeenCache cache = parse_seen(*bytes);
      if (cache.trees.empty()) faults.push_back("no folder rows");
      std::vector<std::string> ids;
      for (const auto& [path, seen] : cache.files) ids.push_back(seen.oid);
      for (const auto& [folder, tree] : cache.trees) ids.push_back(tree);
      for (const auto& hex : ids) {
        const fs::path loose = repo / "objects" / hex.substr(0, 2) / hex.substr(2);
        if (!flushed_unlocked(loose) || !flushed_unlocked(loose.parent_path()))
          faults.push_back(hex);
      }
      if (!flushed_unlocked(repo / "refs/heads/main")) faults.push_back("the head");
    };
  }
  struct Off {
    ~Off() {
      std::lock_guard guard(flushed_lock);
      on_rename = nullptr;
    }
  } off;
  ASSERT_OK(f.save("me", "first"));
  put("a.txt", "three");
  put("sub/new/c.txt", "four");
  ASSERT_OK(f.save("me", "second"));
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST_F(Durability, ASaveWhoseFlushFailedLeavesNothingTheNextSaveTakesOnTrust) {
  put("a.txt", "one");
  Folder f = kept();
  ASSERT_OK(f.save("me", "first"));
  const std::string cache = slurp(f.sub_folder() / "seen.json");
  put("a.txt", "two two");
  put("b.txt", "new");
  failing_flushes = true;
  auto failed = f.save("me", "second");
  failing_flushes = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(slurp(f.sub_folder() / "seen.json"), cache);

  auto v = f.save("me", "second");
  ASSERT_OK(v);
  ASSERT_TRUE(*v);
  for (const auto& [path, bytes] : {std::pair{"a.txt", "two two"}, {"b.txt", "new"}}) {
    auto read = f.read((*v)->id, path);
    ASSERT_OK(read);
    EXPECT_EQ(*read, bytes);
  }
  int status = 0;
  std::string out = git(f, "fsck --strict", &status);
  EXPECT_EQ(status, 0) << out;
}

// A process killed at each flush or rename of three saves in turn: every
// version it told of stays, and the next save holds the folder whole.
TEST_F(Durability, ASaveKilledAtAnyStepLosesNoToldVersionAndTheNextIsWhole) {
  const std::vector<std::pair<std::string, std::string>> changes{
      {"a.txt", "one one"}, {"d/e/c.txt", "three three"}, {"d/new.txt", "four"}};
  for (int at = 1;; ++at) {
    SCOPED_TRACE("killed at step " + std::to_string(at));
    std::error_code ec;
    fs::remove_all(tmp / "store", ec);
    fs::remove_all(dir, ec);
    put("a.txt", "one");
    put("d/b.txt", "two");
    put("d/e/c.txt", "three");
    Folder f = kept();
    ASSERT_OK(f.save("me", "first"));
    int told_pipe[2];
    ASSERT_EQ(::pipe(told_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(told_pipe[0]);
      steps = 0;
      kill_at = at;
      for (const auto& [path, bytes] : changes) {
        put(path, bytes);
        auto v = f.save("me", path);
        if (!v || !*v) ::_exit(2);
        const std::string line = (*v)->id + "\n";
        if (::write(told_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(told_pipe[1]);
    std::string told;
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(told_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      told.append(buf, static_cast<std::size_t>(n));
    }
    ::close(told_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    Folder after = kept();
    ASSERT_OK(after.save("me", "after the crash"));
    auto head = after.head_hex();
    ASSERT_OK(head);
    ASSERT_TRUE(*head);
    for (std::size_t at_line = 0; at_line < told.size(); at_line = told.find('\n', at_line) + 1) {
      const std::string id = told.substr(at_line, told.find('\n', at_line) - at_line);
      int is_ancestor = -1;
      git(after, "merge-base --is-ancestor " + id + " " + **head, &is_ancestor);
      EXPECT_EQ(is_ancestor, 0) << id;
    }
    for (const auto& path : {"a.txt", "d/b.txt", "d/e/c.txt", "d/new.txt"}) {
      if (!fs::exists(dir / path)) continue;
      auto read = after.read(**head, path);
      ASSERT_OK(read);
      EXPECT_EQ(*read, slurp(dir / path)) << path;
    }
    int fsck = -1;
    std::string out = git(after, "fsck --strict --no-dangling", &fsck);
    EXPECT_EQ(fsck, 0) << out;
    if (!killed) break;
  }
}

// The user writes a file at the last moment before the arrival replaces or
// removes it, after every look the arrival took at it: the write stays in
// the folder, and the arrived file goes beside it.
TEST_F(Durability, AWriteJustBeforeAnArrivalReplacesOrRemovesAFileStays) {
  put("changed.txt", "saved\n");
  put("gone.txt", "saved\n");
  put("kept.txt", "saved\n");
  Folder f = kept();
  ASSERT_OK(f.save("me", "first"));
  auto h = f.head();
  ASSERT_OK(h);
  auto old = f.files_of(**h);
  ASSERT_OK(old);
  Snapshot fresh = *old;
  fresh.erase("gone.txt");
  auto theirs = f.write_object(3, "theirs\n");
  ASSERT_OK(theirs);
  fresh["changed.txt"] = fresh["new.txt"] = Item{*theirs, false};

  const std::map<fs::path, std::string> writes{{dir / "changed.txt", "mine, last moment\n"},
                                               {dir / "gone.txt", "mine too\n"},
                                               {dir / "new.txt", "my new file\n"}};
  std::set<fs::path> written;
  before_touch = [&](const char* path) {
    auto it = writes.find(path);
    if (it == writes.end() || !written.insert(it->first).second) return;
    std::ofstream(it->first, std::ios::binary | std::ios::trunc) << it->second;
  };
  struct Off {
    ~Off() { before_touch = nullptr; }
  } off;
  std::vector<std::string> kept_beside;
  auto became = f.become_files(*old, fresh, "Laptop", &kept_beside);
  before_touch = nullptr;
  ASSERT_OK(became);

  EXPECT_EQ(written.size(), writes.size());
  for (const auto& [path, bytes] : writes) EXPECT_EQ(slurp(path), bytes) << path;
  EXPECT_EQ(kept_beside, (std::vector<std::string>{"changed.txt", "gone.txt", "new.txt"}));
  EXPECT_EQ(slurp(dir / "changed (from Laptop).txt"), "theirs\n");
  EXPECT_EQ(slurp(dir / "new (from Laptop).txt"), "theirs\n");
  EXPECT_EQ(slurp(dir / "kept.txt"), "saved\n");
  std::vector<std::string> hidden;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with('.')) hidden.push_back(e.path().filename());
  EXPECT_EQ(hidden, std::vector<std::string>{});

  // And the next save holds them.
  auto v = f.save("me", "after");
  ASSERT_OK(v);
  ASSERT_TRUE(*v);
  for (const auto& [path, bytes] : writes) {
    auto read = f.read((*v)->id, path.lexically_relative(dir).string());
    ASSERT_OK(read);
    EXPECT_EQ(*read, bytes);
  }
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
  auto put_back = f.become_files({}, *files, "Laptop");
  ASSERT_FALSE(put_back);
  EXPECT_NE(put_back.error().to_string().find("isn't in the store"), std::string::npos)
      << put_back.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "a.txt"));

  // A seen cache that is not the head's tree does not vouch for a file
  // whose object is gone (an older store wrote its cache before its objects
  // were on the disk): the next save reads the file again and the store
  // passes git's strictest check.
  put("a.txt", "the content");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
  const std::string row = "\"a.txt\":{\"size\":11,\"mtime\":" +
                          std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) +
                          ",\"exec\":false,\"oid\":\"" + hex + "\"}";
  const std::string other_tree(40, '1');
  for (const std::string& cache :
       {"{" + row + "}", "{" + row + ",\"/\":{\"tree\":\"" + other_tree + "\"}}"}) {
    SCOPED_TRACE(cache);
    fs::remove(loose);
    ASSERT_OK(qiv_p2p_base::records::write_file(f.sub_folder() / "seen.json", cache));
    ASSERT_OK(f.save("me", "Saved again"));
    int status = 0;
    std::string out = git(f, "fsck --strict", &status);
    EXPECT_EQ(status, 0) << out;
  }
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
