/*
 * Checks the findings and the one-line summary against recorded Macs and small hand-written
 * records. Most cases parse a JSON text, run find on it and compare the level and title of every
 * finding in order, so an added, missing or moved finding fails the test. Others pick one finding
 * by topic and look at its wording, or read the flags and sizes stored beside the list. Tables
 * hold the values on both sides of a limit, and print the input when a case fails.
 */
#include "advice/findings.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "advice/advice.h"
#include "facts/mac.h"
#include "facts/testing/env.h"

namespace check::advice {
namespace {

using facts::Json;
using facts::testing::EnvVar;

// (level, title) of every finding, in order.
using Seen = std::vector<std::pair<std::string, std::string>>;
// Leaves out topic and say, which keeps the expected lists short; tests that care about the
// wording look it up through topic.
Seen seen(const Json& findings) {
  Seen out;
  for (const auto& f : findings) out.emplace_back(f["level"], f["title"]);
  return out;
}

// The finding of one topic, or null.
Json topic(const Json& findings, const std::string& t) {
  // The first match wins, so for topics that can repeat, such as graphics or disk, only the first
  // entry is seen.
  for (const auto& f : findings) {
    if (f["topic"] == t) return f;
  }
  return nullptr;
}

// Runs the real Mac fact gathering with the tools and recordings of one machine. Both variables
// must stay in scope until mac_facts has returned, so they are named locals and not temporaries.
Json gathered(const std::string& machine) {
  EnvVar tools("QIV_CHECK_TOOLS", facts::testing::tools_dir());
  EnvVar recorded("QIV_CHECK_RECORDED", facts::testing::recorded_dir(machine));
  return facts::mac::mac_facts();
}

// Follows the whole path from recorded tool output through the facts to the findings and the
// machine line, so a change in the gathering can fail here as well. The Wi-Fi titles end after the
// colon because these facts carry no name for the chip.
TEST(Findings, RecordedMacs) {
  const struct {
    const char* machine;
    Seen findings;
    const char* line;
  } cases[] = {
      {"macbookpro11",
       {{"good", "Processor: Intel, 64-bit"}, {"good", "Memory: 8.6 GB"}, {"note", "Wi-Fi: "}},
       "MacBookPro11,1 \u00b7 Intel(R) Core(TM) i5-4258U CPU @ 2.40GHz \u00b7 8.6 GB memory \u00b7 macOS 11.7.10"},
      {"macbookpro15",
       {{"good", "Processor: Intel, 64-bit"}, {"good", "Memory: 17 GB"}, {"good", "Wi-Fi: "}},
       "MacBookPro15,2 \u00b7 Intel(R) Core(TM) i5-8259U CPU @ 2.30GHz \u00b7 17 GB memory \u00b7 macOS 14.5"},
      // No Wi-Fi entries on a Mac: no Wi-Fi finding at all.
      {"m2-air",
       {{"good", "Processor: Apple M2"}, {"good", "Memory: 17 GB"}},
       "Mac14,2 \u00b7 Apple M2 \u00b7 17 GB memory \u00b7 macOS 15"},
  };
  for (const auto& c : cases) {
    const Json f = gathered(c.machine);
    const Findings r = find(f);
    EXPECT_EQ(seen(r.list), c.findings) << c.machine;
    // None of these Macs may be ruled out, even though one has a note on its Wi-Fi.
    EXPECT_FALSE(r.stopped) << c.machine;
    EXPECT_EQ(machine_line(f), c.line) << c.machine;
  }
}

// Null, a number, an array and an empty object must all behave like a record with no facts. As the
// system is missing too, the Windows steps run, but only room has something to say.
TEST(Findings, NotAnObjectReadsAsNothingKnownOnWindows) {
  for (const Json& f : {Json(nullptr), Json(7), Json::array({1}), Json::object()}) {
    const Findings r = find(f);
    EXPECT_EQ(seen(r.list), (Seen{{"note", "Processor: "},
                                  {"stop", "Memory: 0.0 GB"},
                                  {"note", "Wi-Fi: none found"},
                                  {"note", "Free room: about 0.0 GB"}}))
        << f;
    EXPECT_EQ(r.list[0]["say"], "We couldn't tell what kind of processor this is.");
    // The stop comes from the memory, which counts as 0 when unknown; the unknown processor is
    // only a note.
    EXPECT_TRUE(r.stopped);
    // Each part of the line is empty or left out, so not even a separator remains.
    EXPECT_EQ(machine_line(f), "");
  }
}

// Pairs each processor branch with a record that reaches it. The same Apple arm64 chip is good
// under macOS and a stop under Linux, which pins the order of the branches.
TEST(Findings, ProcessorAndMemory) {
  const struct {
    const char* facts;
    const char* level;
    const char* title;
  } cpus[] = {
      {R"({"system":"mac","cpu":{"vendor":"apple","arch":"arm64","name":"  Apple M2   Pro "}})", "good",
       "Processor: Apple M2 Pro"},
      {R"({"system":"linux","cpu":{"vendor":"apple","arch":"arm64"}})", "stop", "Processor: ARM"},
      {R"({"cpu":{"arch":"x86","vendor":"intel"}})", "stop", "Processor: 32-bit"},
      {R"({"cpu":{"arch":"x86_64","vendor":"amd"}})", "good", "Processor: AMD, 64-bit"},
      {R"({"system":"mac","cpu":{"arch":"x86_64","vendor":"intel"}})", "good", "Processor: Intel, 64-bit"},
      {R"({"cpu":{"arch":"x86_64","vendor":"via","name":"VIA Nano"}})", "note", "Processor: VIA Nano"},
  };
  for (const auto& c : cpus) {
    const Json f = topic(find(Json::parse(c.facts)).list, "cpu");
    EXPECT_EQ(f["level"], c.level) << c.facts;
    EXPECT_EQ(f["title"], c.title) << c.facts;
  }
  // Holds the limits of 4 and 8 from both sides. 7.99 shows that the level follows the exact value
  // while the title is rounded; the text "16" isn't a number and reads as 0.
  const struct {
    Json gb;
    const char* level;
    const char* title;
  } memory[] = {{3.9, "stop", "Memory: 3.9 GB"}, {4, "note", "Memory: 4.0 GB"}, {7.99, "note", "Memory: 8.0 GB"},
                {8, "good", "Memory: 8.0 GB"},   {16u, "good", "Memory: 16 GB"},  {"16", "stop", "Memory: 0.0 GB"}};
  for (const auto& c : memory) {
    // With Linux the Windows steps are skipped, and the missing processor and Wi-Fi give only
    // notes, so memory alone decides stopped.
    const Findings r = find(Json{{"system", "linux"}, {"memory_gb", c.gb}});
    const Json f = topic(r.list, "memory");
    EXPECT_EQ(f["level"], c.level) << c.gb;
    EXPECT_EQ(f["title"], c.title) << c.gb;
    EXPECT_EQ(r.stopped, std::string(c.level) == "stop") << c.gb;
  }
}

// Sends one Linux record through every device branch. The NVIDIA ids lie around the limit: 1340
// works and 133f is older, while "zz", a missing id and one too long for 32 bits count as older
// too.
TEST(Findings, FirmwareAndChips) {
  const Json f = Json::parse(R"({"system": "linux",
    "firmware": {"mode": "bios", "secure_boot": "on"},
    "tpm": {"present": true, "version": "2.0"},
    "gpus": [{"vendor_id": "10de", "device_id": "1340", "name": "A"}, {"vendor_id": "10de", "device_id": "133f", "name": "B"},
             {"vendor_id": "10de", "device_id": "zz", "name": "C"}, {"vendor_id": "10de", "name": "D"},
             {"vendor_id": "10DE", "device_id": "0001", "name": "E"}, {"vendor_id": "10de", "device_id": "+1F00", "name": "F"},
             {"vendor_id": "10de", "device_id": "1000000000", "name": "G"}],
    "wifi": [{"vendor_id": "14e4", "device_id": "4331", "name": "BCM"}, {"vendor_id": "8086", "device_id": "4331", "name": "AX"}],
    "disks": [{"kind": "ssd", "size_gb": 9.96, "health": "unhealthy"}, {"kind": "hdd", "size_gb": 1000, "bus": "usb"},
              {"kind": "hdd", "size_gb": 465.8}, {"size_gb": 32}]})");
  // The USB disk in the record must leave no trace, so four disks give three findings.
  const Findings r = find(f);
  // Device id 4331 appears under two Wi-Fi vendors and only the 14e4 one gets the note, so both
  // ids have to match. The disk of 9.96 is titled 10.0, with one decimal, while 465.8 becomes 466.
  EXPECT_EQ(seen(r.list), (Seen{{"note", "Processor: "},
                                {"stop", "Memory: 0.0 GB"},
                                {"note", "Start-up: the old way (BIOS)"},
                                {"note", "Secure Boot: on"},
                                {"good", "Security chip: TPM 2.0"},
                                {"good", "Graphics: A"},
                                {"note", "Graphics: B"},
                                {"note", "Graphics: C"},
                                {"note", "Graphics: D"},
                                {"good", "Graphics: E"},
                                {"good", "Graphics: F"},
                                {"note", "Graphics: G"},
                                {"note", "Wi-Fi: BCM"},
                                {"good", "Wi-Fi: AX"},
                                {"stop", "Disk: 10.0 GB SSD"},
                                {"note", "Disk: 466 GB spinning disk"},
                                {"good", "Disk: 32 GB drive"}}));
  // Linux ends after the disks: no room finding.
  EXPECT_EQ(topic(r.list, "room"), nullptr);
  // The summary names only the first disk that isn't on USB, and the other parts have no facts
  // here.
  EXPECT_EQ(machine_line(f), "10.0 GB SSD");

  // The same "unsupported" gives a finding with UEFI and none with BIOS.
  const Json sb = Json::parse(R"({"system":"mac","firmware":{"mode":"uefi","secure_boot":"unsupported"}})");
  EXPECT_EQ(topic(find(sb).list, "secure_boot")["title"], "Secure Boot: not on this computer");
  const Json bios = Json::parse(R"({"system":"mac","firmware":{"mode":"bios","secure_boot":"unsupported"}})");
  EXPECT_EQ(topic(find(bios).list, "secure_boot"), nullptr);
}

// Covers the Windows steps together in one record, with two drives marked as the Windows one and a
// game entry that isn't text.
TEST(Findings, WindowsNameLockGamesStartupAndFiles) {
  const Json f = Json::parse(R"({"system": "windows", "cpu": {"arch": "x86_64", "vendor": "intel"}, "memory_gb": 16,
    "wifi": [{"name": "AX201"}],
    "windows": {"name": "Microsoft Windows 10 Pro", "version": "22H2", "fast_startup": true,
                "secure_boot_games": ["Valorant", 3, "League of Legends"]},
    "drives": [{"windows": true, "letter": "C:", "bitlocker": "off"}, {"windows": false, "letter": "E:", "bitlocker": "on"},
               {"windows": true, "letter": "D:", "bitlocker": "suspended", "free_gb": 100}],
    "files": {"total_gb": 12.34, "online_only_gb": 0.06}})");
  const Findings r = find(f);
  // The number among the games leaves an empty place between two commas. The Windows 10 title is
  // the bare name; the version 22H2 is added only for other releases.
  EXPECT_EQ(seen(r.list), (Seen{{"good", "Processor: Intel, 64-bit"},
                                {"good", "Memory: 16 GB"},
                                {"good", "Wi-Fi: AX201"},
                                {"note", "Microsoft Windows 10 Pro"},
                                {"note", "Drive lock (BitLocker): on"},
                                {"note", "Games that need Secure Boot: Valorant, , League of Legends"},
                                {"note", "Fast Startup: on"},
                                {"good", "Free room: about 87 GB"},
                                {"note", "Your files: 12 GB"}}));
  // The later drive marked windows is the system drive.
  EXPECT_EQ(topic(r.list, "bitlocker")["say"],
            "Windows keeps drive D: locked with a key. To sit beside Windows, Brannoc Omarchy needs the lock off, not "
            "just paused; Windows takes it off in the background.");
  // 0.06 GB is just above the limit for the OneDrive sentence and is rounded up to 0.1.
  EXPECT_EQ(topic(r.list, "files")["say"],
            "Desktop, Documents, Pictures, Music, Videos and Downloads. Of that, 0.1 GB lives only in OneDrive, online.");
  EXPECT_TRUE(r.windows10 && r.locked && !r.unlocking);
  // The letter has to come from the same drive as the lock state: D:, not the first marked drive.
  EXPECT_EQ(r.letter, "D:");
  EXPECT_EQ(r.files_total, 12.34);
  // 100 * 1.073741824 - 20, from the free space of drive D:. With no unallocated space, ready_room
  // stays 0 and doesn't take part.
  EXPECT_NEAR(r.room, 87.3741824, 1e-9);
  EXPECT_EQ(r.ready_room, 0);
}

// Tables for the values that depend on a single fact: the lock states not covered above, the ways
// to reach a room figure, and the limits of the smaller findings.
TEST(Findings, WindowsTablesOfLockRoomAndName) {
  const struct {
    const char* bitlocker;
    const char* title;
    const char* say;
  } locks[] = {
      {R"("decrypting")", "Drive lock (BitLocker): coming off",
       "Windows is unlocking drive C: in the background. Leave the computer on, and check again later."},
      {R"("not_encryptable")", "Drive lock (BitLocker): off", "Nothing to do."},
      {R"(null)", "Drive lock (BitLocker): couldn't tell",
       "We couldn't read whether drive C: is locked. Windows' own BitLocker page shows it."},
  };
  // The empty letter in each record also checks the fallback, as the texts must name C:.
  for (const auto& c : locks) {
    const Json f = Json::parse(std::string(R"({"drives": [{"windows": true, "letter": "", "bitlocker": )") + c.bitlocker + "}]}");
    const Findings r = find(f);
    const Json lock = topic(r.list, "bitlocker");
    EXPECT_EQ(lock["title"], c.title);
    EXPECT_EQ(lock["say"], c.say);
    EXPECT_EQ(r.unlocking, std::string(c.bitlocker) == R"("decrypting")");
  }
  // A locked drive that isn't marked as the Windows one gives no finding at all.
  EXPECT_EQ(topic(find(Json::parse(R"({"drives": [{"windows": false, "bitlocker": "on"}]})")).list, "bitlocker"), nullptr);

  // The first case has only free space: 50 * 1.0737 - 20 = 33.7. The second takes the largest
  // unallocated value on a Windows disk, 60, not the sum of 70 or the 500 elsewhere, and its first
  // disk clears gpt for good. The third has 40.8, which is titled 41 but lies below 42.
  const struct {
    const char* facts;
    const char* level;
    const char* title;
    double ready, room;
    bool gpt;
  } rooms[] = {
      {R"({"drives": [{"windows": true, "free_gb": 50}]})", "note", "Free room: about 34 GB", 0, 50 * 1.073741824 - 20, true},
      {R"({"disks": [{"windows": true, "unallocated_gb": 60, "style": "mbr"}, {"windows": true, "unallocated_gb": 10},
                     {"windows": false, "unallocated_gb": 500}],
           "drives": [{"windows": true, "room_after_gb": 20, "free_gb": 30}]})",
       "good", "Free room: about 64 GB", 60 * 1.073741824, 60 * 1.073741824, false},
      {R"({"drives": [{"windows": true, "room_after_gb": 38}]})", "note", "Free room: about 41 GB", 38 * 1.073741824,
       38 * 1.073741824, true},
  };
  for (const auto& c : rooms) {
    const Findings r = find(Json::parse(c.facts));
    const Json room = topic(r.list, "room");
    EXPECT_EQ(room["level"], c.level) << c.facts;
    EXPECT_EQ(room["title"], c.title) << c.facts;
    // ready_room is checked apart from room, since free space that still has to be shrunk out of
    // Windows must count only in the latter.
    EXPECT_NEAR(r.ready_room, c.ready, 1e-9) << c.facts;
    EXPECT_NEAR(r.room, c.room, 1e-9) << c.facts;
    EXPECT_EQ(r.gpt, c.gpt) << c.facts;
  }
  EXPECT_EQ(topic(find(Json::parse(R"({"drives": [{"windows": true, "free_gb": 100}]})")).list, "room")["say"],
            "Enough to put Brannoc Omarchy beside Windows (we give it 42 GB) and still leave Windows 20 GB.");

  // A name without "Windows 10" is good and gets the version appended.
  const Json w11 = topic(find(Json::parse(R"({"windows": {"name": "Windows 11 Pro", "version": "23H2"}})")).list, "windows");
  EXPECT_EQ(w11["level"], "good");
  EXPECT_EQ(w11["title"], "Windows 11 Pro 23H2");
  // Exactly 0.05 GB online gets no OneDrive sentence; an empty files record no finding.
  EXPECT_EQ(topic(find(Json::parse(R"({"files": {"online_only_gb": 0.05}})")).list, "files")["say"],
            "Desktop, Documents, Pictures, Music, Videos and Downloads.");
  // The record above with one key already gives a finding, even without a total; an empty object
  // gives none.
  EXPECT_EQ(topic(find(Json::parse(R"({"files": {}})")).list, "files"), nullptr);
}

// Puts a wrong type in almost every place. No case may fail, and each value must act as if it
// weren't there.
TEST(Findings, MistypedFactsReadAsAbsent) {
  const Json f = Json::parse(R"({"system": "windows", "cpu": "x", "memory_gb": [8], "firmware": 1, "tpm": {"present": "yes"},
    "gpus": [1, null, {"vendor_id": 16}], "wifi": "none", "disks": [null, "d", {"size_gb": "9", "bus": 1}],
    "windows": {"name": 10, "secure_boot_games": "Valorant", "fast_startup": 1},
    "drives": [5, {"windows": true, "letter": 3, "bitlocker": true, "free_gb": "lots"}],
    "files": {"total_gb": "a"}, "computer": [], "linux": {"omarchy": true}})");
  const Findings r = find(f);
  // List entries of the wrong type still count as devices, so three odd graphics entries give
  // three findings with empty names. The text "Valorant" isn't a list and 1 isn't true, so games
  // and Fast Startup stay silent.
  EXPECT_EQ(seen(r.list), (Seen{{"note", "Processor: "},
                                {"stop", "Memory: 0.0 GB"},
                                {"good", "Graphics: "},
                                {"good", "Graphics: "},
                                {"good", "Graphics: "},
                                {"note", "Wi-Fi: none found"},
                                {"good", "Disk: 0.0 GB drive"},
                                {"good", "Disk: 0.0 GB drive"},
                                {"good", "Disk: 0.0 GB drive"},
                                {"note", "Drive lock (BitLocker): couldn't tell"},
                                {"note", "Free room: about 0.0 GB"},
                                {"note", "Your files: 0.0 GB"}}));
  // The letter 3 isn't text, so the default remains.
  EXPECT_EQ(r.letter, "C:");
  // The first disk is null; it has no bus, so it isn't skipped as USB and supplies the part.
  EXPECT_EQ(machine_line(f), "0.0 GB drive");
  // Follows the stop into the full advice: the memory of 0 must leave no way recommended.
  const Json a = advice(f);
  EXPECT_EQ(a["recommended"], "none");
  EXPECT_EQ(a["ways"][0]["why"], "Something above stops Brannoc Omarchy on this computer.");
}

// The first record has a model that already starts with the maker, in other letter case, and a USB
// disk that is passed over. The second has no system, so its Windows name isn't read. The third
// has a maker alone, whose trailing spaces are trimmed.
TEST(MachineLine, PartsAndWhatIsLeftOut) {
  const struct {
    const char* facts;
    const char* line;
  } cases[] = {
      {R"({"system": "windows", "computer": {"maker": "Dell Inc.", "model": "dell inc. XPS 13"},
           "cpu": {"name": " Intel(R)  Core i7 "}, "memory_gb": 7.5,
           "disks": [{"bus": "usb", "size_gb": 64, "kind": "ssd"}, {"size_gb": 476.9, "kind": "hdd"}],
           "windows": {"name": "Windows 11 Home"}})",
       "dell inc. XPS 13 \u00b7 Intel(R) Core i7 \u00b7 7.5 GB memory \u00b7 477 GB disk \u00b7 Windows 11 Home"},
      {R"({"computer": {"maker": "LENOVO", "model": "ThinkPad T480"}, "windows": {"name": "Windows 10"}})",
       "LENOVO ThinkPad T480"},
      {R"({"computer": {"maker": "HP "}, "system": "linux", "linux": {"name": "Ubuntu 24.04"}})", "HP \u00b7 Ubuntu 24.04"},
      {R"({"system": "linux", "disks": [{"bus": "usb", "size_gb": 64}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_line(Json::parse(c.facts)), c.line) << c.facts;
}

}  // namespace
}  // namespace check::advice
