/*
 * Runs the store and the head and root of a kept folder against real folders and repositories
 * below a temporary folder that the fixture makes anew for each test. Each `store()` call builds a
 * new Versions over the same path, so what one step leaves for the next passes through the disk.
 * The steps within a test build on one another and can't be reordered freely.
 */
#include <unistd.h>

#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using StoreTest = Fixture;

TEST_F(StoreTest, IdentifierIsSha1OfCanonicalPath) {
  EXPECT_EQ(Versions::id_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto f = kept();
  // `dir` is already canonical, because the fixture resolves its temporary folder, so its bytes
  // hash to the same id that `keep` computes.
  EXPECT_EQ(f.sub_folder(), tmp / "store" / Versions::id_of(dir.native()));
  EXPECT_EQ(slurp(f.sub_folder() / "folder"), dir.native());
  int status = 0;
  EXPECT_EQ(git(f, "rev-parse --is-bare-repository", &status), "true\n");
  // Keeping alone writes no root; that takes a first version or a call of `set_root`.
  EXPECT_FALSE(fs::exists(f.sub_folder() / "root"));
}

TEST_F(StoreTest, TwoPathsToOneFolderOpenOneStore) {
  fs::create_symlink(dir, tmp / "link");
  auto a = kept();
  auto b = store().keep(tmp / "link");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->sub_folder(), a.sub_folder());
  auto cwd = fs::current_path();
  ASSERT_EQ(::chdir(tmp.c_str()), 0);
  auto c = store().keep("f/../f");
  // Restored before the assertion, which leaves the test on failure and would strand later tests
  // in a folder that is about to be removed.
  fs::current_path(cwd);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->path(), dir);
}

TEST_F(StoreTest, KeepRefusals) {
  put("file", "x");
  // A plain file resolves without trouble, so it gets past the first check and is refused by the
  // folder check.
  auto e = store().keep(dir / "file");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), (dir / "file").string() + " is not a folder");

  auto missing = store().keep("no/such");
  ASSERT_FALSE(missing);
  // Only the message is compared, as the system's own error hangs below it as a cause.
  EXPECT_EQ(missing.error().message(), "no folder no/such");
  EXPECT_FALSE(missing.error().causes().empty());

  fs::create_directories(tmp / "store" / "inside");
  // The store itself, a folder below it and the folder around it: the three ways to overlap.
  for (const fs::path& p : {tmp / "store", tmp / "store" / "inside", tmp}) {
    auto r = store().keep(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().to_string(), "versions of Brannoc's own versions folder aren't kept");
  }
  // A sibling whose name only begins like the store is no part of it.
  fs::create_directories(tmp / "store2");
  EXPECT_TRUE(store().keep(tmp / "store2"));
}

TEST_F(StoreTest, FindAndKept) {
  EXPECT_TRUE(store().kept().empty());  // no store folder yet
  auto none = store().find(dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = store().find(tmp / "nothing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  fs::create_directories(tmp / "b");
  fs::create_directories(tmp / "a" / "z");
  // This is the fixture's helper, which keeps `dir`, not the listing of the same name in Versions.
  kept();
  ASSERT_TRUE(store().keep(tmp / "b"));
  ASSERT_TRUE(store().keep(tmp / "a" / "z"));
  fs::create_directories(tmp / "store" / "stray");  // no "folder" file
  // Sorted by path and not by when they were kept: "a/z", "b", "f".
  EXPECT_EQ(store().kept(), (std::vector<std::string>{(tmp / "a" / "z").string(),
                                                      (tmp / "b").string(), dir.string()}));
  auto found = store().find(dir);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path(), dir);

  // Moved: a new folder to the store; the old path is still listed.
  fs::rename(tmp / "b", tmp / "c");
  // The new path hashes to an id the store doesn't have, while the old one no longer resolves.
  // Both give an empty result, not an error.
  EXPECT_TRUE(*store().find(tmp / "c") == std::nullopt);
  EXPECT_TRUE(*store().find(tmp / "b") == std::nullopt);
  EXPECT_EQ(store().kept().size(), 3u);
}

TEST_F(StoreTest, HeadAndRoot) {
  auto f = kept();
  EXPECT_EQ(*f.head(), std::nullopt);
  EXPECT_EQ(*f.head_hex(), std::nullopt);
  EXPECT_EQ(*f.root(), std::nullopt);
  // Asking for the root of a folder without versions must leave no file behind, or a later
  // `set_root` would find one.
  EXPECT_FALSE(fs::exists(f.sub_folder() / "root"));

  put("a.txt", "one\n");
  auto first = f.save("me", "first");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().to_string());
  put("a.txt", "two\n");
  auto second = f.save("me", "second");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(*f.head_hex(), (*second)->id);
  // This first successful call walks one step from the second version to the first and writes the
  // file that the next line reads.
  EXPECT_EQ(**f.root(), (*first)->id);
  EXPECT_EQ(slurp(f.sub_folder() / "root"), (*first)->id);
  put("a.txt", "three\n");
  ASSERT_TRUE(f.save("me", "third"));
  EXPECT_EQ(**f.root(), (*first)->id);
  // Reports success but keeps the known root.
  EXPECT_TRUE(f.set_root("ffff"));
  EXPECT_EQ(slurp(f.sub_folder() / "root"), (*first)->id);

  // set_head moves the head wherever it is told.
  git_oid back;
  ASSERT_EQ(git_oid_fromstr(&back, (*first)->id.c_str()), 0);
  ASSERT_TRUE(f.set_head(back, "from Laptop"));
  EXPECT_EQ(*f.head_hex(), (*first)->id);
}

TEST_F(StoreTest, SetRootOnNewFolderAndByRoot) {
  auto f = kept();
  ASSERT_TRUE(f.set_root(" abc "));
  EXPECT_EQ(slurp(f.sub_folder() / "root"), " abc ");
  EXPECT_EQ(**f.root(), "abc");
  fs::create_directories(tmp / "other");
  // This folder has neither versions nor a root, so the search for "abd" has to pass over an empty
  // root without failing.
  ASSERT_TRUE(store().keep(tmp / "other"));
  auto by = store().by_root("abc");
  ASSERT_TRUE(by && *by);
  EXPECT_EQ((*by)->path(), dir);
  EXPECT_EQ(*store().by_root("abd"), std::nullopt);
}

TEST_F(StoreTest, ReceiveFindsAFreePlace) {
  auto photos = tmp / "Photos";
  // Nothing there: used as it is.
  auto r = store().receive(photos, "Laptop");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path(), photos);

  // Holds files: the empty, unkept folder beside it is used.
  std::ofstream(photos / "a.jpg") << "x";
  fs::create_directories(tmp / "Photos (from Laptop)");
  r = store().receive(photos, "Laptop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), tmp / "Photos (from Laptop)");

  // That one is kept now (though empty), so the counter starts at 2.
  r = store().receive(photos, "Laptop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), tmp / "Photos (from Laptop, 2)");

  // A device name cannot lead out of the folder above.
  r = store().receive(photos, "../../x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path().parent_path(), tmp);

  // "/" exists and isn't empty, so another name is needed, and it has none to build on.
  auto e = store().receive("/", "Laptop");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "a folder with no name");
}

}  // namespace
}  // namespace qiv_versions
