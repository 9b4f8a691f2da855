/*
 * Runs the Mac and Windows rules over small hand-written facts records and checks the state and
 * why that the steps end up with. Most tests hand a level, the facts and a hand-filled StepContext
 * to stated_mac or stated_windows, so they need no disk tools, and states_of folds the result into
 * a map of pairs. The StepContext tests go the whole way instead: StandIns sets up recorded tools
 * and a temporary product folder, and step_context and step_states read from there.
 */
#include "steps/states.h"

#include <gtest/gtest.h>

#include "levels/builtin.h"
#include "steps/testing/stand_ins.h"

namespace level {
namespace {

using facts::Json;
using steps::testing::StandIns;

// id -> [state, why or "" when there is none]
using States = std::map<std::string, std::pair<std::string, std::string>>;

// Every step must be an object with an `id` and a `state`, so this suits the built-in levels and
// not the odd entries of StatedLevels. A missing `why` and an empty one both become "".
States states_of(const Json& level) {
  States out;
  for (const auto& s : level["steps"]) {
    out[s["id"]] = {s["state"], s.contains("why") ? s["why"].get<std::string>() : std::string()};
  }
  return out;
}

Json mac_facts() {
  return Json::parse(R"({"system": "mac", "mac": {"container": {"size_gb": 233.5}}})");
}

// A blank context has `local` false, so what only this Mac's folder or disks could tell comes out
// unknown, not needed. The whole map is compared: a step added to or dropped from the built-in
// level fails here until the expectation follows.
TEST(MacStates, FactsFromAnotherMac) {
  const Json level = stated_mac(builtin("os-beside-macos"), mac_facts(), StepContext{});
  EXPECT_EQ(
      states_of(level),
      (States{
          {"get-app", {"done", "qiv-check is running."}},
          {"table-before", {"unknown", "Only this Mac's Brannoc folder can say."}},
          {"files-copy", {"needed", "Only you know whether your files have a copy."}},
          {"make-room", {"unknown", "Only this Mac's diskutil can say how much room macOS gives."}},
          {"get-installer", {"unknown", ""}},
          {"install-beside", {"unknown", ""}},
          {"restart-install", {"needed", ""}},
      }));
  EXPECT_EQ(level["id"], "os-beside-macos");  // the rest of the level stays as it was
  EXPECT_EQ(level["steps"][0]["title"], builtin("os-beside-macos")["steps"][0]["title"]);

  // A null container is an answer in itself: make-room is blocked, where the same blank context
  // with a container gave unknown.
  Json no_container = mac_facts();
  no_container["mac"]["container"] = nullptr;
  EXPECT_EQ(
      states_of(stated_mac(builtin("os-beside-macos"), no_container, StepContext{}))["make-room"],
      std::make_pair(
          std::string("blocked"),
          std::string(
              "macOS's disk isn't APFS, or couldn't be read: a person can look with you.")));
}

TEST(MacStates, ThisMacsFolderAndPlans) {
  // Each member answers for one step: layout_written for table-before, installer for
  // get-installer, staged for install-beside and room_plan for make-room. For the installer it is
  // enough that the path is set.
  StepContext c;
  c.local = true;
  c.layout_written = true;
  c.installer = "/x/omarchy.iso";
  c.staged = true;
  // `ok` with an empty `will` means that nothing is left to do, so make-room is done and `say`
  // becomes its why.
  c.room_plan =
      Json::parse(R"({"ok": true, "will": [], "say": "There's 42.0 GB of room already."})");
  States s = states_of(stated_mac(builtin("os-beside-macos"), mac_facts(), c));
  EXPECT_EQ(s["table-before"],
            std::make_pair(std::string("done"), std::string("The layout before is written down.")));
  EXPECT_EQ(s["make-room"],
            std::make_pair(std::string("done"), std::string("There's 42.0 GB of room already.")));
  EXPECT_EQ(s["get-installer"],
            std::make_pair(std::string("done"),
                           std::string("It's downloaded (its check compares the hash).")));
  EXPECT_EQ(
      s["install-beside"],
      std::make_pair(std::string("done"),
                     std::string("Brannoc's installer is set up and starts at the next start.")));

  // With only `local` set, a missing layout, installer or staged volume now counts as needed,
  // where facts from elsewhere give unknown.
  c = StepContext{};
  c.local = true;
  // `ok` true with work in `will` gives needed, and `say` is dropped: "Ready." does not show up.
  // Of two refusals just one text becomes the why, and with `refuses` empty `say` supplies it.
  // `ok` must be the boolean true, so the text "yes" blocks, without a why because the plan offers
  // none. An empty object counts as no plan and gives unknown.
  const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> plans{
      {R"({"ok": true, "will": ["Shrink."], "say": "Ready."})", {"needed", ""}},
      {R"({"ok": false, "refuses": ["First.", "Second."], "say": "First."})",
       {"blocked", "First."}},
      {R"({"ok": false, "refuses": [], "say": "The disk isn't APFS."})",
       {"blocked", "The disk isn't APFS."}},
      {R"({"ok": "yes", "will": []})", {"blocked", ""}},
      {R"({})", {"unknown", "Only this Mac's diskutil can say how much room macOS gives."}},
  };
  for (const auto& [plan, want] : plans) {
    c.room_plan = Json::parse(plan);
    s = states_of(stated_mac(builtin("os-beside-macos"), mac_facts(), c));
    EXPECT_EQ(s["make-room"], want) << plan;
    EXPECT_EQ(s["table-before"].first, "needed");
    EXPECT_EQ(s["get-installer"].first, "needed");
    EXPECT_EQ(s["install-beside"].first, "needed");
  }
}

TEST(StatedLevels, UnknownStepsAndOddEntries) {
  // "bitlocker-key" is a step of the Windows level, so the Mac rules answer it as one they don't
  // know. A step without an id is unknown too, and the old `why` and `state` of the last entry are
  // overwritten.
  Json level = Json::parse(
      R"({"id": "x", "steps": [{"id": "bitlocker-key"}, {"title": "no id"}, "not a step",
                                                   {"id": "get-app", "why": "old", "state": "old"}]})");
  const Json stated = stated_mac(level, mac_facts(), StepContext{});
  EXPECT_EQ(stated["steps"][0], Json({{"id", "bitlocker-key"},
                                      {"state", "unknown"},
                                      {"why", "qiv-check doesn't know this step yet."}}));
  EXPECT_EQ(stated["steps"][1]["state"], "unknown");
  EXPECT_EQ(stated["steps"][2], "not a step");  // passed through as it is
  EXPECT_EQ(stated["steps"][3]["why"], "qiv-check is running.");
  // A `steps` that is not an array comes back as an empty one, and null facts are accepted on the
  // way.
  EXPECT_EQ(stated_windows(Json::parse(R"({"steps": {"id": "get-app"}})"), Json(),
                           StepContext{})["steps"],
            Json::array());

  EXPECT_EQ(stated_mac(Json::array({1}), mac_facts(), StepContext{}), Json::array({1}));

  // Comparing the whole object shows that an empty why leaves no `why` key behind, which states_of
  // could not tell.
  Json step = Json::object();
  set_state(step, "needed", "");
  EXPECT_EQ(step, Json({{"state", "needed"}}));
  Json text = "a step";
  set_state(text, "needed", "why");
  EXPECT_EQ(text, "a step");
}

// `extra` is applied as a merge patch: objects merge member by member, but an array replaces the
// old one whole. A test that passes one drive therefore gets exactly that drive, while the
// firmware, the disks and the rest keep the values below.
Json windows_facts(const char* extra = "{}") {
  Json f =
      Json::parse(R"({"system": "windows", "computer": {"maker": "Dell Inc.", "model": "XPS 13"},
      "firmware": {"secure_boot": "on"}, "windows": {"fast_startup": true},
      "drives": [{"windows": true, "letter": "D:", "bitlocker": "on", "free_gb": 10},
                 {"windows": false, "letter": "E:"},
                 {"windows": true, "bitlocker": "off", "free_gb": 50}],
      "disks": [{"windows": true, "unallocated_gb": 2}, {"windows": false, "unallocated_gb": 300}]})");
  f.merge_patch(Json::parse(extra));
  return f;
}

States windows_states(const Json& f, const StepContext& c = {}) {
  return states_of(stated_windows(builtin("os-beside-windows"), f, c));
}

TEST(WindowsStates, TheLastWindowsDriveDecides) {
  // Two drives are marked as Windows and the last one wins. It has no letter, so it is called C:,
  // and its lock is off while that of D: is on. Its 50 GiB free are 53.69 GB; less the 20 left to
  // Windows that is 33.69, which is 8.3 short of 42.
  const States s = windows_states(windows_facts());
  EXPECT_EQ(s.at("bitlocker-key"),
            std::make_pair(std::string("done"), std::string("Drive C: isn't locked.")));
  EXPECT_EQ(s.at("bitlocker-off").second, "Drive C: isn't locked.");
  EXPECT_EQ(s.at("room-cleanup"),
            std::make_pair(std::string("needed"),
                           std::string("About 8.3 GB more is needed on drive C:.")));
  // The 300 GiB unallocated on the other disk do not count. The Windows disk has 2 GiB (2.15 GB),
  // so the room isn't there yet and the shortage on the drive blocks the step.
  EXPECT_EQ(s.at("make-room"),
            std::make_pair(std::string("blocked"), std::string("Free up room first.")));
  EXPECT_EQ(s.at("room-unpin").first, "unknown");
  EXPECT_EQ(s.at("fast-startup-off"), std::make_pair(std::string("needed"), std::string()));
  EXPECT_EQ(s.at("firmware"), std::make_pair(std::string("needed"), std::string()));
  EXPECT_EQ(s.at("secure-boot-off").first, "needed");
  EXPECT_EQ(s.at("table-before"),
            std::make_pair(std::string("unknown"),
                           std::string("Only this computer's Brannoc folder can say.")));
  EXPECT_EQ(s.at("get-app").first, "done");
  EXPECT_EQ(s.at("restart-install").first, "needed");
}

TEST(WindowsStates, Room) {
  // 63 GiB free leaves 47.65 GB beyond Windows' 20: enough to make the room.
  States s = windows_states(windows_facts(R"({"drives": [{"windows": true, "free_gb": 63}]})"));
  EXPECT_EQ(s.at("room-cleanup"),
            std::make_pair(std::string("done"), std::string("There's room enough.")));
  EXPECT_EQ(s.at("make-room"), std::make_pair(std::string("needed"), std::string()));

  // 39.2 GiB unallocated is 42.09 GB: there; 38 GiB (40.80 GB) is not.
  s = windows_states(windows_facts(R"({"disks": [{"windows": true, "unallocated_gb": 39.2}]})"));
  // Once the room exists on the Windows disk, the drive's free space no longer matters: the 50 GiB
  // drive is still 8.3 GB short by itself, yet all three room steps are done.
  EXPECT_EQ(s.at("make-room"),
            std::make_pair(std::string("done"),
                           std::string("There's 42 GB of empty room beside Windows.")));
  EXPECT_EQ(s.at("room-unpin"),
            std::make_pair(std::string("done"), std::string("The room is already there.")));
  EXPECT_EQ(s.at("room-cleanup").first, "done");
  s = windows_states(windows_facts(R"({"disks": [{"windows": true, "unallocated_gb": 38}]})"));
  // The 40.80 GB are not topped up with the 33.69 GB that the drive could give, though together
  // they would pass 42.
  EXPECT_EQ(s.at("make-room").first, "blocked");
  // Here 90 GiB free are 96.64 GB, or 76.64 beyond Windows' 20, so the room can be made: the step
  // is needed, not blocked.
  s = windows_states(
      windows_facts(R"({"drives": [{"windows": true, "room_after_gb": 8.5, "free_gb": 90}]})"));
  EXPECT_EQ(s.at("make-room"),
            std::make_pair(std::string("needed"), std::string()));  // 9.1 GB is not the room

  // No drive at all: C: and nothing free.
  s = windows_states(Json::parse(R"({"system": "windows"})"));
  // With nothing free, the spare space counts as 0 and not as 20 below it, so 42 GB are missing
  // and not 62.
  EXPECT_EQ(s.at("room-cleanup").second, "About 42 GB more is needed on drive C:.");
  EXPECT_EQ(s.at("bitlocker-key"),
            std::make_pair(std::string("unknown"),
                           std::string("Couldn't read whether drive C: is locked.")));
  EXPECT_EQ(s.at("firmware"),
            std::make_pair(std::string("unknown"), std::string("Couldn't read Secure Boot.")));
  // A missing `fast_startup` counts as off, unlike a missing drive lock or Secure Boot fact, which
  // gives unknown.
  EXPECT_EQ(s.at("fast-startup-off"),
            std::make_pair(std::string("done"), std::string("Fast Startup is off.")));
}

TEST(WindowsStates, WhatMakeRoomsPlanTells) {
  // 100 GiB free are 107.37 GB, 87.37 beyond Windows' 20, so lack of space blocks nothing here and
  // the cases differ by the plan and `unpinned` alone.
  const Json f = windows_facts(R"({"drives": [{"windows": true, "free_gb": 100}]})");
  StepContext c;
  c.local = true;
  struct Case {
    const char* plan;
    bool unpinned;
    std::pair<std::string, std::string> unpin, make_room;
  };
  // The leading blank joins the note to the why before it; in the last case, where the note stands
  // alone for make-room, substr(1) drops the blank.
  const std::string note =
      " Hibernation and the page file are still off: make-room puts them back (or room-repin on "
      "its own).";
  // One plan feeds two steps. `smallest_windows_allows` must hold a value for room-unpin to be
  // done; null gives unknown. A refusal whose `fix` is "room-unpin" makes that step needed and
  // make-room waits for it, while a refusal without a `fix` blocks both. `unpinned` turns
  // room-unpin to done even under a refusal, but make-room's state still follows the plan, and its
  // why gains the note only when the plan is ok.
  const std::vector<Case> cases{
      {R"({"ok": true, "checks": [{"smallest_windows_allows": 1}]})",
       false,
       {"done", "Nothing is in the way."},
       {"needed", ""}},
      {R"({"ok": true, "checks": [{"smallest_windows_allows": null}]})",
       false,
       {"unknown",
        "Only make-room's plan, with Windows' permission, can tell whether something is in the "
        "way."},
       {"needed", ""}},
      {R"({"ok": false, "fix": "room-unpin", "refuses": ["Files sit at the end."]})",
       false,
       {"needed", "Files sit at the end."},
       {"blocked", "Free the end of the drive first."}},
      {R"({"ok": false, "refuses": ["Windows says no."]})",
       false,
       {"blocked", "Windows says no."},
       {"blocked", "Windows says no."}},
      {R"({"ok": false, "refuses": ["Windows says no."]})",
       true,
       {"done", "Windows says no." + note},
       {"blocked", "Windows says no."}},
      {R"({"ok": true, "checks": [{"smallest_windows_allows": 1}]})",
       true,
       {"done", "Nothing is in the way." + note},
       {"needed", note.substr(1)}},
  };
  for (const auto& k : cases) {
    c.room_plan = Json::parse(k.plan);
    c.unpinned = k.unpinned;
    const States s = windows_states(f, c);
    EXPECT_EQ(s.at("room-unpin"), k.unpin) << k.plan;
    EXPECT_EQ(s.at("make-room"), k.make_room) << k.plan;
  }
}

TEST(WindowsStates, DriveLock) {
  // The columns are the `bitlocker` text, the states of bitlocker-key and bitlocker-off, and the
  // why they share. "decrypting" splits the two: the key step is done, but the drive is not
  // unlocked yet, so the other is still needed. A word the rules don't know gives unknown and is
  // not taken for an unlocked drive.
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> cases{
      {"locked", "needed", "needed", ""},
      {"suspended", "needed", "needed", ""},
      {"not_encryptable", "done", "done", "Drive F: isn't locked."},
      {"decrypting", "done", "needed",
       "Windows is unlocking drive F:. Leave the computer on, and check again later."},
      {"strange", "unknown", "unknown", "Couldn't read whether drive F: is locked."},
  };
  for (const auto& [lock, key, off, why] : cases) {
    Json f = Json::parse(R"({"system": "windows", "drives": [{"windows": true, "letter": "F:"}]})");
    f["drives"][0]["bitlocker"] = lock;
    const States s = windows_states(f);
    EXPECT_EQ(s.at("bitlocker-key"), std::make_pair(key, why)) << lock;
    EXPECT_EQ(s.at("bitlocker-off"), std::make_pair(off, why)) << lock;
  }
}

TEST(WindowsStates, SecureBootWalkNamesTheMaker) {
  const Json level = stated_windows(builtin("os-beside-windows"), windows_facts(), StepContext{});
  for (const auto& s : level["steps"]) {
    if (s["id"] != "secure-boot-off") {
      EXPECT_FALSE(s.contains("walk") && s["walk"].contains("maker")) << s["id"];
      continue;
    }
    const Json& maker = s["walk"]["maker"];
    // The facts say "Dell Inc.", so the entry is found without the maker's text having to equal
    // the guide's name.
    EXPECT_EQ(maker["name"], "Dell");
    EXPECT_EQ(maker["setup_key"], "F2");
    EXPECT_EQ(maker["boot_menu_key"], "F12");
    EXPECT_EQ(maker["steps"].size(), 4u);
    EXPECT_EQ(maker["gotcha"],
              "Leave the boot mode on UEFI: switching to Legacy stops Windows from starting.");
    EXPECT_TRUE(maker["checked"].is_string());
    // The exact count makes a member that is added to the entry fail here until it is checked as
    // well.
    EXPECT_EQ(maker.size(), 6u);
    EXPECT_EQ(s["walk"]["file"],
              "services/check/data/secure-boot.json");  // the walk keeps its own members
  }
  // Without a maker in the facts the walk still gets an entry, the general one.
  const Json none = stated_windows(builtin("os-beside-windows"),
                                   Json::parse(R"({"system": "windows"})"), StepContext{});
  for (const auto& s : none["steps"]) {
    if (s["id"] == "secure-boot-off") {
      EXPECT_EQ(s["walk"]["maker"]["name"], "your computer");
    }
  }
}

TEST(StepContext, ThisMac) {
  // `tools` must outlive every call below, since its environment settings and temporary folder
  // last only as long as it does.
  StandIns tools("macbookpro11-roomy");
  StepContext c = step_context(mac_facts());
  EXPECT_TRUE(c.local);
  EXPECT_FALSE(c.unpinned);
  EXPECT_FALSE(c.layout_written);
  EXPECT_FALSE(c.installer.has_value());
  EXPECT_FALSE(c.staged);
  EXPECT_EQ(c.room_plan["step"], "make-room");
  EXPECT_EQ(c.room_plan["plan"], true);
  // The recorded Mac has its room already, so nothing is left to do; this is what makes make-room
  // done further down.
  EXPECT_EQ(c.room_plan["will"], Json::array());

  std::filesystem::create_directories(tools.product() / "help");
  steps::testing::write_file(tools.product() / "help" / "table-before.txt", "layout");
  // An empty file will do: the installer counts by being there, not by its contents.
  steps::testing::write_file(tools.product() / "omarchy.iso", "");
  // Emptying the log drops the calls of the first step_context, so the check below sees only those
  // made for "linux". The product folder is still read for that system.
  tools.calls();
  c = step_context(Json::parse(R"({"system": "linux"})"));
  EXPECT_TRUE(c.layout_written);
  EXPECT_EQ(c.installer, (tools.product() / "omarchy.iso").string());
  EXPECT_TRUE(c.room_plan.is_null());
  EXPECT_TRUE(tools.calls().empty());  // no disk is asked about for other systems

  const States s = states_of(step_states(mac_facts(), true));
  EXPECT_EQ(
      s.at("make-room"),
      std::make_pair(
          std::string("done"),
          std::string("There's 42.0 GB of empty room after the container on disk0 already.")));
  EXPECT_EQ(s.at("table-before").first, "done");
  EXPECT_EQ(s.at("get-installer").first, "done");
  EXPECT_EQ(s.at("install-beside").first, "needed");
  // The layout file is still there, but with `gathered` false the context is blank and the file
  // has no say.
  EXPECT_EQ(states_of(step_states(mac_facts(), false)).at("table-before").first,
            "unknown");  // read from a file
  EXPECT_EQ(step_states(Json::parse(R"({"system": "windows"})"), false)["id"], "os-beside-windows");
}

TEST(StepContext, StagedMac) {
  // This recording has the staged volume, which the roomy one lacks; there install-beside was
  // needed.
  StandIns tools("macbookpro11-staged");
  const States s = states_of(step_states(mac_facts(), true));
  EXPECT_EQ(s.at("install-beside").first, "done");
}

}  // namespace
}  // namespace level
