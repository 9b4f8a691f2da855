// The data folder belongs to its owner alone: a node makes it so from the
// start, and narrows one an older build or a copy left open, saying so once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using DataFolder = NodesTest;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every entry under `folder` (only its own files when not `deep`) that
// others may use, as "path mode" lines.
std::string open_entries(const fs::path& folder, bool deep = true) {
  std::string out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto& entry = *it;
    if (entry.is_symlink() || (!deep && (it.depth() > 0 || !entry.is_regular_file()))) continue;
    if (mode_t mode = mode_of(entry.path()); (mode & 077) != 0)
      out += entry.path().string() + " " + std::to_string(mode) + "\n";
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The folder keeps every other user out of all it holds; the records the
// node writes there are private files of their own too.
TEST_F(DataFolder, ANewFolderAndWhatTheNodeWritesAreTheOwnersAlone) {
  // The umask most systems give their users.
  const mode_t old_mask = ::umask(022);
  Node a("alpha"), b("beta");
  Paired paired;
  ASSERT_TRUE(start_paired(a, b, paired));
  ::umask(old_mask);
  for (const Node* node : {&a, &b}) {
    EXPECT_EQ(mode_of(node->home()), 0700u) << node->name();
    EXPECT_TRUE(fs::exists(node->home() / "devices.json")) << node->name();
    EXPECT_EQ(open_entries(node->home(), false), "") << node->name();
    EXPECT_EQ(node->stderr_text().find("open to other local users"), std::string::npos) << node->stderr_text();
  }
}

TEST_F(DataFolder, AnOpenFolderIsNarrowedAtStartWithOneLine) {
  const mode_t old_mask = ::umask(022);
  Node a("alpha");
  fs::create_directories(a.home() / "talks");
  std::ofstream(a.home() / "devices.json") << "[]";
  std::ofstream(a.home() / "talks" / "t.json") << "{}";
  fs::permissions(a.home(), fs::perms(0755));
  fs::permissions(a.home() / "devices.json", fs::perms(0644));
  fs::permissions(a.home() / "talks", fs::perms(0755));
  fs::permissions(a.home() / "talks" / "t.json", fs::perms(0664));
  ASSERT_TRUE(a.start());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(a.home()), 0700u);
  EXPECT_EQ(mode_of(a.home() / "devices.json"), 0600u);
  EXPECT_EQ(mode_of(a.home() / "talks"), 0700u);
  EXPECT_EQ(mode_of(a.home() / "talks" / "t.json"), 0600u);
  // What was there is narrowed; what the stores make inside the closed
  // folder afterwards is kept out by the folder.
  EXPECT_EQ(open_entries(a.home(), false), "");
  const std::string log = a.stderr_text();
  EXPECT_EQ(count(log, "open to other local users"), 1u) << log;
  EXPECT_NE(log.find("the data folder " + a.home().string() + " was open to other local users: 4 of its entries narrowed to their owner"),
            std::string::npos)
      << log;

  // Once narrowed, a restart has nothing to say.
  ASSERT_EQ(a.sigterm(), 0);
  ASSERT_TRUE(a.restart());
  EXPECT_EQ(count(a.stderr_text(), "open to other local users"), 1u) << a.stderr_text();
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
