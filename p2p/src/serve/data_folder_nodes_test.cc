// The data folder belongs to its owner alone: a node makes it so from the
// start, and narrows one an older build or a copy left open, saying so once.
// A folder the node can't use stops it with an error that names it and says
// what to do; the temporaries of writes a kill cut short are gone at start.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/testing/ended_process.h"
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

TEST_F(DataFolder, TemporariesOfWritesAKillCutShortAreGoneAtStart) {
  Node a("alpha");
  const std::string dead = std::to_string(qiv_p2p_base::testing::ended_process());
  const std::string live = std::to_string(::getpid());
  const fs::path repo_place = a.home() / "versions" / std::string(40, 'c');
  fs::create_directories(a.home() / "talks");
  fs::create_directories(a.home() / "notes");
  fs::create_directories(repo_place);
  const std::vector<fs::path> left = {a.home() / ("people.tmp." + dead + ".0"),
                                      a.home() / "talks" / (std::string(64, 'd') + ".tmp." + dead + ".3"),
                                      a.home() / "notes" / (std::string(32, 'a') + ".tmp." + dead + ".1"),
                                      repo_place / ("root.tmp." + dead + ".2")};
  // A client command writing the versions store without a node runs on.
  const fs::path running = repo_place / ("root.tmp." + live + ".4");
  for (const auto& path : left) std::ofstream(path) << "cut";
  std::ofstream(running) << "being written";
  ASSERT_TRUE(a.start());
  for (const auto& path : left) {
    EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_NE(a.stderr_text().find("removed \"" + path.string() + "\", left by a write that didn't finish"),
              std::string::npos)
        << a.stderr_text();
  }
  EXPECT_TRUE(fs::exists(running));
}

// A tmpfs of its own in a mount namespace of this process, filled: false
// when the system doesn't allow it.
bool full_disk_at(const fs::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  fs::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
  std::ofstream fill(folder / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
  return true;
}

TEST_F(DataFolder, AFolderTheNodeCantUseIsNamedWithWhatToDo) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;  // false: skipped here
    std::string told;                            // after "Error: "
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; return true; },
       "the data folder {} is not a folder (a file is there or on its way): move that file away, or set QIV_P2P_HOME "
       "to another folder",
       "Not a directory (os error 20)"},
      {"a file above it", [](const fs::path& p) {
         fs::remove(p.parent_path());
         std::ofstream(p.parent_path()) << "x";
         return true;
       },
       "the data folder {} is not a folder (a file is there or on its way): move that file away, or set QIV_P2P_HOME "
       "to another folder",
       ""},
      {"not this user's",
       [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
         return ::geteuid() != 0;
       },
       "this user may not write in the data folder {}: give it back to this user (chown, chmod u+rwx), or set "
       "QIV_P2P_HOME to a folder of this user's",
       "Permission denied (os error 13)"},
      {"a full disk", full_disk_at,
       "the disk of the data folder {} is full: free some space on it and start again",
       "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/qiv-unusable-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path folder = fs::path(tmpl) / "above" / "data";
    fs::create_directories(folder.parent_path());
    if (!c.make(folder)) {
      std::cout << c.what << " skipped: not possible here\n";
      continue;
    }
    Node a("alpha", {{"QIV_P2P_HOME", folder.string()}});
    EXPECT_FALSE(a.start());
    const std::string err = a.stderr_text();
    std::string told = c.told;
    told.replace(told.find("{}"), 2, folder.string());
    EXPECT_NE(err.find("Error: " + told + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    ::umount2(folder.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, ignored);
    fs::remove_all(tmpl, ignored);
  }
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
