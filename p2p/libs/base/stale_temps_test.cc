/*
 * Checks which file names yield a writer's process id, and which files a sweep then deletes from
 * real folders. The sweep test pairs the id of an ended process with the test's own, live one, so
 * that names of the same form differ only in whether their writer runs.
 */
#include "base/stale_temps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/store.h"
#include "base/testing/ended_process.h"
#include "base/testing/temp_home.h"

namespace qiv_p2p_base::stale_temps {
namespace {

namespace fs = std::filesystem;

TEST(StaleTemps, TheNames) {
  EXPECT_EQ(writer_of(store::temp_path("people.json", 3).filename().string()), ::getpid());
  EXPECT_EQ(writer_of(store::temp_path("root", 0).filename().string()), ::getpid());
  EXPECT_EQ(writer_of("a.tmp.12.0"), 12);
  // Each name breaks one part of the form: a missing or non-numeric field, nothing before ".tmp",
  // a different suffix, a zero id, or an id that overflows.
  for (const char* other : {"a.tmp.12", "a.tmp.x.0", "a.tmp.12.", ".tmp.12.0", "a.tmpx.12.0", "a.tmp.0.1",
                            "a.tmp.99999999999999999999.1", "report.pdf", "a.tmp..1"})
    EXPECT_EQ(writer_of(other), std::nullopt) << other;
}

// The file in "sub" has an ended writer but stays, since the sweep doesn't descend into
// subfolders.
TEST(StaleTemps, OnlyThoseOfEndedWritersGo) {
  testing::TempHome home;
  const fs::path top = home.path(), talks = home.path() / "talks";
  fs::create_directories(talks / "sub");
  const std::string dead = std::to_string(testing::ended_process());
  const std::string alive = std::to_string(::getpid());
  for (const fs::path& p : {top / ("people.tmp." + dead + ".0"), talks / ("t.tmp." + dead + ".7"),
                            top / ("key.tmp." + alive + ".1"), top / "people.json", talks / "sub" / ("x.tmp." + dead + ".1")})
    std::ofstream(p) << "x";
  // A folder and a link with an ended writer's id pass the name and process checks, so only the
  // file type keeps them.
  fs::create_directory(top / ("folder.tmp." + dead + ".2"));
  fs::create_symlink(top / "people.json", top / ("link.tmp." + dead + ".3"));

  // The missing folder must add nothing and raise no error.
  auto removed = remove_stale({top, talks, top / "missing"});
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{top / ("people.tmp." + dead + ".0"), talks / ("t.tmp." + dead + ".7")}));
  // symlink_status looks at the link itself, so its target can't stand in for it.
  for (const fs::path& kept : {top / ("key.tmp." + alive + ".1"), top / "people.json",
                               talks / "sub" / ("x.tmp." + dead + ".1"), top / ("folder.tmp." + dead + ".2"),
                               top / ("link.tmp." + dead + ".3")})
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
}

}  // namespace
}  // namespace qiv_p2p_base::stale_temps
