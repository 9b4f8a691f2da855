/*
 * Checks preflight() and its two network helpers against complete expected sentences, so a change
 * of wording, order or rounding fails here as well as a change of verdict. The Windows cases start
 * from one record that passes every rule and patch a single part of it, while the Mac cases spell
 * out their whole record. Most cases compare the entire "says" list, which also proves that no
 * extra sentence slipped in.
 */
#include "check/preflight.h"

#include <gtest/gtest.h>

namespace preflight {
namespace {

using facts::Json;

// Shared by the tests whose facts have no usable Wi-Fi list; those facts add this need whatever
// else they check.
const char* const kNoWifi =
    "No Wi-Fi found: plug in a network cable, or your phone's internet through its USB cable, for the install.";
const char* const kNoStartup =
    "We couldn't tell how this computer starts (UEFI or the old BIOS). A person can look with you.";

// Windows facts that pass every rule, to which each case adds one fault.
Json good_windows() {
  // Each value here keeps one rule quiet: 16 GB is above the memory note, "uefi" and "off" need
  // nothing, and the Wi-Fi ids aren't in the chip table. Only the room note is left.
  return Json::parse(R"({"system": "windows", "cpu": {"arch": "x86_64"}, "memory_gb": 16,
    "firmware": {"mode": "uefi"}, "drives": [{"windows": true, "letter": "C:", "free_gb": 100, "bitlocker": "off"}],
    "wifi": [{"vendor_id": "8086", "device_id": "2723"}]})");
}

// 100 binary GB is 107.37 decimal; less the 20 GB reserve that is 87.37, shown as 87.
const char* const kRoom100 = "Room: about 87 GB free; Brannoc Linux gets 42 GB and Windows keeps 20 GB free.";

TEST(Preflight, OtherSystems) {
  EXPECT_EQ(preflight(Json::parse(R"({"system": "linux"})")),
            Json::parse(R"({"verdict": "no", "says":
              ["This computer runs Linux: Linux beside Windows is for a computer with Windows on it."]})"));
  // Comparing whole objects also checks that "beside" is absent for these systems.
  const Json none = Json::parse(R"({"verdict": "no", "says":
      ["This computer runs this system: Linux beside Windows is for a computer with Windows on it."]})");
  EXPECT_EQ(preflight(Json::object()), none);
  // The capital letter matters: system names are matched exactly, so this one isn't recognised.
  EXPECT_EQ(preflight(Json::parse(R"({"system": "Linux"})")), none);
  // Records that aren't objects must give the same answer as an empty one, and must not throw. The
  // bare string "windows" has no "system" member, so it doesn't count as Windows.
  EXPECT_EQ(preflight(Json::array({1})), none);
  EXPECT_EQ(preflight(Json("windows")), none);
}

// With every other fact absent, the start-up mode, the room and the network turn into needs, while
// processor, memory, disk health and BitLocker stay silent. The drive letter falls back to C:, and
// the room counts as 0, hence the full 42 GB.
TEST(Preflight, BareWindows) {
  EXPECT_EQ(preflight(Json::parse(R"({"system": "windows"})")),
            Json({{"verdict", "needs"},
                  {"beside", "Windows"},
                  {"says",
                   {kNoStartup,
                    "Free about 42 GB on C: first (Downloads, old files, the Recycle Bin): Brannoc Linux gets 42 GB "
                    "and Windows keeps 20 GB free.",
                    kNoWifi}}}));
}

TEST(Preflight, GoodWindowsIsReady) {
  // The base record has to stay "ready" with just the room note, or the expected lists of the
  // patched cases below stop holding.
  EXPECT_EQ(preflight(good_windows()),
            Json({{"verdict", "ready"}, {"beside", "Windows"}, {"says", {kRoom100}}}));
}

// Each case changes the good Windows facts at one path and expects these
// says after the verdict.
TEST(Preflight, WindowsRules) {
  // A merge patch merges objects but replaces arrays whole. So a "firmware" patch with only
  // "secure_boot" keeps the "uefi" mode, while a "drives" patch must repeat "windows" and
  // "free_gb": 100 if the room is to stay as it was.
  const struct {
    const char* name;
    const char* patch;  // a JSON merge patch over good_windows()
    // Follows from the kinds of sentence expected: "ready" rows hold notes only, even when a note
    // sounds like a warning.
    const char* verdict;
    // kRoom100 comes after stops and needs but before the other notes. Rows that change the room
    // carry their own figure: 50 free leaves 33.69 and asks for 8.3 more, 40 unallocated is 42.95
    // and passes, and 45 in "room_after_gb" is 48.32. The 400 unallocated on a disk not marked as
    // Windows is ignored; counting it would show a much larger room.
    std::vector<std::string> says;
  } cases[] = {
      {"32-bit", R"({"cpu": {"arch": "x86"}})", "no",
       {"This processor is 32-bit, too old for Brannoc Linux, which needs a 64-bit one.", kRoom100}},
      {"arm", R"({"cpu": {"arch": "arm64"}})", "no",
       {"This computer has the kind of chip phones use (ARM). Brannoc Linux doesn't run on these yet.", kRoom100}},
      {"little memory", R"({"memory_gb": 3.5})", "no",
       {"3.5 GB of memory is too little for a modern desktop; 4 GB is the least.", kRoom100}},
      {"some memory", R"({"memory_gb": 6})", "ready",
       {kRoom100, "6.0 GB of memory: enough, but slow with many windows open."}},
      {"memory 8", R"({"memory_gb": 8})", "ready", {kRoom100}},
      {"memory 0", R"({"memory_gb": 0})", "ready", {kRoom100}},
      {"memory text", R"({"memory_gb": "2"})", "ready", {kRoom100}},
      {"disks wearing", R"({"disks": [{"name": "USB stick", "bus": "usb", "health": "warning"},
                                     {"name": "Disk 1", "health": "warning"}, {"health": "unhealthy"},
                                     {"name": "Disk 3", "health": "healthy"}]})",
       "no",
       {"Windows says the disk Disk 1 is wearing out. Copy your files off it first; don't install anything new on it.",
        "Windows says the disk  is wearing out. Copy your files off it first; don't install anything new on it.",
        kRoom100}},
      {"bios", R"({"firmware": {"mode": "bios"}})", "no",
       {"This computer starts the old way (BIOS); Brannoc Linux can only sit beside Windows on the newer start-up "
        "system (UEFI).",
        kRoom100}},
      {"mbr once", R"({"disks": [{"windows": false, "style": "mbr"}, {"windows": true, "style": "mbr"},
                                {"windows": true, "style": "mbr"}]})",
       "no",
       {"Windows' disk uses the older layout (MBR); Brannoc Linux beside Windows needs the newer one (GPT).",
        kRoom100}},
      {"bitlocker on", R"({"drives": [{"windows": true, "letter": "D:", "free_gb": 100, "bitlocker": "suspended"}]})",
       "needs",
       {"The drive lock (BitLocker) on D: comes off first, not just paused: save its recovery key, then Windows "
        "unlocks it in the background.",
        "Room: about 87 GB free; Brannoc Linux gets 42 GB and Windows keeps 20 GB free."}},
      {"decrypting", R"({"drives": [{"windows": true, "free_gb": 100, "bitlocker": "decrypting"}]})", "needs",
       {"Windows is unlocking C: now. Leave the computer on and look again later.", kRoom100}},
      {"bitlocker odd case", R"({"drives": [{"windows": true, "free_gb": 100, "bitlocker": "Suspended"}]})", "ready",
       {kRoom100, "We couldn't read whether C: is locked (BitLocker); Windows' BitLocker page shows it."}},
      {"not encryptable", R"({"drives": [{"windows": true, "free_gb": 100, "bitlocker": "not_encryptable"}]})",
       "ready", {kRoom100}},
      {"little room", R"({"drives": [{"windows": true, "free_gb": 50}]})", "needs",
       {"Free about 8.3 GB on C: first (Downloads, old files, the Recycle Bin): Brannoc Linux gets 42 GB and Windows "
        "keeps 20 GB free."}},
      {"unallocated", R"({"drives": [{"windows": true, "free_gb": 1}],
                         "disks": [{"windows": true, "unallocated_gb": 40}, {"unallocated_gb": 400}]})",
       "ready", {"Room: about 43 GB free; Brannoc Linux gets 42 GB and Windows keeps 20 GB free."}},
      {"room after", R"({"drives": [{"windows": true, "free_gb": 1, "room_after_gb": 45}]})", "ready",
       {"Room: about 48 GB free; Brannoc Linux gets 42 GB and Windows keeps 20 GB free."}},
      {"first system drive", R"({"drives": [{"letter": "A:", "free_gb": 1}, {"windows": true, "letter": "E:"},
                                            {"windows": true, "letter": "F:", "free_gb": 100}]})",
       "needs",
       {"Free about 42 GB on E: first (Downloads, old files, the Recycle Bin): Brannoc Linux gets 42 GB and Windows "
        "keeps 20 GB free."}},
      {"empty letter", R"({"drives": [{"windows": true, "letter": "", "free_gb": 0}]})", "needs",
       {"Free about 42 GB on  first (Downloads, old files, the Recycle Bin): Brannoc Linux gets 42 GB and Windows "
        "keeps 20 GB free."}},
      {"secure boot", R"({"firmware": {"secure_boot": "on"}, "computer": {"maker": "Lenovo"}})", "needs",
       {"Secure Boot goes off: one switch in the computer's settings screen on this Lenovo; we show you where.",
        kRoom100}},
      {"secure boot no maker", R"({"firmware": {"secure_boot": "on"}, "computer": {"maker": ""}})", "needs",
       {"Secure Boot goes off: one switch in the computer's settings screen; we show you where.", kRoom100}},
      {"fast startup", R"({"windows": {"fast_startup": true}})", "needs",
       {"Fast Startup goes off: one switch in Windows' power settings, so the two systems never trip over each "
        "other.",
        kRoom100}},
      {"games", R"({"windows": {"secure_boot_games": ["Valorant", 3, "Fortnite"]}})", "ready",
       {kRoom100, "Valorant, Fortnite needs Secure Boot on: with Brannoc beside Windows it stops working in Windows."}},
      {"no games", R"({"windows": {"secure_boot_games": [1]}})", "ready", {kRoom100}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one patch can't leak into the next.
    Json facts = good_windows();
    facts.merge_patch(Json::parse(c.patch));
    const Json v = preflight(facts);
    EXPECT_EQ(v["verdict"], c.verdict) << c.name;
    // Prints the list that was really produced, since one differing word in a long sentence is
    // hard to find otherwise.
    EXPECT_EQ(v["says"], Json(c.says)) << c.name << "\n" << v["says"].dump(1);
  }
}

// Sets off several needs and notes at once, which the single-fault cases can't do, to fix their
// order.
TEST(Preflight, WindowsOrderOfSentences) {
  // "X" is no known lock state, so it gives a note and not a need. There is no "wifi" list, so the
  // network sentence appears as the last need.
  const Json v = preflight(Json::parse(R"({"system": "windows", "memory_gb": 6, "firmware": {"mode": "uefi",
      "secure_boot": "on"}, "drives": [{"windows": true, "free_gb": 100, "bitlocker": "X"}],
      "windows": {"fast_startup": true, "secure_boot_games": ["G"]}})"));
  // The room is worked out after the memory and BitLocker notes are written, yet must be listed
  // before them.
  EXPECT_EQ(v["says"],
            Json({"Secure Boot goes off: one switch in the computer's settings screen; we show you where.",
                  "Fast Startup goes off: one switch in Windows' power settings, so the two systems never trip over "
                  "each other.",
                  kNoWifi, kRoom100, "6.0 GB of memory: enough, but slow with many windows open.",
                  "We couldn't read whether C: is locked (BitLocker); Windows' BitLocker page shows it.",
                  "G needs Secure Boot on: with Brannoc beside Windows it stops working in Windows."}));
}

TEST(Preflight, NetworkNeed) {
  const std::string bcm4360 =
      "This Wi-Fi (Broadcom BCM4360) has no driver in the installer: bring a network cable for this computer's own "
      "port, or tether your phone over its USB cable, for the install.";
  // The mixed case of the ids is deliberate: both chips must still be found in the table. The
  // first of them is the one the sentence names.
  Json f = Json::parse(R"({"wifi": [{"vendor_id": "14e4", "device_id": "43A0"}, {"vendor_id": "14E4",
                           "device_id": "4331"}], "wired": [{"vendor_id": "8086", "device_id": "15b8"}]})");
  EXPECT_EQ(network_need(f), bcm4360);
  // An empty wired list must read like no port at all, so the advice changes to a cable with an
  // adapter.
  f["wired"] = Json::array();
  EXPECT_EQ(network_need(f),
            "This Wi-Fi (Broadcom BCM4360) has no driver in the installer: bring a network cable and adapter, or "
            "tether your phone over its USB cable, for the install.");
  // Adding one chip that isn't in the table is enough to drop the need, even as the last entry.
  f["wifi"].push_back({{"vendor_id", "8086"}, {"device_id", "2723"}});
  EXPECT_EQ(network_need(f), std::nullopt);
  // Without a device id the chip can't be named, and an entry with no name counts as usable.
  EXPECT_EQ(network_need(Json::parse(R"({"wifi": [{"vendor_id": "14e4"}]})")), std::nullopt);
  // Text where a list belongs is treated like an absent list, the same as the empty list below.
  EXPECT_EQ(network_need(Json::parse(R"({"wifi": "none"})")), kNoWifi);
  EXPECT_EQ(network_need(Json::parse(R"({"wifi": []})")), kNoWifi);

  // Two device ids, 4312 and 4315, share this name.
  EXPECT_EQ(wifi_chip_name(Json::parse(R"({"vendor_id": "14e4", "device_id": "4315"})")), "Broadcom BCM4312");
  // Ids are compared as text, so a leading zero is enough to miss.
  EXPECT_EQ(wifi_chip_name(Json::parse(R"({"vendor_id": "014e4", "device_id": "4315"})")), std::nullopt);
  // 5348 is hexadecimal 14e4, but a number is not accepted in place of the text.
  EXPECT_EQ(wifi_chip_name(Json::parse(R"({"vendor_id": 5348, "device_id": "4315"})")), std::nullopt);
  EXPECT_EQ(wifi_chip_name(Json("14e4")), std::nullopt);
}

TEST(Preflight, MacRules) {
  const char* const kAppleChip =
      "This Mac has Apple's own chip. Brannoc Linux goes beside macOS on Intel Macs only, for now.";
  const char* const kT2 =
      "This Mac has Apple's T2 chip: its keyboard, trackpad and Wi-Fi need a Linux kernel Brannoc doesn't carry yet.";
  // A fragment without outer braces, pasted into the records below to silence the network need.
  // Rows that leave it out expect kNoWifi.
  const char* const kWifi = R"("wifi": [{"vendor_id": "8086", "device_id": "2723"}])";
  const struct {
    const char* name;
    // A std::string, unlike the Windows patches, because most records are joined from pieces with
    // kWifi.
    std::string facts;
    const char* verdict;
    // The rows cover both sources of room. 200 free in the container gives 214.75 - 20 = 194.75,
    // shown as 195; 800 on the picked disk gives 838.99, shown as 839; 55 there gives 39.06 and
    // asks for 2.9 more. The row with a disk that isn't plugged in also has a container with 0
    // free, which must not add a second need. In the Apple chip row the needs are still listed,
    // though the stops decide the verdict.
    std::vector<std::string> says;
  } cases[] = {
      {"room", std::string(R"({"system": "mac", "cpu": {"arch": "x86_64"}, "mac": {"container": {"free_gb": 200}},)") +
                   kWifi + "}",
       "ready", {"Room: about 195 GB free; Brannoc Linux gets 42 GB and macOS keeps 20 GB free."}},
      {"apple chip", R"({"system": "mac", "cpu": {"arch": "arm64"}, "memory_gb": 16, "mac": {"t2": true}})", "no",
       {kAppleChip, kT2,
        "We couldn't read macOS's disk (APFS). A person can look with you before any room is made.", kNoWifi}},
      {"little room, fusion", std::string(R"({"system": "mac", "memory_gb": 4,
                                "mac": {"container": {"free_gb": 50, "fusion": true}},)") + kWifi + "}",
       "needs",
       {"Free about 8.3 GB in macOS first (Downloads, old files, the Trash): Brannoc Linux gets 42 GB and macOS keeps "
        "20 GB free.",
        "4.0 GB of memory: enough, but slow with many windows open.",
        "This Mac's disk is a Fusion Drive (a small SSD and a hard disk as one): Brannoc Linux's room comes from the "
        "hard disk, so it runs slower than macOS. Making room on a Fusion Drive isn't tried yet."}},
      {"container without free", std::string(R"({"system": "mac", "mac": {"container": {}},)") + kWifi + "}",
       "needs",
       {"Free about 42 GB in macOS first (Downloads, old files, the Trash): Brannoc Linux gets 42 GB and macOS keeps "
        "20 GB free."}},
      {"donor missing", std::string(R"({"system": "mac", "mac": {"donor": {"missing": true, "reference": ""},
                                       "container": {"free_gb": 0}},)") + kWifi + "}",
       "needs", {"The disk picked for Brannoc Linux isn't here: plug it in, then look again."}},
      {"donor room", std::string(R"({"system": "mac", "mac": {"donor": {"free_gb": 800, "reference": "disk3"}},)") +
                         kWifi + "}",
       "ready",
       {"Room on the disk you picked (disk3): about 839 GB free in it; Brannoc Linux gets 42 GB and it keeps 20 GB "
        "free. This Mac's own disk isn't touched."}},
      {"donor small", std::string(R"({"system": "mac", "mac": {"donor": {"free_gb": 55}}})"), "needs",
       {"Free about 2.9 GB on the disk you picked first: Brannoc Linux gets 42 GB and it keeps 20 GB free.", kNoWifi}},
  };
  for (const auto& c : cases) {
    const Json v = preflight(Json::parse(c.facts));
    // Set for every Mac, including those whose verdict is "no".
    EXPECT_EQ(v["beside"], "macOS") << c.name;
    EXPECT_EQ(v["verdict"], c.verdict) << c.name;
    EXPECT_EQ(v["says"], Json(c.says)) << c.name << "\n" << v["says"].dump(1);
  }
}

}  // namespace
}  // namespace preflight
