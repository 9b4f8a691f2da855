/*
 * Checks the disk model at two levels. Tests that use StandIns run `disk`, `staged` and `diskutil`
 * against a folder of recorded tool answers and can also inspect which commands were run and in
 * what order. The others pass handwritten JSON or a filled MacDisk straight to the functions that
 * run no tool. Malformed input is covered at both levels, since the model must come out as none or
 * with empty values rather than with wrong numbers.
 */
#include "steps/mac_disk.h"

#include <gtest/gtest.h>

#include "steps/testing/stand_ins.h"

namespace mac_steps {
namespace {

using facts::Json;
using steps::testing::StandIns;
using Calls = std::vector<std::string>;

constexpr std::uint64_t kMiB = 1048576;
constexpr const char* kExternalUuid = "9E0F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B";

TEST(MacDisk, ModelOfRecordedMac) {
  StandIns tools("macbookpro11");
  const auto d = disk();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->container, "disk1");
  EXPECT_EQ(d->store, "disk0s2");
  EXPECT_EQ(d->whole, "disk0");
  EXPECT_EQ(d->store_offset, 209735680u);
  EXPECT_EQ(d->store_bytes, 250685575168u);
  EXPECT_EQ(d->disk_bytes, 251000193024u);
  // The one other partition ends at 20480 + 209715200 = 209735680, exactly where the store begins.
  // The store itself is not listed.
  EXPECT_EQ(d->others, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{20480, 209715200}}));
  EXPECT_FALSE(d->fusion);
  EXPECT_TRUE(d->solid_state);
  EXPECT_FALSE(d->external);
  EXPECT_EQ(d->media_name, "APPLE SSD SM0256F");
  EXPECT_EQ(d->bus, "PCI");
  EXPECT_EQ(d->volumes, (std::vector<std::string>{"Macintosh HD - Data",
                                                  "Macintosh HD"}));  // not Preboot, Recovery, VM
  EXPECT_EQ(d->smallest, 40960000000u);
  EXPECT_FALSE(d->staged);
  EXPECT_TRUE(d->is_system);

  // Seven runs plus one per partition, each diskutil answer through plutil.
  const Calls calls = tools.calls();
  // The order follows from the data: the store's name comes from the container list, the whole
  // disk's from the store's answer, the partitions from the disk's listing. disk0s2 appears twice,
  // first as the store and then as a partition; the last listing is the staging check.
  const Calls diskutil_calls{
      "diskutil info -plist /",       "diskutil apfs list -plist",
      "diskutil info -plist disk0s2", "diskutil info -plist disk0",
      "diskutil list -plist disk0",   "diskutil info -plist disk0s1",
      "diskutil info -plist disk0s2", "diskutil apfs resizeContainer disk0s2 limits -plist",
      "diskutil list -plist"};
  // Stops the test on a mismatch, because the loop indexes pairs up to 2 * 9 - 1 and would
  // otherwise read past the end.
  ASSERT_EQ(calls.size(), 2 * diskutil_calls.size());
  for (std::size_t i = 0; i < diskutil_calls.size(); ++i) {
    EXPECT_EQ(calls[2 * i], diskutil_calls[i]);
    EXPECT_EQ(calls[2 * i + 1], "plutil -convert json -o - -");
  }
}

TEST(MacDisk, ChosenContainerOnAnExternalDisk) {
  StandIns tools("macbookpro11");
  std::filesystem::create_directories(tools.product());
  // The blanks and the newline around the UUID must not keep it from matching.
  steps::testing::write_file(tools.product() / "beside-disk",
                             std::string("  ") + kExternalUuid + "\n");
  const auto d = disk();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->container, "disk3");
  EXPECT_EQ(d->store, "disk2s2");
  EXPECT_EQ(d->whole, "disk2");
  EXPECT_TRUE(d->external);
  EXPECT_EQ(d->media_name, "Samsung PSSD T7 Media");  // white space trimmed
  EXPECT_EQ(d->bus, "USB");
  EXPECT_EQ(d->volumes, (std::vector<std::string>{"Archive", "Photos"}));  // empty roles show too
  EXPECT_EQ(d->smallest, 110000000000u);
  EXPECT_FALSE(d->is_system);
  const Calls calls = tools.diskutil_calls();
  EXPECT_EQ(calls.at(2), "info -plist disk2s2");
  // Index 7 follows the root, container list, store, whole disk and disk listing queries (0 to 4)
  // and one query for each of the two partitions (5 and 6). The limits must be asked of the chosen
  // store, not of the system's.
  EXPECT_EQ(calls.at(7), "apfs resizeContainer disk2s2 limits -plist");
}

// Two cases that must stay apart: a UUID that no container carries gives no model, while a file of
// white space counts as no choice and gives macOS's own container.
TEST(MacDisk, ChoiceThatNamesNoContainerGivesNone) {
  StandIns tools("macbookpro11");
  std::filesystem::create_directories(tools.product());
  steps::testing::write_file(tools.product() / "beside-disk",
                             "00000000-0000-4000-8000-000000000000");
  EXPECT_FALSE(disk().has_value());
  steps::testing::write_file(tools.product() / "beside-disk", " \n\t ");  // no choice at all
  const auto d = disk();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->container, "disk1");
}

TEST(MacDisk, StagingVolume) {
  {
    StandIns tools("macbookpro11-staged");
    EXPECT_TRUE(staged());
    // The staging check on its own costs a single diskutil run.
    EXPECT_EQ(tools.diskutil_calls(), Calls{"list -plist"});
    const auto d = disk();
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->staged);
    EXPECT_EQ(d->others.size(), 3u);
  }
  StandIns tools("macbookpro11");
  EXPECT_FALSE(staged());
  EXPECT_TRUE(staged_in(Json::parse(R"({"VolumesFromDisks": ["QIVSTAGE"]})")));
  EXPECT_TRUE(staged_in(Json::parse(
      R"({"AllDisksAndPartitions": [{}, {"Partitions": [{"VolumeName": "QIVSTAGE"}]}]})")));
  // The right name in the wrong shape does not count: a text where a list belongs, and a number in
  // place of the partitions.
  EXPECT_FALSE(staged_in(Json::parse(
      R"({"VolumesFromDisks": "QIVSTAGE", "AllDisksAndPartitions": [{"Partitions": 1}]})")));
  // A null listing is what staged_in receives when diskutil_json fails.
  EXPECT_FALSE(staged_in(nullptr));
}

// Broken answers of the tools: each case changes one recorded file.
TEST(MacDisk, MalformedAnswersGiveNone) {
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
  };
  const std::string plist_head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  // The cases break different links of the chain: the root answer, the container list, then the
  // store's answer. Those with valid property lists fail on a missing or unusable value, the
  // others already at the conversion.
  const std::vector<Case> cases{
      {"not a property list", "info-root.plist", "Could not find disk: /\n"},
      {"cut short", "info-disk0s2.plist",
       plist_head + "<key>DeviceIdentifier</key>\n<string>disk0s2"},
      {"reference not a text", "info-root.plist",
       plist_head + "<key>APFSContainerReference</key><integer>1</integer></dict></plist>"},
      {"data JSON cannot carry", "apfs-list.plist",
       plist_head + "<key>Containers</key><data>AAAA</data></dict></plist>"},
      {"no containers", "apfs-list.plist",
       plist_head + "<key>Containers</key><array/></dict></plist>"},
      {"store without its disk", "info-disk0s2.plist",
       plist_head + "<key>DeviceIdentifier</key><string>disk0s2</string></dict></plist>"},
      {"store not a device name", "apfs-list.plist",
       plist_head +
           "<key>Containers</key><array><dict><key>ContainerReference</key><string>disk1</string>"
           "<key>DesignatedPhysicalStore</key><string>-plist</string></dict></array></dict></"
           "plist>"},
      {"whole disk as a path", "info-disk0s2.plist",
       plist_head + "<key>DeviceIdentifier</key><string>disk0s2</string><key>ParentWholeDisk</key>"
                    "<string>../../etc/passwd</string></dict></plist>"},
      {"store answer names no store", "info-disk0s2.plist",
       plist_head + "<key>ParentWholeDisk</key><string>disk0</string></dict></plist>"},
  };
  for (const auto& c : cases) {
    facts::testing::TempDir dir;
    // Every case starts from a fresh copy, so exactly one answer differs from the recording that
    // gives a full model.
    const auto folder = steps::testing::copy_of("macbookpro11", dir.path() / "mac");
    steps::testing::write_file(folder / c.file, c.bytes);
    StandIns tools(folder.string());
    EXPECT_FALSE(disk().has_value()) << c.name;
    // Returning none is not enough: the bad name must not have reached a command either. A store
    // called "-plist" would show up as "info -plist -plist", and the path as a call holding
    // "passwd".
    for (const auto& call : tools.diskutil_calls()) {
      EXPECT_EQ(call.find("passwd"), std::string::npos) << c.name;
      EXPECT_FALSE(call.ends_with(" -plist -plist")) << c.name;
    }
  }
}

TEST(MacDisk, OptionalAnswersMissingLeaveTheirEmptyValues) {
  facts::testing::TempDir dir;
  const auto folder = steps::testing::copy_of("macbookpro11", dir.path() / "mac");
  // These three answers are optional: without limits the smallest size is 0, without the whole
  // disk's answer its size and names are empty, and without the listing there are no other
  // partitions. The store's own answer stays, as the model cannot do without it.
  std::filesystem::remove(folder / "limits-disk0s2.plist");
  std::filesystem::remove(folder / "info-disk0.plist");
  std::filesystem::remove(folder / "list-disk0.plist");
  StandIns tools(folder.string());
  const auto d = disk();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->smallest, 0u);
  EXPECT_EQ(d->disk_bytes, 0u);
  EXPECT_EQ(d->media_name, "");
  EXPECT_FALSE(d->external);  // Internal absent is not external
  EXPECT_TRUE(d->others.empty());
}

TEST(MacDisk, ModelFromAnswers) {
  DiskAnswers a;
  // Covers each way a volume is judged: Spare has no roles and shows, Preboot is hidden, the Data
  // volume without a name is left out, and Backup shows because Data is among its roles.
  a.container = Json::parse(R"({"ContainerReference": "disk2", "Fusion": true, "Volumes": [
      {"Name": "Macintosh HD", "Roles": ["System"]}, {"Name": "Preboot", "Roles": ["Preboot"]},
      {"Name": "Spare"}, {"Roles": ["Data"]}, {"Name": "Backup", "Roles": ["Backup", "Data"]}]})");
  // The offset is written as a floating-point number to take the double path of `count`, which
  // must still give exactly 209735680.
  a.store = Json::parse(R"({"DeviceIdentifier": "disk0s2", "ParentWholeDisk": "disk0",
                            "PartitionMapPartitionOffset": 2.09735680e8, "TotalSize": 1000.9})");
  // Values of the wrong kind: a negative size, a name of nothing but white space, and a text where
  // a true is expected, which must not count as true.
  a.whole = Json::parse(
      R"({"TotalSize": -5, "Internal": false, "MediaName": "  \t", "SolidState": "yes"})");
  a.partitions = {
      Json::parse(R"({"DeviceIdentifier": "disk0s2", "TotalSize": 1})"), Json(nullptr),
      Json::parse(
          R"({"DeviceIdentifier": "disk0s3", "PartitionMapPartitionOffset": 5000, "TotalSize": 7})")};
  a.limits = Json::parse(R"({"MinimumSizePreferred": 123})");
  const auto d = disk_from(a);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->container, "disk2");
  EXPECT_EQ(d->store_offset, 209735680u);
  EXPECT_EQ(d->store_bytes, 1000u);  // a fraction is cut off
  EXPECT_EQ(d->disk_bytes, 0u);      // a negative size reads as 0
  EXPECT_TRUE(d->fusion);
  EXPECT_FALSE(d->solid_state);
  EXPECT_TRUE(d->external);
  EXPECT_EQ(d->media_name, "");
  EXPECT_EQ(d->volumes, (std::vector<std::string>{"Macintosh HD", "Spare", "Backup"}));
  // The store itself is left out; an answer that is not an object counts as another partition.
  EXPECT_EQ(d->others, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {5000, 7}}));
  EXPECT_EQ(d->smallest, 123u);

  // Nothing else changes, which shows that this one key decides whether there is a model.
  a.store.erase("DeviceIdentifier");
  EXPECT_FALSE(disk_from(a).has_value());
}

TEST(MacDisk, Counts) {
  EXPECT_EQ(count(nullptr), 0u);
  // A text of digits and a true are not numbers and give 0. 18446744073709551615 is the largest
  // count and must survive exactly, while 1e30 is cut down to it.
  const Json values = Json::parse(R"(["12", 7.9, -3, -0.5, 18446744073709551615, 1e30, true])");
  const std::vector<std::uint64_t> want{0, 7, 0, 0, 18446744073709551615u, 18446744073709551615u,
                                        0};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(count(&values[i]), want[i]) << values[i];
}

TEST(MacDisk, RoomAfterTheStore) {
  MacDisk d;
  d.store_offset = 200 * kMiB;
  d.store_bytes = 100 * 1000 * kMiB;
  // In MiB the store ends at 100200 and the disk at 150200, so the room is 50000 less the 1 kept
  // free at the end, or 49999.
  d.disk_bytes = d.store_offset + d.store_bytes + 50 * 1000 * kMiB;
  const std::uint64_t end = d.store_offset + d.store_bytes;

  // The last partition: up to 1 MiB before the disk's end.
  EXPECT_EQ(room_after(d), std::make_pair(end, 50 * 1000 * kMiB - kMiB));

  // A partition 100 MiB after the end limits the room to its start; one
  // before the store, and one past the limit, do not.
  d.others = {{20480, 209715200}, {end + 100 * kMiB, kMiB}, {d.disk_bytes, 1}};
  EXPECT_EQ(room_after(d), std::make_pair(end, 100 * kMiB));

  // An end within a MiB is rounded up; the partition right after it leaves nothing.
  MacDisk odd;
  odd.store_offset = 0;
  odd.store_bytes = 500000000000;
  odd.disk_bytes = 1000000000000;
  EXPECT_EQ(room_after(odd).first, 500000882688u);
  // This partition starts between the store's end and the rounded-up start. Its offset rounds down
  // to 476837 MiB, below the start at 476838, so the room is 0 and not a negative difference
  // wrapped around.
  odd.others = {{500000100000, 1000}};
  EXPECT_EQ(room_after(odd), std::make_pair(std::uint64_t{500000882688}, std::uint64_t{0}));

  // Sizes that make no sense give no room, never a wrapped-around one.
  MacDisk tiny;
  tiny.store_bytes = 10;
  // A disk smaller than 1 MiB has a limit of 0; subtracting the reserve without a check would
  // wrap.
  tiny.disk_bytes = 100;
  EXPECT_EQ(room_after(tiny).second, 0u);
  MacDisk huge;
  // Offset plus size would overflow here. The end stays at the largest value, which is past the
  // limit, so no room is left.
  huge.store_offset = ~std::uint64_t{0};
  huge.store_bytes = ~std::uint64_t{0};
  huge.disk_bytes = ~std::uint64_t{0};
  EXPECT_EQ(room_after(huge).second, 0u);
}

TEST(MacDisk, ContainerNames) {
  const Json entry = Json::parse(R"({"ContainerReference": "disk1",
      "PhysicalStores": [{"DeviceIdentifier": "disk0s2"}, {"DeviceIdentifier": "disk4s2"}]})");
  EXPECT_TRUE(is_container(entry, "disk1"));
  EXPECT_TRUE(is_container(entry, "disk4s2"));
  // Names are compared whole: disk0 is only the beginning of the store's name disk0s2.
  EXPECT_FALSE(is_container(entry, "disk0"));
  // PhysicalStores as a single object instead of a list is not searched, even though the name
  // inside it matches.
  EXPECT_FALSE(is_container(Json::parse(R"({"PhysicalStores": {"DeviceIdentifier": "disk0s2"}})"),
                            "disk0s2"));

  for (const char* good : {"disk0", "disk12", "disk0s2", "disk1s5s1"})
    EXPECT_TRUE(is_device_name(good)) << good;
  // Includes an option, a path, a shell separator and a trailing space, as accepted names become
  // diskutil arguments.
  for (const char* bad : {"", "disk", "disks2", "disk0s", "disk0s2 ", "/dev/disk0", "-plist",
                          "disk0;ls", "disk0ss1"}) {
    EXPECT_FALSE(is_device_name(bad)) << bad;
  }
}

TEST(MacDisk, DiskutilTextAndFailures) {
  StandIns tools("macbookpro11");
  const auto listed = diskutil({"list"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->code, 0);
  EXPECT_TRUE(listed->text.starts_with("/dev/disk0 (internal, physical):\n"));
  // A refusal by diskutil is still a value with its exit status; only diskutil_json turns it into
  // null.
  const auto missing = diskutil({"info", "-plist", "disk9"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->code, 1);
  EXPECT_EQ(missing->text, "Could not find disk: disk9\n");  // standard error follows the output
  EXPECT_TRUE(diskutil_json({"info", "-plist", "disk9"}).is_null());
  EXPECT_EQ(diskutil_json({"info", "-plist", "disk0"})["MediaName"], "APPLE SSD SM0256F");

  facts::testing::TempDir empty;
  // From here to the end of the test the tools folder is empty, so no tool can start. The failure
  // shows as an error from `diskutil`, null from diskutil_json, no model from `disk`, and false
  // from `staged`.
  facts::testing::EnvVar no_tools("QIV_CHECK_TOOLS", empty.path().string());
  EXPECT_FALSE(diskutil({"list"}).has_value());
  EXPECT_TRUE(diskutil_json({"list", "-plist"}).is_null());
  EXPECT_FALSE(disk().has_value());
  EXPECT_FALSE(staged());
}

}  // namespace
}  // namespace mac_steps
