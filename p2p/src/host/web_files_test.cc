/*
 * Checks the path mapping against a real tree of files and links, built in the temporary folder,
 * and the content types by name alone. The two folder settings go in through the process
 * environment, so tests that use them can't run at the same time in one process.
 */
#include "host/web_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qiv_p2p::host {
namespace {

namespace fs = std::filesystem;

class WebFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's tree; a
    // leftover of the same name is cleared first.
    root_ = fs::temp_directory_path() / ("web-files-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // The app "notes" lies in both own folders and "other" in the second only, to test the search
    // order.
    for (auto f : {"web/surfaces/call/host.html", "web/surfaces/call/index.html", "web/surfaces/talk/a/b.js",
                   "web/surfaces/talk/.hidden", "web/apps/x/index.html", "web/surfaces/layouts/grid.css",
                   "web/secret.txt", "one/notes/index.html", "one/notes/page.md", "two/notes/only-two.html",
                   "two/other/index.html", "outside.txt"})
      put(f);
    // Links out of their folders, and one that stays inside.
    fs::create_symlink(root_ / "web/secret.txt", root_ / "web/surfaces/talk/out.txt");
    // Every piece of "/talk/up/secret.txt" is plain, so only the comparison of resolved paths can
    // refuse it.
    fs::create_directory_symlink(root_ / "web", root_ / "web/surfaces/talk/up");
    fs::create_symlink(root_ / "outside.txt", root_ / "one/notes/out.txt");
    fs::create_symlink(root_ / "one/notes/page.md", root_ / "one/notes/in.md");
    ::setenv("QIV_P2P_WEB", (root_ / "web").c_str(), 1);
    ::setenv("QIV_P2P_OWN", ((root_ / "one").string() + "::" + (root_ / "two").string()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QIV_P2P_WEB");
    ::unsetenv("QIV_P2P_OWN");
    fs::remove_all(root_);
  }
  // Each file holds its own relative path as text. The folders are made first, as ofstream makes
  // none.
  void put(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << rel.string();
  }
  fs::path root_;
};

TEST_F(WebFiles, MapsPathsInsideTheirFolders) {
  struct Case {
    std::string path;
    std::optional<std::string> file;  // under the test's root
  };
  // The NUL case gives its length, 12 + 1 + 5 = 18, because a plain literal would end at the NUL
  // and name "/talk/a/b.js", which exists.
  const std::vector<Case> cases = {
      {"/", "web/surfaces/call/host.html"},
      {"/call/", "web/surfaces/call/index.html"},
      {"/call/?x=1", "web/surfaces/call/index.html"},
      {"/call/#top", "web/surfaces/call/index.html"},
      {"//talk/a/b.js", "web/surfaces/talk/a/b.js"},
      {"/apps/x/", "web/apps/x/index.html"},
      {"/layouts/grid.css", "web/surfaces/layouts/grid.css"},
      {"/own/notes/", "one/notes/index.html"},
      {"/own/notes/in.md", "one/notes/page.md"},
      {"/own/other/", "two/other/index.html"},
      // Refused: no slash after the word, unknown words, dot pieces, empty
      // pieces, NUL, links out, and an app's second folder once the first
      // holds the app.
      {"/call", std::nullopt},
      {"/unknown/x", std::nullopt},
      {"/talk/../secret.txt", std::nullopt},
      {"/talk/a/../../../secret.txt", std::nullopt},
      {"/talk/.hidden", std::nullopt},
      {"/talk/a//b.js", std::nullopt},
      {"/talk/./a/b.js", std::nullopt},
      {std::string("/talk/a/b.js\0.html", 18), std::nullopt},
      {"/talk/out.txt", std::nullopt},
      {"/talk/up/secret.txt", std::nullopt},
      {"/talk/missing.js", std::nullopt},
      {"/own/", std::nullopt},
      {"/own/../outside.txt", std::nullopt},
      {"/own/notes/out.txt", std::nullopt},
      {"/own/notes/a:b", std::nullopt},
      {"/own/notes/a\\b", std::nullopt},
      {"/own/notes/only-two.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = web_file(c.path);
    if (!c.file) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got);
    // The temporary folder may itself be reached through a link, so the expected path is resolved
    // as well.
    EXPECT_EQ(*got, fs::canonical(root_ / *c.file));
  }
  ::unsetenv("QIV_P2P_WEB");
  // The path that resolved above now gives none, which shows the setting is read at each call.
  EXPECT_EQ(web_file("/call/"), std::nullopt);
}

TEST(KindOf, ByExactExtension) {
  // The files need not exist, as only the name is read. "photo.JPG" misses the lower-case "jpg",
  // and "dir/app.js" goes by its last piece.
  for (auto [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"index.html", "text/html; charset=utf-8"},
           {"photo.JPG", "application/octet-stream"},
           {".bashrc", "application/octet-stream"},
           {"README", "application/octet-stream"},
           {"a.tar.gz", "application/octet-stream"},
           {"notes.md", "text/plain; charset=utf-8"},
           {"dir/app.js", "text/javascript"},
           {"..", "application/octet-stream"},
       })
    EXPECT_EQ(kind_of(name), kind) << name;
}

}  // namespace
}  // namespace qiv_p2p::host
