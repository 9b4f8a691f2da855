/*
 * Checks the record file rules against real files in a temporary home, with a check that accepts
 * text beginning with "ok". One test follows a single file through damage to its main file and
 * then to its copy. A table runs the repair at start over combinations of main file and copy,
 * comparing the message and the files left behind. The last test covers set-aside names that are
 * already taken.
 */
#include "base/record_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_home.h"

namespace qiv_p2p_base::record_file {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// A record that reads when it starts with "ok".
support::Status starts_ok(std::string_view bytes) {
  if (!bytes.starts_with("ok")) return support::fail("not ok");
  return {};
}

TEST(RecordFile, ADamagedFileIsNeverWrittenOverAndItsGoodCopyStandsIn) {
  TempHome home;
  const fs::path file = home.path() / "r.json";
  // Neither file exists yet: that is success without a value, not an error.
  EXPECT_EQ(*read(file, starts_ok), std::nullopt);
  ASSERT_TRUE(write(file, "ok 1"));
  EXPECT_EQ(home.read("r.json.good"), "ok 1");

  home.write("r.json", "ok 1 cut");
  // "ok 1 cut" would still pass starts_ok; the single letter "o" is what fails it.
  home.write("r.json", "o");
  EXPECT_EQ(*read(file, starts_ok), "ok 1");
  // The good copy reads at this point, yet a change is refused because the main file is damaged.
  auto change = to_change(file, starts_ok);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().to_string(), file.string() + " doesn't read: kept as it is, nothing written over it: not ok");

  // Both damaged: the reader is told, not given an empty record.
  home.write("r.json.good", "");
  auto neither = read(file, starts_ok);
  ASSERT_FALSE(neither);
  // The reason shown is the main file's "not ok", not the copy's "it is empty".
  EXPECT_EQ(neither.error().to_string(), file.string() + " doesn't read: not ok");
}

TEST(RecordFile, MendAtStart) {
  // One starting state and its outcome. An empty `said` means mend reports nothing; an empty
  // string in `file`, `good` or `aside` means a file without bytes, unlike null.
  struct Case {
    const char* what;
    const char* file;  // null: none
    const char* good;  // null: none
    std::string said;  // after the path
    const char* left;  // the file afterwards; null: none
    const char* aside;  // r.json.damaged; null: none
  } cases[] = {
      {"reads", "ok", "ok old", "", "ok", nullptr},
      {"missing, no copy", nullptr, nullptr, "", nullptr, nullptr},
      {"damaged, good copy", "bad", "ok old", " didn't read (not ok): set aside as r.json.damaged; its last good copy is used",
       "ok old", "bad"},
      {"empty, no copy", "", nullptr, " didn't read (it is empty): set aside as r.json.damaged; no good copy: it starts empty",
       nullptr, ""},
      // A kill between the move aside and the copy put back.
      {"missing, good copy", nullptr, "ok old", " was missing: its last good copy is put back", "ok old", nullptr},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path file = home.path() / "r.json";
    if (c.file) home.write("r.json", c.file);
    if (c.good) home.write("r.json.good", c.good);
    auto said = mend(file, starts_ok, "it starts empty");
    // The path is put in front only when a message is expected, since each one begins with the
    // file it is about. c.what names the failing row.
    EXPECT_EQ(said.value_or(""), c.said.empty() ? "" : file.string() + c.said) << c.what;
    EXPECT_EQ(fs::exists(file), c.left != nullptr) << c.what;
    if (c.left) {
      EXPECT_EQ(home.read("r.json"), c.left) << c.what;
    }
    // Checked in the rows without damage too, where no set-aside file may turn up.
    EXPECT_EQ(fs::exists(home.path() / "r.json.damaged"), c.aside != nullptr) << c.what;
    if (c.aside) {
      EXPECT_EQ(home.read("r.json.damaged"), c.aside) << c.what;
    }
  }
}

TEST(RecordFile, AnEarlierSetAsideFileIsKeptAndADamagedGoodCopyGoesAsideToo) {
  TempHome home;
  const fs::path file = home.path() / "r.json";
  home.write("r.json.damaged", "first");
  home.write("r.json", "second");
  home.write("r.json.good", "third");
  // r.json.damaged is taken, so the main file becomes "r.json (1).damaged". The copy's own name is
  // free, so it becomes r.json.good.damaged. Both reports share one line, closed by the `without`
  // text.
  EXPECT_EQ(mend(file, starts_ok, "it starts empty").value_or(""),
            file.string() + " didn't read (not ok): set aside as r.json (1).damaged; " +
                (home.path() / "r.json.good").string() +
                " didn't read (not ok): set aside as r.json.good.damaged; it starts empty");
  EXPECT_EQ(home.read("r.json.damaged"), "first");
  EXPECT_EQ(home.read("r.json (1).damaged"), "second");
  EXPECT_EQ(home.read("r.json.good.damaged"), "third");
  EXPECT_FALSE(fs::exists(file));
  // With both files moved away, a change may start from nothing again.
  EXPECT_EQ(*to_change(file, starts_ok), std::nullopt);
}

}  // namespace
}  // namespace qiv_p2p_base::record_file
