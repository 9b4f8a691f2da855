/*
 * Runs advice on small sets of facts and checks the ways it returns: which are open, the reason
 * given, the order of the steps, what would be erased and what is recommended. The Windows tests
 * start from one healthy computer and change a few facts, so each difference in the result can be
 * traced to them. Macs and Linux get short sets of their own, and the last test checks the written
 * text. Most step checks compare ids alone, and wording is checked where it depends on the facts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "advice/advice.h"
#include "check/json_out.h"

namespace check::advice {
namespace {

using facts::Json;

// Reduces a prepare list to its ids in order, so a test can check both which steps appear and
// their sequence without repeating the texts.
std::vector<std::string> ids(const Json& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s["id"]);
  return out;
}

using Ids = std::vector<std::string>;

// A Windows 11 computer that can take the beside way; tests change one thing at a time.
Json windows_pc() {
  // Each value matters: 16 GB avoids a stop, TPM 2.0 avoids the Windows 11 lead-in, and the lock,
  // Fast Startup and Secure Boot add no step. The disk names no style, which counts as GPT, and no
  // unallocated room, so make-room is needed.
  return Json::parse(R"({"system": "windows", "cpu": {"arch": "x86_64", "vendor": "intel"}, "memory_gb": 16,
    "firmware": {"mode": "uefi", "secure_boot": "off"}, "tpm": {"present": true, "version": "2.0"},
    "computer": {"maker": "LENOVO", "model": "ThinkPad T480"},
    "disks": [{"kind": "ssd", "size_gb": 476.9, "windows": true}],
    "drives": [{"windows": true, "letter": "C:", "bitlocker": "off", "free_gb": 200}],
    "windows": {"name": "Windows 11 Pro", "version": "23H2", "fast_startup": false},
    "files": {"total_gb": 30}})");
}

TEST(Ways, WindowsBesideRecommended) {
  const Json a = advice(windows_pc());
  // Asserted and not just expected, because the lines below index into the list and must not run
  // past its end.
  ASSERT_EQ(a["ways"].size(), 3u);
  const Json& whole = a["ways"][0];
  const Json& beside = a["ways"][1];
  EXPECT_EQ(whole["path"], "whole");
  EXPECT_EQ(beside["path"], "beside");
  // Comparing the whole object also proves that this way has no erases member.
  EXPECT_EQ(a["ways"][2], Json::parse(R"({"path": "layer", "title": "The Brannoc layer on the Linux you have",
                                          "open": false, "why": "For a computer that already runs Linux.", "prepare": []})"));
  EXPECT_EQ(a["recommended"], "beside");
  // The record has its own prepare list only when Windows is stopped.
  EXPECT_FALSE(a.contains("prepare"));
  EXPECT_TRUE(beside["open"]);
  EXPECT_EQ(beside["why"], "Keeps Windows and everything in it. You choose Windows or Brannoc when the computer starts.");
  EXPECT_EQ(ids(beside["prepare"]), (Ids{"files-copy", "make-room", "install"}));
  EXPECT_EQ(beside["prepare"][1]["gb"], Json(42.0));
  // Json treats 42 and 42.0 as equal, so the line above can't tell them apart. This one pins the
  // type, which decides how the number is written.
  EXPECT_TRUE(beside["prepare"][1]["gb"].is_number_float());
  EXPECT_TRUE(whole["open"]);
  // The whole way starts beside Windows here, so there is no loss to warn about.
  EXPECT_FALSE(whole.contains("erases"));
  EXPECT_EQ(whole["why"],
            "Starts beside Windows, so nothing is erased now. When you're ready, Brannoc takes Windows' room, from "
            "inside Brannoc.");
  // The beside steps plus one at the end; the beside list checked above must not have gained it.
  EXPECT_EQ(ids(whole["prepare"]), (Ids{"files-copy", "make-room", "install", "give-room"}));

  Json roomy = windows_pc();
  // 60 GB of unallocated room is more than the 42 needed, so Windows doesn't have to shrink and
  // make-room drops out.
  roomy["disks"][0]["unallocated_gb"] = 60;
  EXPECT_EQ(ids(advice(roomy)["ways"][1]["prepare"]), (Ids{"files-copy", "install"}));
}

TEST(Ways, WindowsStepsForLockStartupRoomAndSecureBoot) {
  Json f = windows_pc();
  // Together with the next two changes this triggers every optional step at once. The letter D:
  // shows that the texts follow the facts and don't assume C:.
  f["drives"][0] = Json::parse(R"({"windows": true, "letter": "D:", "bitlocker": "on", "free_gb": 30})");
  f["windows"]["fast_startup"] = true;
  f["firmware"]["secure_boot"] = "on";
  const Json a = advice(f);
  const Json& beside = a["ways"][1];
  // The 30 here is what is still short of 42 GB, not the 30 GB that the drive has free. The two
  // only happen to match.
  EXPECT_EQ(beside["why"], "Keeps Windows. It needs about 30 GB more room first.");
  EXPECT_EQ(ids(beside["prepare"]), (Ids{"files-copy", "bitlocker-key", "bitlocker-off", "fast-startup-off", "free-up",
                                         "make-room", "secure-boot-off", "install"}));
  // Turning the lock off and waiting for it share one id, so the title is what tells them apart.
  EXPECT_EQ(beside["prepare"][2]["title"], "Turn the drive lock off");
  EXPECT_EQ(beside["prepare"][4]["say"], "Free about 30 GB on drive D: (Downloads, old files, the Recycle Bin).");
  EXPECT_EQ(beside["prepare"][6]["say"],
            "We restart the computer straight into its settings screen, and show you where the switch is on this "
            "LENOVO computer.");
  EXPECT_TRUE(beside["prepare"][6].contains("confirm"));

  // A drive that is already unlocking needs no saved key. The list loses one step, and the Secure
  // Boot step moves from index 6 to 5.
  f["drives"][0]["bitlocker"] = "decrypting";
  f["computer"].erase("maker");
  // Held by value: the record is a temporary, and a reference into it would dangle after this
  // line.
  const Json unlocking = advice(f)["ways"][1]["prepare"];
  EXPECT_EQ(ids(unlocking), (Ids{"files-copy", "bitlocker-off", "fast-startup-off", "free-up", "make-room",
                                 "secure-boot-off", "install"}));
  EXPECT_EQ(unlocking[1]["title"], "Wait for the drive lock to come off");
  // Without a maker the sentence ends right after "is", with no gap before the full stop.
  EXPECT_EQ(unlocking[5]["say"],
            "We restart the computer straight into its settings screen, and show you where the switch is.");
}

TEST(Ways, WindowsLeadIns) {
  Json f = windows_pc();
  f["windows"]["name"] = "Windows 10 Home";
  // TPM 1.2 rules out Windows 11, so both lead-ins would apply.
  f["tpm"]["version"] = "1.2";
  const Json a = advice(f);
  // Windows 10 wins over the Windows 11 sentence.
  EXPECT_EQ(a["ways"][0]["why"],
            "Windows 10 is near the end of its security fixes on this computer. Starts beside Windows, so nothing is "
            "erased now. When you're ready, Brannoc takes Windows' room, from inside Brannoc.");
  // The beside way gets the lead-in in front and the sentence about later at the end; without a
  // lead-in it has neither.
  EXPECT_EQ(a["ways"][1]["why"],
            "Windows 10 is near the end of its security fixes on this computer. Keeps Windows and everything in it. You "
            "choose Windows or Brannoc when the computer starts. When you're ready, Brannoc takes Windows' room, from "
            "inside Brannoc.");
  // Only the name changes back. The TPM is still 1.2, so the other lead-in takes over.
  f["windows"]["name"] = "Windows 11 Pro";
  EXPECT_TRUE(advice(f)["ways"][1]["why"].get<std::string>().starts_with(
      "This computer can't move to Windows 11. Keeps Windows and everything in it."));
}

TEST(Ways, WindowsWithoutTheBesideWay) {
  Json bios = windows_pc();
  // Replaces the whole firmware object, so the Secure Boot fact is gone as well and adds no step.
  bios["firmware"] = Json{{"mode", "bios"}};
  // A locked drive adds only the key step when the computer is wiped; the list below has no
  // bitlocker-off.
  bios["drives"][0]["bitlocker"] = "on";
  const Json a = advice(bios);
  EXPECT_EQ(a["recommended"], "none");
  EXPECT_FALSE(a["ways"][1]["open"]);
  // A shut beside way lists no steps, even though this drive is locked and has no room ready.
  EXPECT_EQ(a["ways"][1]["prepare"], Json::array());
  EXPECT_EQ(a["ways"][1]["why"],
            "This computer starts the old way (BIOS); Brannoc Omarchy can only sit beside Windows on the newer start-up "
            "system (UEFI).");
  const Json& whole = a["ways"][0];
  EXPECT_TRUE(whole["open"]);
  EXPECT_EQ(whole["why"],
            "Erases Windows 11 Pro and everything on this drive: this computer starts the old way (BIOS), so Brannoc "
            "can't sit beside Windows. Only after a copy of your files, and a warning that names what goes.");
  EXPECT_EQ(ids(whole["prepare"]), (Ids{"files-copy", "bitlocker-key", "install"}));
  EXPECT_EQ(whole["prepare"][0]["say"],
            "Brannoc Omarchy replaces everything on this computer. Copy your 30 GB of files to a USB drive or another "
            "computer first, while you can still read them.");
  // The size comes from the disk marked as holding Windows, and the files figure from the same
  // total that the copy step names.
  EXPECT_EQ(whole["erases"], Json::parse(R"({"system": "Windows 11 Pro", "drive_gb": 476.9, "files_gb": 30.0})"));

  Json mbr = windows_pc();
  // The firmware is still UEFI, so the disk layout alone shuts the beside way.
  mbr["disks"][0]["style"] = "mbr";
  // Removing the name tests two separate fallbacks: "Windows" in the sentence and "the system on
  // this computer" in erases.
  mbr["windows"].erase("name");
  mbr.erase("files");
  const Json m = advice(mbr);
  EXPECT_EQ(m["ways"][1]["why"],
            "Windows' disk uses the older layout (MBR); Brannoc Omarchy beside Windows needs the newer one (GPT).");
  EXPECT_EQ(m["ways"][0]["why"],
            "Erases Windows and everything on this drive: Windows' disk uses the older layout (MBR), so Brannoc can't "
            "sit beside Windows. Only after a copy of your files, and a warning that names what goes.");
  // No file total is known, so files_gb is missing and not 0.
  EXPECT_EQ(m["ways"][0]["erases"], Json::parse(R"({"system": "the system on this computer", "drive_gb": 476.9})"));
}

TEST(Ways, WindowsStoppedGetsOnlyTheKeepACopyStep) {
  Json f = windows_pc();
  // 2 GB of memory is enough to stop the computer, while everything else still suits the beside
  // way.
  f["memory_gb"] = 2;
  const Json a = advice(f);
  // Index 0 is the whole way and 1 the beside way. Both give the same reason, and neither lists
  // steps or losses.
  for (int i : {0, 1}) {
    EXPECT_FALSE(a["ways"][i]["open"]);
    EXPECT_EQ(a["ways"][i]["why"], "Something above stops Brannoc Omarchy on this computer.");
    EXPECT_EQ(a["ways"][i]["prepare"], Json::array());
    EXPECT_FALSE(a["ways"][i].contains("erases"));
  }
  EXPECT_EQ(a["recommended"], "none");
  // Same id and title as the usual keep-a-copy step, but with its own text, as there is no install
  // to prepare for.
  EXPECT_EQ(a["prepare"], Json::parse(R"([{"id": "files-copy", "title": "Keep a copy of your files",
                                           "say": "A copy on another disk, a USB drive or another computer."}])"));
  // With no files known the list is empty, yet the member is still there.
  f.erase("files");
  EXPECT_EQ(advice(f)["prepare"], Json::array());
}

TEST(Ways, Macs) {
  const Json apple = advice(Json::parse(
      R"({"system": "mac", "cpu": {"arch": "arm64", "vendor": "apple"}, "memory_gb": 2, "mac": {"name": "macOS 15"}})"));
  // The chip alone shuts the first two ways, whatever the memory, so all three must look equally
  // closed.
  for (const auto& w : apple["ways"]) {
    EXPECT_FALSE(w["open"]) << w;
    EXPECT_EQ(w["prepare"], Json::array()) << w;
    EXPECT_FALSE(w.contains("erases")) << w;
  }
  EXPECT_EQ(apple["recommended"], "none");
  EXPECT_FALSE(apple.contains("prepare"));

  // An Intel Mac's whole way stays open even though its memory stops.
  const Json intel = advice(Json::parse(R"({"system": "mac", "cpu": {"arch": "x86_64", "vendor": "intel"}, "memory_gb": 2,
      "mac": {"name": "macOS 11.7.10"}, "disks": [{"size_gb": 0}, {"size_gb": 233.5, "bus": "usb"}, {"size_gb": 250}]})"));
  const Json& whole = intel["ways"][0];
  EXPECT_TRUE(whole["open"]);
  EXPECT_EQ(ids(whole["prepare"]), (Ids{"files-copy", "install"}));
  EXPECT_EQ(whole["prepare"][0]["title"], "Copy your files somewhere safe");
  // No file total is read for a Mac, so the step says "own files" and gives no number.
  EXPECT_TRUE(whole["prepare"][0]["say"].get<std::string>().find("Copy your own files") != std::string::npos);
  EXPECT_EQ(whole["erases"], Json::parse(R"({"system": "macOS 11.7.10", "drive_gb": 250.0})"));
  EXPECT_EQ(intel["ways"][1]["why"], "Coming next, once it's tested on an Intel iMac.");
  // Memory stops this Mac too, but the record's own prepare list belongs to Windows alone.
  EXPECT_FALSE(intel.contains("prepare"));
}

TEST(Ways, Linux) {
  const Json omarchy = advice(Json::parse(R"({"system": "linux", "cpu": {"arch": "x86_64", "vendor": "amd"},
      "memory_gb": 16, "linux": {"name": "Omarchy", "omarchy": true}})"));
  // On Linux the layer way comes first and the whole way second, so the indexes differ from the
  // tests above.
  const Json& layer = omarchy["ways"][0];
  EXPECT_EQ(layer["path"], "layer");
  EXPECT_TRUE(layer["open"]);
  EXPECT_EQ(omarchy["recommended"], "layer");
  EXPECT_EQ(ids(layer["prepare"]), (Ids{"files-copy", "add-layer"}));
  EXPECT_EQ(layer["prepare"][1]["say"],
            "One click: Omarchy asks for your password, then Brannoc starts on this desktop, and all of it after a "
            "restart. Nothing of Omarchy's changes.");
  EXPECT_EQ(omarchy["ways"][1]["path"], "whole");
  // Without disk or file facts, erases holds the system name and nothing else.
  EXPECT_EQ(omarchy["ways"][1]["erases"], (Json{{"system", "Omarchy"}}));
  EXPECT_EQ(omarchy["ways"][2]["why"], "For a computer with Windows on it.");

  // Both facts are true, and the one saying that Brannoc is there already has to win over the
  // offer to add it.
  const Json has_it = advice(Json::parse(R"({"system": "linux", "linux": {"name": "Omarchy", "omarchy": true, "qiv": true}})"));
  EXPECT_FALSE(has_it["ways"][0]["open"]);
  EXPECT_EQ(has_it["ways"][0]["why"], "Brannoc is already on Omarchy.");
  EXPECT_EQ(has_it["recommended"], "none");
  // Stopped (no memory known): the whole way shuts but still lists its steps and what it erases.
  const Json& whole = has_it["ways"][1];
  EXPECT_FALSE(whole["open"]);
  EXPECT_EQ(whole["why"], "Something above stops Brannoc Omarchy on this computer.");
  EXPECT_EQ(ids(whole["prepare"]), (Ids{"files-copy", "install"}));
  EXPECT_TRUE(whole.contains("erases"));
  EXPECT_FALSE(has_it.contains("prepare"));

  // With no linux facts at all the name is empty, and the sentence has to fall back to "this
  // Linux".
  const Json other = advice(Json::parse(R"({"system": "linux", "firmware": {"secure_boot": "on"}})"));
  EXPECT_TRUE(other["ways"][0]["why"].get<std::string>().starts_with(
      "The Brannoc layer for this Linux isn't ready yet: it's ready for Omarchy today."));
  // The way is stopped here for lack of memory facts, but the Secure Boot step still shows up,
  // between the copy and the install.
  EXPECT_EQ(ids(other["ways"][1]["prepare"]), (Ids{"files-copy", "secure-boot-off", "install"}));
}

TEST(Ways, RecordMembersAreWrittenInKeyOrder) {
  const Json a = advice(Json::parse(
      R"({"system": "mac", "cpu": {"arch": "arm64", "vendor": "apple", "name": "Apple M1"}, "memory_gb": 8})"));
  // Compares the written text, because comparing Json objects would ignore the order of members.
  // The machine line is set first in the code, yet findings is written before it.
  EXPECT_EQ(compact(a),
            R"({"findings":[{"level":"good","say":"Runs Omarchy in a window on this Mac.","title":"Processor: Apple M1","topic":"cpu"},)"
            R"({"level":"good","say":"Plenty.","title":"Memory: 8.0 GB","topic":"memory"}],)"
            "\"machine\":\"Apple M1 \u00b7 8.0 GB memory\",\"recommended\":\"none\",\"ways\":["
            R"({"open":false,"path":"whole","prepare":[],"title":"Brannoc Omarchy on the whole computer","why":"Omarchy doesn't install on Apple's own chips yet."},)"
            R"({"open":false,"path":"beside","prepare":[],"title":"Brannoc Omarchy beside macOS","why":"Apple's own chips can't start Omarchy beside macOS yet."},)"
            R"({"open":false,"path":"layer","prepare":[],"title":"The Brannoc layer on the Linux you have","why":"For a computer that already runs Linux."}]})");
  // Taken by value out of a temporary record. This is the make-room step, the one with a number as
  // an extra member.
  const Json step = advice(windows_pc())["ways"][1]["prepare"][1];
  EXPECT_EQ(compact(step).substr(0, 20), R"({"confirm":"Windows )");
  // The order confirm, gb, id, say is alphabetical and not the order in which the step is filled.
  // The number must keep its decimal, as 42.0.
  EXPECT_NE(compact(step).find(R"(","gb":42.0,"id":"make-room","say":")"), std::string::npos);
}

}  // namespace
}  // namespace check::advice
