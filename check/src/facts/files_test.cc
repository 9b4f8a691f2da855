/*
 * Runs files_facts against temporary home folders and checks the JSON it returns. Each test points
 * HOME at its own tree before the call, because the folder paths are built from that variable at
 * call time. sized_file makes files of a given length and entry picks one folder's object out of
 * the record.
 */
#include "facts/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "facts/testing/env.h"

namespace facts::files {
namespace {

namespace fs = std::filesystem;
using facts::testing::EnvVar;
using facts::testing::TempDir;

// A sparse file of `size` bytes: the scan counts its length, not its blocks.
void sized_file(const fs::path& p, std::uintmax_t size) {
  // The parent folders have to exist first: an ofstream creates the file but not the folders above
  // it.
  fs::create_directories(p.parent_path());
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

// The reference points into `record`, so the record has to outlive it. The null fallback is static
// for the same reason: a local one would be gone on return.
const Json& entry(const Json& record, const std::string& folder) {
  for (const auto& e : record["folders"]) {
    if (e["folder"] == folder) return e;
  }
  static const Json none;
  return none;
}

// The temporary home has none of the six folders. Each still gets an entry, in the order of
// kFolders, with zero counts.
TEST(FilesFacts, EmptyHomeGivesSixEmptyEntries) {
  TempDir home;
  EnvVar h("HOME", home.path().string());
  const Json r = files_facts();
  ASSERT_EQ(r["folders"].size(), 6u);
  const char* names[] = {"Desktop", "Documents", "Pictures", "Music", "Movies", "Downloads"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r["folders"][i], Json({{"folder", names[i]}, {"gb", 0.0}, {"files", 0}, {"online_only_files", 0},
                                     {"online_only_gb", 0.0}, {"in_onedrive", false}}));
  }
  EXPECT_EQ(r["total_gb"], Json(0.0));
  EXPECT_EQ(r["on_disk_gb"], Json(0.0));
  EXPECT_EQ(r["online_only_gb"], Json(0.0));
  EXPECT_EQ(r["files"], 0);
  EXPECT_EQ(r["onedrive"], false);
}

TEST(FilesFacts, SizesCountsAndRounding) {
  TempDir home;
  EnvVar h("HOME", home.path().string());
  sized_file(home.path() / "Documents" / "big.bin", 1073741824);
  sized_file(home.path() / "Pictures" / "a" / "b" / "quarter.bin", 268435456);  // 0.25 rounds away from zero
  sized_file(home.path() / "Pictures" / "empty", 0);
  sized_file(home.path() / "Music" / "x", 10);
  const Json r = files_facts();
  EXPECT_EQ(entry(r, "Documents")["gb"], Json(1.0));
  EXPECT_EQ(entry(r, "Documents")["files"], 1);
  EXPECT_EQ(entry(r, "Pictures")["gb"], Json(0.3));
  EXPECT_EQ(entry(r, "Pictures")["files"], 2);
  EXPECT_EQ(r["files"], 4);
  // 1 GiB + 0.25 GiB + 10 bytes is just over 1.25, which rounds to 1.3. The fourth file is the
  // empty one, which counts although it adds no bytes.
  EXPECT_EQ(r["total_gb"], Json(1.3));
  EXPECT_EQ(r["on_disk_gb"], r["total_gb"]);
}

TEST(FilesFacts, LinksAreNeverFollowed) {
  TempDir home, elsewhere;
  EnvVar h("HOME", home.path().string());
  sized_file(elsewhere.path() / "huge", 5ull << 30);
  fs::create_directories(home.path() / "Desktop");
  fs::create_directory_symlink(elsewhere.path(), home.path() / "Desktop" / "link-to-folder");
  fs::create_symlink(elsewhere.path() / "huge", home.path() / "Desktop" / "link-to-file");
  // A folder that is itself a link to one already scanned.
  fs::create_directory_symlink(home.path() / "Desktop", home.path() / "Movies");
  const Json r = files_facts();
  // Desktop holds nothing but links, and the walk skips them before counting, so the 5 GiB file
  // elsewhere stays out.
  EXPECT_EQ(entry(r, "Desktop")["files"], 0);
  EXPECT_EQ(r["total_gb"], Json(0.0));
}

TEST(FilesFacts, UnreadableSubfolderIsLeftOut) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir home;
  EnvVar h("HOME", home.path().string());
  sized_file(home.path() / "Downloads" / "locked" / "secret", 100);
  sized_file(home.path() / "Downloads" / "open" / "file", 100);
  sized_file(home.path() / "Downloads" / "zz", 100);
  fs::permissions(home.path() / "Downloads" / "locked", fs::perms::none);
  const Json r = files_facts();
  // Restored before the check, so that the tree can be listed and deleted again whatever the
  // outcome.
  fs::permissions(home.path() / "Downloads" / "locked", fs::perms::owner_all);
  EXPECT_EQ(entry(r, "Downloads")["files"], 2);
}

// The folders themselves do not exist here: the flag comes from the path text alone, whatever its
// letter case.
TEST(FilesFacts, OneDriveInThePath) {
  TempDir root;
  const fs::path home = root.path() / "My OneDrive";
  fs::create_directories(home);
  EnvVar h("HOME", home.string());
  const Json r = files_facts();
  EXPECT_EQ(entry(r, "Music")["in_onedrive"], true);
  EXPECT_EQ(r["onedrive"], true);
}

TEST(FilesFacts, WithoutHomeTheNamesAreRelative) {
  TempDir work;
  EnvVar h("HOME", "");
  const fs::path old = fs::current_path();
  fs::current_path(work.path());
  sized_file(work.path() / "Desktop" / "f", 1);
  const Json r = files_facts();
  // The working folder belongs to the whole process, so it is put back before later tests run.
  fs::current_path(old);
  EXPECT_EQ(entry(r, "Desktop")["files"], 1);
}

}  // namespace
}  // namespace facts::files
