/*
 * Checks the plan functions with hand-made disks, then the same steps through steps::run with
 * recorded diskutil output in place of the real tool. StandIns supplies a recorded Mac by name,
 * gives the product folder the steps write to and lists the diskutil calls made. The dispatch
 * tests therefore check the records, the files left behind and which commands ran. Most expected
 * texts are compared word for word, so changing a sentence in the steps means changing it here.
 */
#include "steps/mac_steps.h"

#include <gtest/gtest.h>

#include "levels/builtin.h"
#include "steps/dispatch.h"
#include "steps/testing/stand_ins.h"

namespace mac_steps {
namespace {

using facts::Json;
using steps::testing::StandIns;
using Texts = std::vector<std::string>;
using Calls = std::vector<std::string>;

constexpr std::int64_t kMiB = 1048576;

// An internal disk whose 500 GB store ends where the room would start.
MacDisk internal_disk() {
  MacDisk d;
  d.container = "disk1";
  d.store = "disk0s2";
  d.whole = "disk0";
  d.store_offset = 200 * kMiB;
  // Not a whole number of MiB (about 476837.16), so the end of the store is unaligned and the
  // rounding of the room's start gets exercised.
  d.store_bytes = 500000000000;
  d.disk_bytes = d.store_offset + d.store_bytes;  // nothing after the store
  d.solid_state = true;
  d.smallest = 100000000000;
  d.volumes = {"Macintosh HD - Data", "Macintosh HD"};
  d.is_system = true;
  return d;
}

// get throws if an element isn't text, so a record of the wrong shape fails the test rather than
// comparing as something else.
Texts texts(const Json& list) {
  return list.get<Texts>();
}

TEST(MakeRoomPlan, ShrinksTheContainerToLeaveTheWantedRoom) {
  const Json p = plan_make_room(internal_disk(), 42);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["say"], "Ready to make room for Brannoc OS.");
  // 500000000000 - 42000000000 - 2097152 = 457997902848, rounded down to 436780 whole MiB.
  EXPECT_EQ(p["new_bytes"], 457997025280);
  // plan_make_room doesn't pass this flag itself, so the line also checks what steps::plan fills
  // in.
  EXPECT_EQ(p["needs_admin"], true);
  EXPECT_EQ(p["restarts"], false);
  EXPECT_EQ(p["reversible"], true);
  EXPECT_EQ(
      texts(p["will"]),
      (Texts{"macOS's container disk1 on disk0 goes from 500.0 GB to 458.0 GB with macOS's own "
             "tool: diskutil "
             "apfs resizeContainer disk0s2 457997025280B. Nothing is erased; macOS stays as it is.",
             "The 42.0 GB after it is left empty for Brannoc OS."}));
  // Comparing the whole array also catches a key added or dropped, which separate lookups would
  // miss.
  EXPECT_EQ(
      p["checks"],
      Json::parse(R"([{"container": "disk1", "store": "disk0s2", "disk": "disk0", "fusion": false,
      "solid_state": true, "store_bytes": 500000000000, "smallest_macos_allows": 100000000000,
      "room_after_bytes": 0}])"));

  // 12 GB less wanted gives 11444 MiB more kept, not exactly 12000000000 bytes, because both sizes
  // are rounded down to a MiB.
  EXPECT_EQ(plan_make_room(internal_disk(), 30)["new_bytes"], 469996929024);
}

TEST(MakeRoomPlan, RoomAlreadyThere) {
  MacDisk d = internal_disk();
  d.disk_bytes +=
      41500000000 + 2 * kMiB;  // 41.5 GB once rounded to whole MiB: within 512 MiB of 42
  const Json p = plan_make_room(d, 42);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["will"], Json::array());
  EXPECT_EQ(p["refuses"], Json::array());
  // A missing new_bytes is how this record differs from one that would resize, so it mustn't
  // appear as 0.
  EXPECT_FALSE(p.contains("new_bytes"));
  EXPECT_EQ(p["say"], "There's 41.5 GB of empty room after the container on disk0 already.");
  // 39577 whole MiB: a little below the 41.5 GB added, yet above the 41463129088 bytes at which 42
  // GB counts as already there.
  EXPECT_EQ(p["checks"][0]["room_after_bytes"], 41499492352);
}

TEST(MakeRoomPlan, Refusals) {
  MacDisk d = internal_disk();
  // 0 stands for a least size diskutil didn't give. It has to be refused although 457997025280 is
  // above it.
  d.smallest = 0;
  Json p = plan_make_room(d, 42);
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["say"],
            "diskutil didn't say how small macOS's container may be, so nothing is changed.");
  EXPECT_EQ(p["will"].size(), 2u);  // still shown
  EXPECT_TRUE(p.contains("new_bytes"));

  // Now the new size of 457997025280 is too small. The container can give 500 - 470 = 30 GB, which
  // is the figure in the refusal.
  d.smallest = 470000000000;
  p = plan_make_room(d, 42);
  EXPECT_EQ(
      p["refuses"],
      Json({"macOS needs its room: its container can give up to 30.0 GB, and Brannoc OS needs 42.0 "
            "GB. Free some room on it first (Downloads, old files, the Trash)."}));
  // With a container that isn't macOS's own, the refusal names the whole disk instead of macOS.
  d.is_system = false;
  d.smallest = 600000000000;  // above the store itself: the room alone is offered
  p = plan_make_room(d, 42);
  EXPECT_EQ(p["say"],
            "disk0 needs its room: its container can give up to 0.0 GB, and Brannoc OS needs 42.0 "
            "GB. Free "
            "some room on it first (Downloads, old files, the Trash).");
}

TEST(MakeRoomPlan, WordsForOtherContainersAndDisks) {
  MacDisk d = internal_disk();
  d.is_system = false;
  d.fusion = true;
  d.external = true;  // both sentences, Fusion's first
  Json will = plan_make_room(d, 42)["will"];
  // The resize and the empty room come first, then one sentence for Fusion and one for an external
  // disk.
  ASSERT_EQ(will.size(), 4u);
  EXPECT_TRUE(will[0].get<std::string>().starts_with(
      "The container disk1 on disk0 (the Fusion Drive's hard disk) goes"));
  EXPECT_TRUE(will[0].get<std::string>().ends_with(
      "Nothing is erased; Macintosh HD - Data, Macintosh HD stay as they are."));
  EXPECT_EQ(
      will[2],
      "Brannoc OS's room is on the hard disk, so it runs slower than macOS, which keeps the SSD.");
  EXPECT_EQ(
      will[3],
      "Brannoc OS lives on disk0 (the Fusion Drive's hard disk): it starts only while that disk is "
      "plugged in. This Mac's own disks aren't touched.");

  // Without a media name the text falls back to "an external disk", and with no volumes there are
  // no names to list.
  d.fusion = false;
  d.volumes.clear();
  d.bus = "USB";
  will = plan_make_room(d, 42)["will"];
  EXPECT_TRUE(will[0].get<std::string>().starts_with(
      "The container disk1 on disk0 (an external disk, USB) goes"));
  EXPECT_TRUE(
      will[0].get<std::string>().ends_with("Nothing is erased; what is on it stays as it is."));
  d.media_name = "Samsung T7";
  EXPECT_EQ(disk_text(d), "disk0 (Samsung T7, USB)");
}

TEST(MakeRoomPlan, WantedGigabytes) {
  // Each input fails for its own reason: nothing to parse, not above 0, not finite, or characters
  // left over. "1e3" is among the last, as exponents aren't accepted.
  for (const char* fallback : {"", "0", "abc", "-5", " ", "nan", "inf", "30x", "1e3"}) {
    EXPECT_EQ(wanted_gb(fallback), 42) << fallback;
  }
  EXPECT_EQ(wanted_gb("30"), 30);
  // Spaces and line ends around the number are trimmed before parsing, so they don't count as
  // leftovers.
  EXPECT_EQ(wanted_gb(" 30.5\n"), 30.5);
  // Far more than any disk holds: refused by the sizes, not wrapped around.
  const Json p = plan_make_room(internal_disk(), 1e300);
  EXPECT_EQ(p["ok"], false);
  // The wish is capped at 2^62 bytes, so 500000000000 minus it stays a valid negative count, below
  // any smallest size.
  EXPECT_LT(p["new_bytes"].get<std::int64_t>(), 0);
}

TEST(OtherPlans, Restart) {
  Json p = plan_restart(false);
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["say"], "Brannoc's installer isn't set up yet: the step before.");
  EXPECT_EQ(p["restarts"], true);
  // The step passes no checks at all, and the record still holds an empty list rather than null.
  EXPECT_EQ(p["checks"], Json::array());
  EXPECT_EQ(texts(p["will"]),
            (Texts{"The next start, and only that one, goes to CIDATA: bless --mount "
                   "/Volumes/CIDATA --setBoot --nextonly.",
                   "The Mac restarts now. Save your work first.",
                   "If it starts macOS instead, restart holding Option and choose EFI Boot."}));
  p = plan_restart(true);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["say"], "Ready to restart into the installer.");
}

TEST(OtherPlans, InstallBeside) {
  MacDisk d = internal_disk();
  // The extra MiB makes up for what is lost when the start is rounded up to a whole MiB.
  d.disk_bytes += 30000 * kMiB + kMiB;
  // The offset is whole MiB already, so only the store needs rounding: 200 + 476837 + 1 = 477038
  // MiB.
  const std::int64_t start =
      d.store_offset + d.store_bytes / kMiB * kMiB + kMiB;  // the end rounded up
  Json p = plan_install_beside(d, "/p/omarchy.iso", false);
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["staged"], false);
  // Both problems are reported at once, the room first, so the person sees everything still to be
  // done.
  EXPECT_EQ(
      p["refuses"],
      Json({"There's 31.5 GB of empty room after the container, and the install needs 41.2 GB: "
            "make room first.",
            "Omarchy's installer isn't downloaded yet: the step before."}));
  const Json c = p["checks"][0];
  EXPECT_EQ(c["cidata"], Json({start, 268435456}));
  EXPECT_EQ(c["stage"], Json({start + 268435456, 6608125952}));
  EXPECT_EQ(c["esp"], Json({start + 6876561408, 2147483648}));
  // About 31.5 GB of room is less than needed, so the length comes from the needed size:
  // 32212254720 bytes rather than a figure cut down to fit.
  EXPECT_EQ(c["root"],
            Json({start + 9024045056, 41236299776 - 9024045056}));  // the larger of room and needs
  EXPECT_EQ(c["needs_bytes"], 41236299776);
  EXPECT_EQ(c["after"], "disk0s2");
  EXPECT_EQ(texts(p["will"]).at(0),
            "A 0.3 GB drive, CIDATA (FAT32), right after the container disk1 on disk0: diskutil "
            "addPartition disk0s2 FAT32 CIDATA 268435456B.");
  EXPECT_EQ(texts(p["will"]).at(1),
            "A 6.6 GB drive, QIVSTAGE (ExFAT), after it, with Omarchy's installer copied in "
            "(/p/omarchy.iso).");
  // 41236299776 - 6876561408 = 34359738368 bytes: the ESP and the root together, after the two
  // drives.
  EXPECT_EQ(texts(p["will"]).at(3),
            "Omarchy then installs by itself into the 34.4 GB after them (its own start drive "
            "and Brannoc OS), finding the disk by QIVSTAGE's partition id, not by a name Linux "
            "may give another disk.");
  EXPECT_EQ(p["will"].size(), 5u);

  // The room is now about 52.4 GB, above the 41.2 GB needed, and the installer is passed as
  // present, so nothing is left to refuse.
  d.disk_bytes += 20000 * kMiB;
  p = plan_install_beside(d, "/p/omarchy.iso", true);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["say"], "Ready to set up Brannoc OS's installer beside macOS.");

  d.staged = true;
  // Passed as not downloaded on purpose: once staged, the missing file must no longer cause a
  // refusal.
  p = plan_install_beside(d, "/p/omarchy.iso", false);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["staged"], true);
  EXPECT_EQ(p["will"], Json::array());
  EXPECT_EQ(p["say"], "Brannoc's installer is set up already: the next step restarts into it.");
}

TEST(OtherPlans, GetInstaller) {
  facts::testing::TempDir dir;
  const auto iso = dir.path() / "omarchy.iso";
  Json p = plan_get_installer(level::builtin("os-beside-macos"), iso);
  EXPECT_EQ(p["say"], "Ready to download Omarchy's installer.");
  EXPECT_EQ(p["checks"],
            Json::array({{{"what", "the installer"}, {"path", iso.string()}, {"there", false}}}));
  const Json& art = level::builtin("os-beside-macos")["artifacts"]["omarchy"];
  EXPECT_EQ(texts(p["will"]),
            (Texts{"Download Omarchy's installer (6238 MB) from " + art["url"].get<std::string>() +
                       " with macOS's own curl; it carries on where it stopped.",
                   "Compare its SHA-256 with Brannoc's (" + art["sha256"].get<std::string>() +
                       "); only when they match it becomes " + iso.string() + "."}));
  // An empty level still gives a plan: the size prints as null and the address is empty, hence the
  // two spaces after "from".
  EXPECT_EQ(plan_get_installer(Json::object(), iso)["will"][0],
            "Download Omarchy's installer (null MB) from  with macOS's own curl; it carries on "
            "where it stopped.");

  // Even an empty file counts as downloaded, because the plan looks only at whether the path
  // exists.
  steps::testing::write_file(iso, "");
  p = plan_get_installer(level::builtin("os-beside-macos"), iso);
  EXPECT_EQ(p["say"], "It's downloaded already.");
  EXPECT_EQ(p["will"], Json::array());
  EXPECT_EQ(p["checks"][0]["there"], true);
}

TEST(Dispatch, CleanupAndStepsAMacDoesNotHave) {
  for (const bool plan : {true, false}) {
    // The whole record is compared, so an answer must hold these three members and no others.
    EXPECT_EQ(
        steps::run("clean", "a|b", plan),
        Json({{"ok", false}, {"say", "The cleanup is for Windows for now."}, {"step", "clean"}}));
  }
  // Among these is the empty name, which gets the same answer with nothing between the two spaces.
  for (const char* id : {"bitlocker-off", "fast-startup-on", "room-unpin", "firmware", ""}) {
    const Json r = steps::run(id, "", true);
    EXPECT_EQ(r, Json({{"ok", false},
                       {"say", fmt::format("No step called {} on a Mac.", id)},
                       {"step", id}}));
  }
  // Text that isn't a JSON array is split at each bar, and an empty piece is kept rather than
  // dropped.
  EXPECT_EQ(steps::cleanup_ids("a|b||c"), (Texts{"a", "b", "", "c"}));
  // Leading spaces don't keep an array from being recognised, and a bar inside one of its strings
  // doesn't split it.
  EXPECT_EQ(steps::cleanup_ids(R"(  ["x", "y|z"])"), (Texts{"x", "y|z"}));
  // One element that isn't text, or an array that doesn't parse, gives no ids at all rather than
  // the ones that could be read.
  EXPECT_EQ(steps::cleanup_ids(R"([1, "x"])"), Texts{});
  EXPECT_EQ(steps::cleanup_ids("[broken"), Texts{});
}

TEST(Dispatch, StepsThatComeLater) {
  StandIns tools("macbookpro11");
  for (const char* id : {"restart", "make-room", "get-installer", "install-beside"}) {
    const Json r = steps::run(id, "", false);
    EXPECT_EQ(r, Json({{"ok", false}, {"say", kLater}, {"step", id}})) << id;
  }
  // make-room and install-beside build the disk model first, then decline.
  const Calls calls = tools.diskutil_calls();
  // One model for make-room and one for install-beside; restart and get-installer decline without
  // building any.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "info -plist /"), 2);
  EXPECT_FALSE(std::filesystem::exists(tools.product()));  // nothing was written
}

TEST(Dispatch, NoDiskModel) {
  StandIns tools("macbookpro11");
  facts::testing::TempDir empty;
  // The tools folder is empty, so there is no diskutil to run and no model can be built.
  facts::testing::EnvVar no_tools("QIV_CHECK_TOOLS", empty.path().string());
  for (const bool plan : {true, false}) {
    EXPECT_EQ(steps::run("make-room", "42", plan)["say"],
              "The disk isn't APFS, or diskutil didn't describe it (pick-disk names another).");
    EXPECT_EQ(steps::run("install-beside", "", plan)["say"],
              "macOS's disk isn't APFS, or diskutil didn't describe it.");
    EXPECT_EQ(steps::run("make-room", "42", plan)["ok"], false);
  }
  EXPECT_EQ(steps::run("restart", "", true)["ok"], false);  // no staging volume found
  // table-before needs no model but does run diskutil, so it fails here with its own sentence.
  EXPECT_EQ(
      steps::run("table-before", "", false),
      Json({{"ok", false}, {"say", "Couldn't write the layout down."}, {"step", "table-before"}}));
}

TEST(Dispatch, PlansOfTheRecordedMac) {
  StandIns tools("macbookpro11");
  Json p = steps::run("make-room", "42", true);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["new_bytes"], 208786161664);
  EXPECT_EQ(
      p["will"][0],
      "macOS's container disk1 on disk0 goes from 250.7 GB to 208.8 GB with macOS's own tool: "
      "diskutil apfs resizeContainer disk0s2 208786161664B. Nothing is erased; macOS stays as it "
      "is.");
  // 98 MiB are free already and count towards the 42 GB, so the container gives up that much less.
  EXPECT_EQ(p["checks"][0]["room_after_bytes"], 102760448);
  EXPECT_EQ(p["checks"][0]["smallest_macos_allows"], 40960000000);
  // "abc" falls back to 42 and so gives the same size as the first plan.
  EXPECT_EQ(steps::run("make-room", "abc", true)["new_bytes"], 208786161664);
  EXPECT_EQ(steps::run("make-room", "30", true)["new_bytes"], 220786065408);

  // The path passed as the argument must not appear; the checks below look for the file in the
  // product folder.
  p = steps::run("install-beside", "/ignored/on/a/mac.iso", true);
  EXPECT_EQ(p["refuses"].size(), 2u);
  EXPECT_EQ(p["checks"][0]["room_bytes"], 102760448);
  EXPECT_NE(p["will"][1].get<std::string>().find((tools.product() / "omarchy.iso").string()),
            std::string::npos);

  p = steps::run("get-installer", "", true);
  EXPECT_EQ(p["checks"][0]["path"], (tools.product() / "omarchy.iso").string());
  EXPECT_EQ(steps::run("restart", "", true)["ok"], false);
}

TEST(Dispatch, PlansOnceTheRoomIsMadeAndTheInstallerStaged) {
  {
    StandIns tools("macbookpro11-roomy");
    const Json p = steps::run("make-room", "", true);
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(p["will"], Json::array());
    EXPECT_EQ(p["say"], "There's 42.0 GB of empty room after the container on disk0 already.");
    EXPECT_EQ(steps::run("install-beside", "", true)["refuses"],
              Json({"Omarchy's installer isn't downloaded yet: the step before."}));
    std::filesystem::create_directories(tools.product());
    // Three bytes are enough, as install-beside asks only whether the file is there.
    steps::testing::write_file(tools.product() / "omarchy.iso", "iso");
    EXPECT_EQ(steps::run("install-beside", "", true)["ok"], true);
  }
  StandIns tools("macbookpro11-staged");
  EXPECT_EQ(steps::run("restart", "", true)["ok"], true);
  const Json p = steps::run("install-beside", "", true);
  EXPECT_EQ(p["staged"], true);
  EXPECT_EQ(p["ok"], true);
}

TEST(PickDisk, ChoosesAContainerByItsNameOrItsDisk) {
  StandIns tools("macbookpro11");
  const auto kept = tools.product() / "beside-disk";
  // The container is found by its own name, with prefixes and spaces around it, or by disk2s2, the
  // partition that holds it.
  for (const char* name : {"/dev/disk3", "disk3", " /dev//dev/disk3\n", "disk2s2"}) {
    // Removed before every round, so a file left by the round before can't make this one pass.
    std::filesystem::remove(kept);
    const Json r = steps::run("pick-disk", name, false);
    EXPECT_EQ(r, Json({{"ok", true},
                       {"say", "The room comes from the container disk3 from now on."},
                       {"step", "pick-disk"}}))
        << name;
    std::ifstream in(kept, std::ios::binary);
    // The file holds the bare UUID, with no line end and no disk name.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "9E0F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B")
        << name;
  }
  // One lookup for each of the four names; choosing a container doesn't build the disk model.
  EXPECT_EQ(tools.diskutil_calls(), Calls(4, "apfs list -plist"));

  // The model now comes from the chosen container.
  const Json p = steps::run("make-room", "42", true);
  EXPECT_EQ(p["checks"][0]["container"], "disk3");
  EXPECT_EQ(
      p["will"].back(),
      "Brannoc OS lives on disk2 (Samsung PSSD T7 Media, USB): it starts only while that disk "
      "is plugged in. This Mac's own disks aren't touched.");

  const Json plan = steps::run("pick-disk", "disk1", true);
  EXPECT_EQ(plan["ok"], true);
  EXPECT_EQ(plan["say"], "Ready.");
  EXPECT_EQ(plan["needs_admin"], false);
  EXPECT_EQ(plan["will"], Json({"The room comes from the container disk1 "
                                "(5C8A6E20-1E7B-4C5A-9F1B-6E2D3C4B5A69), kept in " +
                                kept.string() + "."}));
}

TEST(PickDisk, ClearsTheChoiceOrRefusesUnknownNames) {
  StandIns tools("macbookpro11");
  const auto kept = tools.product() / "beside-disk";
  // Only the lower-case word clears the choice; in capitals it is taken for a container's name and
  // refused.
  EXPECT_EQ(steps::run("pick-disk", "MACOS", false),
            Json({{"ok", false},
                  {"say", "MACOS isn't an APFS container or one of its disks."},
                  {"step", "pick-disk"}}));
  // disk0 is the whole disk, neither the container nor the partition holding it, so it doesn't
  // match.
  EXPECT_EQ(steps::run("pick-disk", "disk0", true)["say"],
            "disk0 isn't an APFS container or one of its disks.");
  EXPECT_FALSE(std::filesystem::exists(kept));

  ASSERT_EQ(steps::run("pick-disk", "disk3", false)["ok"], true);
  EXPECT_TRUE(std::filesystem::exists(kept));
  const Json plan = steps::run("pick-disk", "macos", true);
  EXPECT_EQ(plan["will"], Json({"The room comes from macOS's own container again."}));
  EXPECT_TRUE(std::filesystem::exists(kept));  // a plan changes nothing
  // The first round removes the kept file. The others find nothing to remove and still answer ok,
  // and "/dev/" is empty once its prefix is gone.
  for (const char* clear : {"macos", " ", "/dev/"}) {
    EXPECT_EQ(steps::run("pick-disk", clear, false),
              Json({{"ok", true},
                    {"say", "The room comes from macOS's own container."},
                    {"step", "pick-disk"}}));
    EXPECT_FALSE(std::filesystem::exists(kept));
  }
  EXPECT_TRUE(tools.diskutil_calls().size() ==
              3u);  // the two lookups by name and the choice; clearing asks nothing
}

TEST(PickDisk, AChoiceThatCannotBeKept) {
  StandIns tools("macbookpro11");
  std::filesystem::create_directories(tools.product().parent_path());
  // A plain file sits where the product folder should be, so make_folder fails before anything is
  // written.
  steps::testing::write_file(tools.product(), "a file where the folder belongs");
  EXPECT_EQ(steps::run("pick-disk", "disk3", false),
            Json({{"ok", false}, {"say", "Couldn't keep the choice."}, {"step", "pick-disk"}}));
}

TEST(TableBefore, WritesTheLayoutDown) {
  StandIns tools("macbookpro11");
  const auto layout = tools.product() / "help" / "table-before.txt";
  Json p = steps::run("table-before", "", true);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["say"], "Ready to write down how the disks are laid out.");
  EXPECT_EQ(p["checks"], Json::array({{{"what", "written already"}, {"there", false}}}));
  EXPECT_EQ(
      p["will"],
      Json(
          {"Write down every disk's partitions and macOS's container (diskutil list, diskutil apfs "
           "list) in " +
           layout.string() + ". Nothing else changes."}));
  // Planning runs no diskutil, which also means the count of calls starts at none for the rounds
  // below.
  EXPECT_TRUE(tools.diskutil_calls().empty());

  for (int round = 0; round < 2; ++round) {  // written again when it exists
    EXPECT_EQ(steps::run("table-before", "", false),
              Json({{"ok", true},
                    {"say", "The layout is written down in " + layout.string() + "."},
                    {"step", "table-before"}}));
    std::ifstream in(layout, std::ios::binary),
        list(steps::testing::recorded("macbookpro11") + "/list.txt"),
        apfs(steps::testing::recorded("macbookpro11") + "/apfs-list.txt");
    const std::string want = std::string(std::istreambuf_iterator<char>(list), {}) + "\n" +
                             std::string(std::istreambuf_iterator<char>(apfs), {});
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);
    // The same two calls are expected in both rounds, so reading the list must also empty it.
    EXPECT_EQ(tools.diskutil_calls(), (Calls{"list", "apfs list"}));
  }
  EXPECT_EQ(steps::run("table-before", "", true)["checks"][0]["there"], true);
}

TEST(TableBefore, AFailingDiskutilWritesNothing) {
  facts::testing::TempDir dir;
  const auto folder = steps::testing::copy_of("macbookpro11", dir.path() / "mac");
  // Without this recording "apfs list" fails while "list" still works, so one failure out of two
  // has to stop the write.
  std::filesystem::remove(folder / "apfs-list.txt");
  StandIns tools(folder.string());
  EXPECT_EQ(steps::run("table-before", "", false)["say"], "Couldn't write the layout down.");
  // The help folder is missing too: it is made only after both commands have succeeded.
  EXPECT_FALSE(std::filesystem::exists(tools.product() / "help"));
}

}  // namespace
}  // namespace mac_steps
