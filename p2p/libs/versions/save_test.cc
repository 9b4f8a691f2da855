/*
 * Checks that a save turns a folder into exactly the right version, and into none when nothing
 * changed. The tests change files, save, and compare the result with what git prints for the
 * stored objects or with the folder on the disk; in_version() and in_folder() bring both sides
 * into the same form for that. Several tests end with git's own strict check of the repository.
 * One test counts allocations instead, to keep the cost of unchanged files low.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/store.h"
#include "support/testing/counted_new.h"
#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::saved;
using SaveTest = Fixture;

// The id git gives to a tree with no entries at all.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Path to bytes, with "*" after the bytes of an executable file.
using Held = std::map<std::string, std::string>;

// A failed step becomes an entry in the result, so the comparison in the test fails and prints the
// reason. The id has to lie on the head's first-parent line, as oid() looks nowhere else.
Held in_version(const Folder& f, const std::string& id) {
  Held out;
  auto c = f.oid(id);
  if (!c) return {{"error", c.error().to_string()}};
  auto files = f.files_of(*c);
  if (!files) return {{"error", files.error().to_string()}};
  for (const auto& [path, item] : *files) {
    auto blob = f.read_object(item.oid);
    if (!blob) return {{path, blob.error().to_string()}};
    out[path] = blob->bytes + (item.exec ? "*" : "");
  }
  return out;
}

// The expected side, read from the disk without the code under test. Names that start with a dot,
// links and empty folders are left out.
Held in_folder(const fs::path& top) {
  Held out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().native().starts_with('.')) {
      // Has to be called while the iterator still stands on the hidden folder, as the next step
      // would enter it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // is_regular_file() follows links, so a link to a file needs the second test to be skipped.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    // Only the owner's execute bit counts, so a mode of 0744 is executable here.
    const bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    out[fs::relative(it->path(), top).native()] = Fixture::slurp(it->path()) + (exec ? "*" : "");
  }
  return out;
}

// Cuts off the line feed git prints after the id.
std::string tree_of(const Folder& f, const std::string& commit) {
  std::string t = Fixture::git(f, "rev-parse " + commit + "^{tree}");
  return t.substr(0, 40);
}

TEST_F(SaveTest, FirstVersionHasExactObjects) {
  // '-' sorts before '/' and '0' after it, so "a-b", the folder "a" and "a0" fall in this order
  // only if the folder is compared as "a/". Plain name order would put "a" first.
  put("a-b", "dash\n");
  put("a/x.txt", "in a\n");
  put("a0", "zero\n");
  put("run.sh", "#!/bin/sh\n", 0755);
  // "deep" holds no file itself, only another folder, so a tree has to be made for it as well.
  put("deep/er/f", "f\n");
  auto f = kept();
  // Commits store whole seconds, so the milliseconds are divided by 1000 before the save's time is
  // held between the two readings.
  auto before = qiv_p2p_base::store::now_ms() / 1000;
  auto v = saved(f, "  Ann Lee \n", "first");
  auto after = qiv_p2p_base::store::now_ms() / 1000;
  ASSERT_EQ(v.id.size(), 40u);
  EXPECT_EQ(*f.head_hex(), v.id);
  EXPECT_GE(v.when, static_cast<std::int64_t>(before));
  EXPECT_LE(v.when, static_cast<std::int64_t>(after));

  std::string tree = tree_of(f, v.id);
  std::string stamp = std::to_string(v.when);
  // Compares the whole text of the commit, so the order of its lines, the trimmed author, the
  // empty address and the absence of a parent line are all checked at once.
  EXPECT_EQ(git(f, "cat-file commit " + v.id), "tree " + tree + "\nauthor Ann Lee <> " + stamp +
                                                   " +0000\ncommitter Ann Lee <> " + stamp +
                                                   " +0000\n\nfirst\n");
  // git's order puts "a-b" before the folder "a" and "a0" after it.
  std::string listing = git(f, "ls-tree " + tree);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < listing.size();) {
    auto nl = listing.find('\n', at);
    auto line = listing.substr(at, nl - at);
    // A line of the listing is mode, type and id, then a tab and the name. The first six
    // characters are the mode, which ls-tree pads to "040000" for a folder.
    names.push_back(line.substr(0, 6) + " " + line.substr(line.find('\t') + 1));
    at = nl + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"100644 a-b", "040000 a", "100644 a0", "040000 deep",
                                             "100755 run.sh"}));
  EXPECT_EQ(git(f, "cat-file -p " + v.id + ":deep/er/f"), "f\n");
  // Starts at -1 so that a status that was never set can't pass for success.
  int status = -1;
  std::string fsck = git(f, "fsck --strict --no-dangling", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(fsck, "");
  EXPECT_EQ(git(f, "rev-list --count HEAD"), "1\n") << "the first version has no parent";
  EXPECT_EQ(git(f, "symbolic-ref HEAD"), "refs/heads/main\n");
}

TEST_F(SaveTest, NothingToSave) {
  auto f = kept();
  fs::create_directories(dir / "empty");
  auto none = f.save("me", "x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no first version of an empty folder";
  EXPECT_EQ(*f.head(), std::nullopt);

  put("a", "1");
  auto first = saved(f, "me", "x");
  // Trees are built from the paths of files, so an empty folder leaves the tree's id, and with it
  // the version, as it was.
  fs::create_directories(dir / "more" / "empty");
  auto again = f.save("me", "x");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "an empty sub-folder changes nothing";
  EXPECT_EQ(*f.head_hex(), first.id);
}

TEST_F(SaveTest, LaterVersions) {
  put("a", "1");
  put("b/c", "2");
  auto f = kept();
  auto first = saved(f, "me", "x");

  ::chmod((dir / "a").c_str(), 0744);
  auto exec = saved(f, "me", "exec");
  EXPECT_EQ(git(f, "rev-parse " + exec.id + "^"), first.id + "\n");
  std::string blob = git(f, "rev-parse " + first.id + ":a").substr(0, 40);
  // Both sides show the same blob id: an execute bit on its own makes a new version without new
  // contents.
  EXPECT_EQ(git(f, "diff-tree -r --raw --no-abbrev " + first.id + " " + exec.id),
            ":100644 100755 " + blob + " " + blob + " M\ta\n");

  // Once there is a head, an empty folder is a change like any other and is saved with the empty
  // tree. Only a folder that has no version yet gives none.
  fs::remove(dir / "a");
  fs::remove_all(dir / "b");
  auto gone = saved(f, "me", "all gone");
  EXPECT_EQ(tree_of(f, gone.id), kEmptyTree);
  int status = -1;
  EXPECT_EQ(git(f, "fsck --strict --no-dangling", &status), "");
  EXPECT_EQ(status, 0);
}

// A kept folder gains files for as long as it is kept, and every save
// (asked for, or made by the keeper after each burst of file events) walks
// all of them: what it allocates for a file that is as it was sets what the
// node's memory climbs to as the folder grows.
TEST_F(SaveTest, AFileAsItWasCostsTheSaveAFewAllocations) {
  // The calls a save of the folder makes once one of its files changed.
  auto calls_with = [&](std::size_t files) -> std::size_t {
    // Each count starts from a new folder with its own first save, so the two runs don't share
    // files or history.
    fs::remove_all(dir);
    for (std::size_t i = 0; i < files; ++i)
      put("d" + std::to_string(i % 4) + "/f" + std::to_string(i), "x");
    auto f = kept();
    (void)saved(f, "me", "all");
    // One file has to change, or the save would end before it makes a commit. The new text is also
    // longer, so the change shows in the size.
    put("d0/f0", "changed");
    // The counter is read right around the save, so setting up the files isn't counted.
    const std::size_t before = support::testing::allocation_calls();
    auto v = f.save("me", "one");
    const std::size_t calls = support::testing::allocation_calls() - before;
    EXPECT_TRUE(v && *v);
    return calls;
  };
  // Taking the difference of the two runs removes the fixed cost of a save. What remains belongs
  // to 2000 unchanged files, and fewer than 8 calls for each means fewer than 16000 in all.
  const std::size_t few = calls_with(200), many = calls_with(2200);
  // The counts are unsigned, so the subtraction below would wrap round if `many` were the smaller.
  ASSERT_GT(many, few);
  EXPECT_LT(static_cast<double>(many - few) / 2000.0, 8.0) << few << " and " << many << " calls";
}

// A save takes the trees of folders whose files are as the last version
// has them: after each kind of change the version is the folder exactly.
TEST_F(SaveTest, EachVersionIsTheFolderWhateverTheLastOneLends) {
  put("top.txt", "top");
  put("a/x.txt", "x");
  put("a/b/y.txt", "y");
  put("a/b/c/deep.txt", "deep");
  put("z/w.txt", "w");
  put("z/q.txt", "q");
  put("same/1.txt", "one");
  auto f = kept();
  const Version first = saved(f, "first");
  EXPECT_EQ(in_version(f, first.id), in_folder(dir));

  // The steps build on each other: each one changes the folder as the step before left it, so
  // their order can't be altered freely.
  struct Step {
    std::string what;
    std::function<void()> change;
  };
  // Changed contents differ in length: a change within the clock's tick
  // must still show in the size.
  for (const auto& step : std::vector<Step>{
           {"a deep file", [&] { put("a/b/c/deep.txt", "deeper"); }},
           {"a file added beside", [&] { put("a/b/new.txt", "new"); }},
           {"a file removed", [&] { fs::remove(dir / "a/x.txt"); }},
           {"only an execute bit", [&] { ::chmod((dir / "z/w.txt").c_str(), 0755); }},
           {"a folder gone", [&] { fs::remove_all(dir / "a/b/c"); }},
           {"a file where a folder was", [&] { put("a/b/c", "now a file"); }},
           {"a folder where a file was", [&] {
              // The file has to go first, as a folder can't be made under a name that a file
              // holds.
              fs::remove(dir / "z/w.txt");
              put("z/w.txt/in.txt", "in");
            }},
           {"a folder left with no kept file", [&] {
              // Renamed to a name with a leading dot, q.txt is no longer kept. With w.txt gone
              // too, "z" is still on the disk but has no place in the version.
              fs::rename(dir / "z/q.txt", dir / "z/.q");
              fs::remove_all(dir / "z/w.txt");
            }},
           {"a folder renamed, its files as they were", [&] { fs::rename(dir / "same", dir / "moved"); }},
           {"the same bytes in two folders", [&] { put("a/one.txt", "one"); }},
       }) {
    SCOPED_TRACE(step.what);
    step.change();
    const Version v = saved(f, step.what);
    // Compared after each step, so a tree wrongly taken over from the last version shows at the
    // change that caused it.
    EXPECT_EQ(in_version(f, v.id), in_folder(dir));
  }
  auto none = f.save("me", "nothing");
  ASSERT_OK(none);
  EXPECT_FALSE(*none);

  // Going back leaves a cache that is not the head's tree; the saves after
  // it are still the folder.
  auto back = f.go_back(first.id, "me", std::nullopt);
  ASSERT_OK(back);
  EXPECT_EQ(in_version(f, back->id), in_folder(dir));
  // Going back brought the folder a/b/c with deep.txt back, where the later steps had left a plain
  // file named "c".
  put("a/b/c/deep.txt", "deepest");
  const Version after = saved(f, "after going back");
  EXPECT_EQ(in_version(f, after.id), in_folder(dir));
  // The save just before has put a matching cache in place again, so this one may reuse trees,
  // while that one had to write them.
  put("top.txt", "top again");
  const Version later = saved(f, "later");
  EXPECT_EQ(in_version(f, later.id), in_folder(dir));
  int status = -1;
  EXPECT_EQ(git(f, "fsck --strict --no-dangling", &status), "");
  EXPECT_EQ(status, 0);
}

TEST_F(SaveTest, MessageRules) {
  auto f = kept();
  struct Case {
    std::string description, stored;
  };
  int n = 0;
  for (const auto& c :
       std::vector<Case>{{"  two\nlines \n", "two lines"}, {"", "Saved"}, {" \n\t", "Saved"}}) {
    // A new number each time gives each save a changed file; without one there would be no version
    // whose message could be checked.
    put("a", std::to_string(n++));
    auto v = saved(f, "me", c.description);
    EXPECT_EQ(git(f, "cat-file commit " + v.id)
                  .substr(git(f, "cat-file commit " + v.id).find("\n\n") + 2),
              c.stored + "\n");
    EXPECT_EQ(v.what, c.stored);
  }
  // Characters that would break the signature line are left out of the name.
  put("a", "other");
  // '<', '>' and the line feed are dropped and nothing is put in their place, so "x" and "author"
  // run together and no second author line can begin.
  auto v = saved(f, "Eve <e@x>\nauthor x", "d");
  EXPECT_EQ(v.who, "Eve e@xauthor x");
  int status = -1;
  EXPECT_EQ(git(f, "fsck --strict --no-dangling", &status), "");
}

TEST_F(SaveTest, TooLargeFilesAreNamedInTheMessage) {
  put("a", "1");
  auto f = kept();
  auto first = saved(f, "me", "x");
  int fd = ::open((dir / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length one byte above the limit without writing the contents, so the test needs no
  // large writes.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(Folder::kLargestKept + 1)), 0);
  ::close(fd);
  // A file that is too large isn't in the tree, so on its own it changes nothing and no version
  // records it.
  auto none = f.save("me", "big");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A second, ordinary change makes a version, and only its message can name the file that was
  // left out.
  put("a", "2");
  auto v = saved(f, "me", "with big");
  std::string raw = git(f, "cat-file commit " + v.id);
  // An empty line parts the description from the list. The size is the limit of 104857600 bytes
  // plus the one added above.
  EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), "with big\n\nNot kept: big.bin (104857601 bytes)\n");
  // The same line read back from the commit: the marker is cut off and the rest is unchanged.
  EXPECT_EQ(v.not_kept, (std::vector<std::string>{"big.bin (104857601 bytes)"}));
}

}  // namespace
}  // namespace qiv_versions
