/*
 * Compares the two compiled-in levels with their source files and with literal values, so an edit
 * to a pinned part of a level file needs a matching edit here. The lookups go through const
 * references, where operator[] must not be given a missing key; members that may be absent are
 * therefore tested with contains() first.
 */
#include "levels/builtin.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace level {
namespace {

// Keeps file order and duplicates, so comparing the result checks the sequence of the steps as
// well as their presence.
std::vector<std::string> step_ids(const facts::Json& level) {
  std::vector<std::string> ids;
  for (const auto& s : level["steps"]) ids.push_back(s["id"].get<std::string>());
  return ids;
}

const facts::Json& step(const facts::Json& level, std::string_view id) {
  for (const auto& s : level["steps"]) {
    if (s["id"] == id) return s;
  }
  // Static, so the returned reference stays valid. ADD_FAILURE is used because it records the
  // failure without returning, which FAIL cannot do in a function with a result.
  static const facts::Json none;
  ADD_FAILURE() << "no step " << id;
  return none;
}

TEST(BuiltinLevels, OnlyTheExactMacIdSelectsTheMacLevel) {
  // The near misses (one letter more, one letter less, other case, empty) show that the id is
  // compared whole and exactly, not by prefix.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"os-beside-macos", "os-beside-macos"},     {"os-beside-windows", "os-beside-windows"},
      {"", "os-beside-windows"},                  {"os-beside-macosx", "os-beside-windows"},
      {"os-beside-maco", "os-beside-windows"},    {"OS-BESIDE-MACOS", "os-beside-windows"},
  };
  for (const auto& [asked, got] : cases) EXPECT_EQ(builtin(asked)["id"], got) << asked;
  // Equal addresses show that an unknown id gets the same parsed object, not a second copy.
  EXPECT_EQ(&builtin("x"), &builtin("os-beside-windows"));
}

TEST(BuiltinLevels, CompiledTextsAreTheLevelFilesByteForByte) {
  for (const std::string name : {"os-beside-windows", "os-beside-macos"}) {
    // Binary mode prevents newline translation, which would hide a difference in bytes. A file
    // that cannot be opened yields empty text and so fails against a non-empty level.
    std::ifstream in(std::string(QIV_LEVELS_SOURCE) + "/" + name + ".json", std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(builtin_text(name), file.str()) << name;
  }
}

TEST(BuiltinLevels, WindowsLevel) {
  const auto& w = builtin("os-beside-windows");
  EXPECT_EQ(w["level"], 0);
  EXPECT_EQ(w["version"], "2026.11.25");
  EXPECT_EQ(w["title"], "Brannoc OS beside Windows");
  EXPECT_EQ(w["for"], "Your own Brannoc system, with Windows still there when you want it. You choose which one when the computer starts.");
  EXPECT_EQ(w["size_mb"], 6300);
  EXPECT_EQ(w["needs"], facts::Json::array({"engine"}));
  EXPECT_EQ(w["status"]["command"], facts::Json::array({"qiv-check", "--steps"}));
  // The extra parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ(w["hands"], (facts::Json{{"qiv-check", "<stradel>/qiv-check.exe"}, {"hands.ps1", "<data>/hands.ps1"}}));
  EXPECT_EQ(w["todo"].size(), 2u);
  // The order is part of the expectation: room is made before the installer is fetched, and the
  // restart comes last.
  EXPECT_EQ(step_ids(w), (std::vector<std::string>{"get-app", "table-before", "files-copy", "bitlocker-key",
                                                    "bitlocker-off", "fast-startup-off", "room-cleanup", "room-unpin",
                                                    "make-room", "firmware", "secure-boot-off", "get-installer",
                                                    "install-beside", "restart-install"}));

  std::vector<std::string> fits;
  for (const auto& f : w["fits"]) fits.push_back(f["fact"].get<std::string>());
  EXPECT_EQ(fits, (std::vector<std::string>{"os", "arch", "firmware.mode", "disks[windows].style",
                                             "disks[windows].unallocated_gb"}));
  // Index 4 is "disks[windows].unallocated_gb", the last entry of the list checked above.
  EXPECT_EQ(w["fits"][4]["atLeast"], 39.2);

  const auto& app = step(w, "get-app");
  // A null plan differs from an absent one: get-app carries the member as null together with a
  // `noPlan` text, while table-before and get-installer have no such member at all.
  EXPECT_TRUE(app["run"]["plan"].is_null());
  EXPECT_TRUE(app["run"]["noPlan"].is_string());
  EXPECT_EQ(app["built"], false);
  // Braces whose items are all pairs led by a string become an object; the inner pair of plain
  // strings becomes an array.
  EXPECT_EQ(app["check"], (facts::Json{{"command", {"qiv-check", "--version"}}, {"exits", 0}}));
  EXPECT_FALSE(step(w, "table-before")["run"].contains("plan"));
  EXPECT_FALSE(step(w, "get-installer")["run"].contains("plan"));
  EXPECT_EQ(step(w, "bitlocker-key")["when"],
            (facts::Json{{"fact", "drives[windows].bitlocker"}, {"in", {"off", "not_encryptable"}}}));
  EXPECT_EQ(step(w, "room-unpin")["when"]["isNot"], "room-unpin");
  EXPECT_EQ(step(w, "fast-startup-off")["undo"]["command"],
            facts::Json::array({"qiv-check", "--do", "fast-startup-on"}));
  EXPECT_EQ(step(w, "secure-boot-off")["walk"]["match"], "maker");
  EXPECT_EQ(step(w, "secure-boot-off")["walk"]["file"], "services/check/data/secure-boot.json");
  // The doubled backslash is C++ escaping; the value holds a single one.
  EXPECT_EQ(step(w, "install-beside")["run"]["command"][4], "<data>\\omarchy.iso");
  EXPECT_EQ(step(w, "files-copy")["check"]["word"], "I have a copy");
}

TEST(BuiltinLevels, MacLevel) {
  const auto& m = builtin("os-beside-macos");
  EXPECT_EQ(m["version"], "2026.11.26");
  EXPECT_EQ(m["title"], "Brannoc OS beside macOS");
  // Both levels must carry equal status and artifacts, so a change to either belongs in both
  // files.
  EXPECT_EQ(m["status"], builtin("os-beside-windows")["status"]);
  EXPECT_EQ(m["artifacts"], builtin("os-beside-windows")["artifacts"]);
  EXPECT_EQ(m["hands"], (facts::Json{{"qiv-check", "<stradel>/Contents/MacOS/qiv-check"}}));
  EXPECT_FALSE(m.contains("todo"));
  EXPECT_EQ(step_ids(m), (std::vector<std::string>{"get-app", "table-before", "files-copy", "make-room",
                                                    "get-installer", "install-beside", "restart-install"}));
  EXPECT_EQ(m["fits"][2], (facts::Json{{"fact", "mac.t2"}, {"is", false},
                                        {"yes", "It has no T2 chip, so it starts Brannoc OS as it is."},
                                        {"no", "Macs with Apple's T2 chip need a Linux kernel Brannoc doesn't carry yet."}}));
  EXPECT_FALSE(step(m, "get-app").contains("run"));
  // Steps without `run` are passed over; where it is present, the plan must be exactly ["--plan"].
  for (const auto& s : m["steps"]) {
    if (s.contains("run")) {
      EXPECT_EQ(s["run"]["plan"], facts::Json::array({"--plan"})) << s["id"];
    }
  }
}

TEST(BuiltinLevels, EveryStepHasItsRequiredMembersAndKnownWords) {
  for (const auto* id : {"os-beside-windows", "os-beside-macos"}) {
    const auto& level = builtin(id);
    const auto& omarchy = level["artifacts"]["omarchy"];
    EXPECT_TRUE(omarchy["url"].get<std::string>().starts_with("https://"));
    EXPECT_TRUE(omarchy["url"].get<std::string>().ends_with("/omarchy-4.5.0-x86.iso"));
    // An empty text would pass this line, so the length is checked too: 64 lower-case hex digits
    // are the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(omarchy["sha256"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(omarchy["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(omarchy["size_mb"], 6238);
    for (const auto& s : level["steps"]) {
      for (const auto* member : {"id", "title", "say", "who"}) EXPECT_TRUE(s[member].is_string()) << id << " " << member;
      EXPECT_TRUE(s["who"] == "run" || s["who"] == "person") << s["id"];
      // Only these two steps are asked about once; a new step is expected to say "each" unless it
      // is added here.
      const bool once = s["id"] == "get-app" || s["id"] == "table-before";
      EXPECT_EQ(s["ask"], once ? "once" : "each") << s["id"];
      // For a Json, size() is 0 for null and the member count for an object, so a null undo or one
      // with two members fails.
      EXPECT_EQ(s["undo"].size(), 1u) << s["id"];
    }
    // The value is text; a JSON number 42 would not compare equal.
    EXPECT_EQ(step(level, "make-room")["input"]["value"], "42");
    EXPECT_EQ(step(level, "restart-install")["restarts"], true);
  }
}

}  // namespace
}  // namespace level
