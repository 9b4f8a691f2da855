// Part files left in a downloads folder: which ones a start removes (those
// no live writer holds, of any age) and which it leaves (held ones, names
// of other forms, links); and a writer whose claim a start removed before
// it held it.
#include "base/stale_parts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/part_lock.h"

namespace qiv_p2p_base::stale_parts {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qiv-stale-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StaleParts, RemovesWhatNoOneHoldsOfAnyAgeAndNothingElse) {
  const fs::path dir = fresh_dir();
  const fs::path outside = fresh_dir();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto file = [&](const std::string& name) { std::ofstream(dir / name) << "part"; };
  // Left by this node's killed transfers, or another's: old and fresh alike.
  file(".fresh.bin.qiv-part");
  file(".old.bin.qiv-part");
  fs::last_write_time(dir / ".old.bin.qiv-part", old);
  file(".fresh.bin (1).qiv-part");
  fs::create_directories(dir / ".photos.qiv-part" / "inner");
  std::ofstream(dir / ".photos.qiv-part" / "inner" / "a.jpg") << "a";
  // Written now by a node that shares the folder.
  file(".live.bin.qiv-part");
  fs::create_directories(dir / ".live-folder.qiv-part");
  std::optional<part_lock::PartLock> live_file;
  if (auto held = part_lock::PartLock::claimed(dir / ".live.bin.qiv-part")) live_file.emplace(std::move(*held));
  auto live_folder = part_lock::PartLock::claimed(dir / ".live-folder.qiv-part");
  ASSERT_TRUE(live_file && live_folder);
  // Not part files of ours, whatever their age.
  for (const char* mine_not : {"mine.qiv-part", ".mine", ".mine.qiv-part.bak"}) {
    file(mine_not);
    fs::last_write_time(dir / mine_not, old);
  }
  std::ofstream(outside / "target") << "kept";
  fs::create_symlink(outside / "target", dir / ".link.qiv-part");

  std::vector<fs::path> removed = remove_stale(dir);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir / ".fresh.bin (1).qiv-part", dir / ".fresh.bin.qiv-part",
                                           dir / ".old.bin.qiv-part", dir / ".photos.qiv-part"}));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".link.qiv-part", ".live-folder.qiv-part",
                                                     ".live.bin.qiv-part", ".mine",
                                                     ".mine.qiv-part.bak", "mine.qiv-part"}));
  EXPECT_TRUE(fs::exists(outside / "target"));

  // Once its writer is gone (a killed node's lock goes with it), it is left
  // behind like the others.
  live_file.reset();
  EXPECT_EQ(remove_stale(dir), std::vector<fs::path>{dir / ".live.bin.qiv-part"});
  EXPECT_TRUE(remove_stale(dir / "no such folder").empty());
  fs::remove_all(dir);
  fs::remove_all(outside);
}

// A start may remove a part between its claim and its lock: the writer
// learns so once it holds the lock, and never writes into a removed file.
TEST(StaleParts, AClaimRemovedBeforeItWasHeldIsTold) {
  const fs::path dir = fresh_dir();
  const fs::path part = dir / ".a.bin.qiv-part";
  std::ofstream(part) << "";
  int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(remove_stale(dir), std::vector<fs::path>{part});
  auto held = part_lock::hold(fd, part);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), "the part went while it was claimed");
  ::close(fd);

  std::ofstream(part) << "";
  fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_TRUE(part_lock::hold(fd, part));
  EXPECT_TRUE(remove_stale(dir).empty());
  ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qiv_p2p_base::stale_parts
