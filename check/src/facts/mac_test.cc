/*
 * Tests the parsers on short literal texts, then the whole of mac_facts on recorded tool outputs.
 * The MacParse tests call one parser at a time with well-formed, cut-off and wrongly typed input.
 * The MacFacts fixture sets the environment that selects the tools, the recordings and the product
 * folder, so its expected records do not depend on the machine that runs them.
 */
#include "facts/mac.h"

#include <fstream>

#include <gtest/gtest.h>

#include "facts/chosen.h"
#include "facts/testing/env.h"

namespace facts::mac {
namespace {

using facts::testing::EnvVar;
using facts::testing::TempDir;

// Expected ids are what is left after reversing the bytes and removing leading zero bytes, before
// the padding that ioreg_devices adds.
TEST(MacParse, IoregHexId) {
  const struct {
    std::string_view line, id;
  } cases[] = {
      {R"(  |   "vendor-id" = <e4140000>)", "14e4"},
      {R"(  |   "class-code" = <00800200>)", "028000"},
      {R"(  |   "class-code" = <00000200>)", "020000"},  // class 0200 after padding
      {R"("device-id" = <a043>)", "43a0"},
      {R"("device-id" = <a04300)", "43a0"},         // no closing bracket
      {R"("x" = <abc>)", "ab"},                      // a last single digit is dropped
      {R"("x" = <00000000>)", ""},
      {R"("name" = "no brackets")", ""},
      {R"("x" = <1234<5678>)", "3412"},              // up to the next "<"
  };
  for (const auto& c : cases) EXPECT_EQ(ioreg_hex_id(c.line), c.id) << c.line;
}

// The second device has a class but no vendor id and must vanish without disturbing its
// neighbours. The third uses CRLF line ends, to show that they do not get into the ids.
TEST(MacParse, IoregDevicesKeepOrderAndDropDevicesWithoutVendor) {
  const std::string listing =
      "+-o A@0  <class IOPCIDevice>\n"
      "  |   \"class-code\" = <00000200>\n"
      "  |   \"vendor-id\" = <86800000>\n"
      "  |   \"device-id\" = <3a150000>\n"
      "  |   \"subsystem-vendor-id\" = <6b100000>\n"
      "+-o bridge@1  <class IOPCIDevice>\n"
      "  |   \"class-code\" = <00040600>\n"
      "+-o ARPT@0  <class IOPCIDevice>\r\n"
      "  |   \"class-code\" = <00800200>\r\n"
      "  |   \"vendor-id\" = <e4140000>\r\n"
      "  |   \"device-id\" = <b1430000>\r\n";
  const auto devices = ioreg_devices(listing);
  // ASSERT rather than EXPECT: the lines below index both devices and must not run on a shorter
  // list.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].vendor_id, "8086");  // subsystem-vendor-id did not overwrite it
  EXPECT_EQ(devices[0].device_id, "153a");
  EXPECT_EQ(devices[1].class_code, "0280");  // the last device is closed too
  EXPECT_EQ(class_devices(devices, "0280"), Json::parse(R"([{"device_id":"43b1","vendor_id":"14e4"}])"));
  EXPECT_EQ(class_devices(devices, "0200"), Json::parse(R"([{"device_id":"153a","vendor_id":"8086"}])"));
  EXPECT_EQ(class_devices(devices, "0300"), Json::array());
}

TEST(MacParse, DfRoom) {
  const auto r = df_room(
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
      "/dev/disk3s1   488245288 350000000 120000000    75%   /\n");
  // 488245288 blocks of 1024 bytes are 499963174912 bytes, 500.0 after rounding; 120000000 blocks
  // are 122880000000 bytes, 122.9.
  EXPECT_EQ(one_decimal(r.total / 1e9), Json(500.0));
  EXPECT_EQ(one_decimal(r.free / 1e9), Json(122.9));
  // Two fields are enough for the total but not for the free space, which is the fourth field.
  const auto short_line = df_room("header\n/dev/x 100\n");
  EXPECT_EQ(short_line.total, 102400.0);
  EXPECT_EQ(short_line.free, 0.0);
  EXPECT_EQ(df_room("only a header").total, 0.0);
  // A word in a number column gives 0 for that figure and does not shift the others.
  EXPECT_EQ(df_room("h\n/dev/x abc 1 def\n").total, 0.0);
  EXPECT_EQ(df_room("").free, 0.0);
}

TEST(MacParse, CountsAndVersions) {
  EXPECT_EQ(read_count("8"), 8u);
  EXPECT_EQ(read_count("+12"), 12u);
  // The last value is 2^64, one more than the type holds. It has to come back as 0, not as a
  // wrapped or clamped number.
  for (auto bad : {"", "-1", "++1", "1.5", "x", "18446744073709551616"}) EXPECT_EQ(read_count(bad), 0u) << bad;
  // 2^64 - 1, the largest count that still reads.
  EXPECT_EQ(read_count("18446744073709551615"), 18446744073709551615u);

  EXPECT_EQ(version_major("14.5"), 14);
  EXPECT_EQ(version_major("15"), 15);
  EXPECT_EQ(version_major("+11.7.10"), 11);
  EXPECT_EQ(version_major("-3.1"), -3);
  // ".5" has nothing before the dot, and the twenty nines overflow a signed 64-bit number.
  for (auto bad : {"", ".5", "x.1", "99999999999999999999"}) EXPECT_EQ(version_major(bad), 0) << bad;
}

TEST(MacParse, T2Models) {
  for (auto m : {"MacBookPro15,2", "MacBookAir9,1", "iMac20,2", "MacPro7,1", "iMacPro1,1"}) EXPECT_TRUE(is_t2_model(m)) << m;
  // "MacBookPro151" has the digits of a listed model but no comma after them, so it pins the comma
  // in the prefixes.
  for (auto m : {"MacBookPro151", "iMac19,1", "MacBookPro14,3", "", "Mac14,2"}) EXPECT_FALSE(is_t2_model(m)) << m;
}

TEST(MacParse, ContainerFacts) {
  // The list mixes valid and broken entries: one that is not an object, a duplicate reference, and
  // one whose fields all have the wrong type.
  const Json apfs = Json::parse(R"({"Containers":[
    "not an object",
    {"ContainerReference":"disk1","CapacityCeiling":1073741824,"CapacityFree":107374182400,
     "Fusion":true,"Volumes":[{"FileVault":false},{"FileVault":true}]},
    {"ContainerReference":"disk1","CapacityFree":1},
    {"ContainerReference":"disk5","CapacityCeiling":"big","Fusion":"yes","Volumes":{}}]})");
  // 107374182400 / 2^30 is 100.0. The second "disk1" has 1 byte free, so this result also shows
  // that the first match is taken. One encrypted volume out of two sets filevault.
  EXPECT_EQ(container_facts(apfs, "disk1"),
            Json::parse(R"({"size_gb":1.0,"free_gb":100.0,"fusion":true,"filevault":true})"));
  // A container that is found but has unusable fields gives zeros and false; null is kept for one
  // that is not found.
  EXPECT_EQ(container_facts(apfs, "disk5"),
            Json::parse(R"({"size_gb":0.0,"free_gb":0.0,"fusion":false,"filevault":false})"));
  EXPECT_TRUE(container_facts(apfs, "disk9").is_null());
  EXPECT_TRUE(container_facts(apfs, "").is_null());
  EXPECT_TRUE(container_facts(Json::parse(R"({"Containers":{}})"), "disk1").is_null());
  // A JSON null is what plist_as_json returns when the tools' output does not parse.
  EXPECT_TRUE(container_facts(nullptr, "disk1").is_null());
}

// Tool outputs are outside bytes: mangled recordings must never crash the
// parsers (run under the sanitizers).
TEST(MacParse, MangledOutputsAreHarmless) {
  std::string seed =
      "+-o ARPT@0  <class IOPCIDevice>\n  |   \"class-code\" = <00800200>\n  |   \"vendor-id\" = <e4140000>\n"
      "Filesystem 1024-blocks\n/dev/disk1 100 50 25 50% /\n";
  // A fixed start value makes each run mangle the text in the same way, so a crash can be
  // repeated. Unsigned arithmetic wraps by definition.
  std::uint32_t x = 12345;
  const auto next = [&x] { return x = x * 1103515245u + 12345u; };
  for (int round = 0; round < 2000; ++round) {
    std::string s = seed;
    for (int k = 0; k < 4; ++k) {
      // The position may equal the length, which is valid for insert and resize. The + 1 also
      // avoids a division by zero once the text is empty.
      const std::size_t at = next() % (s.size() + 1);
      switch (next() % 3) {
        case 0: s.insert(at, 1, "<>\"=\n\r +-o0"[next() % 11]); break;
        case 1: if (at < s.size()) s.erase(at, 1 + next() % 8); break;
        default: s.resize(at); break;
      }
    }
    (void)ioreg_devices(s);
    (void)df_room(s);
    (void)ioreg_hex_id(s);
    (void)version_major(s);
    (void)read_count(s);
  }
}

// The whole gathering against recorded outputs of real machines.
class MacFacts : public ::testing::Test {
 protected:
  // Both variables have to be set while mac_facts runs, since the tools are started inside that
  // call. As locals they cover just this one gathering.
  Json gather(const std::string& machine) {
    EnvVar tools("QIV_CHECK_TOOLS", facts::testing::tools_dir());
    EnvVar recorded("QIV_CHECK_RECORDED", facts::testing::recorded_dir(machine));
    return mac_facts();
  }
  void choose(const std::string& id) {
    // An ofstream does not create folders, so the product folder is made first.
    std::filesystem::create_directories(mac_steps::chosen_path().parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next gather. Opening it truncates the file: a second choose replaces the first choice.
    std::ofstream(mac_steps::chosen_path()) << id;
  }
  // Members are built in the order they are declared, and xdg_ reads the path of data_, so data_
  // has to stay above it.
  TempDir data_;
  EnvVar xdg_{"XDG_DATA_HOME", data_.path().string()};
  EnvVar home_{"HOME", "/Users/ann"};
};

// Checks the complete record, so an added, renamed or lost key fails here. Memory is in units of
// 1e9 bytes, which is why 8 GiB (8589934592 bytes) would show as 8.6.
TEST_F(MacFacts, IntelMacWithoutT2) {
  const Json f = gather("macbookpro11");
  EXPECT_EQ(f, Json::parse(R"({
    "system": "mac", "elevated": false,
    "computer": {"make": "Apple", "model": "MacBookPro11,1", "kind": "laptop"},
    "cpu": {"name": "Intel(R) Core(TM) i5-4258U CPU @ 2.40GHz", "vendor": "intel", "arch": "x86_64", "threads": 4},
    "memory_gb": 8.6,
    "firmware": {"mode": "uefi"},
    "drives": [{"letter": "/", "size_gb": 250.7, "free_gb": 122.9}],
    "mac": {"name": "macOS 11.7.10", "version_major": 11, "t2": false,
            "container": {"size_gb": 233.5, "free_gb": 100.0, "fusion": false, "filevault": true}},
    "wifi": [{"vendor_id": "14e4", "device_id": "43a0"}],
    "wired": []})"))
      << f.dump(2);
}

TEST_F(MacFacts, T2MacWhoseApfsListCannotBeRead) {
  // The line feed at the end is part of the test: the stored id is trimmed before it is compared.
  choose("5C8A6E20-1E7B-4C5A-9F1B-6E2D3C4B5A69\n");
  const Json f = gather("macbookpro15");
  // With no APFS list the container is null, while the choice still shows up as a missing donor.
  // The tools that do answer fill in the rest of the record as usual.
  EXPECT_EQ(f["mac"], Json::parse(R"({"name": "macOS 14.5", "version_major": 14, "t2": true, "container": null,
                                      "donor": {"missing": true, "reference": ""}})"));
  EXPECT_EQ(f["memory_gb"], Json(17.2));
  EXPECT_EQ(f["drives"], Json::parse(R"([{"letter": "/", "size_gb": 500.0, "free_gb": 122.9}])"));
  EXPECT_EQ(f["wifi"], Json::parse(R"([{"vendor_id": "14e4", "device_id": "4464"}])"));
  EXPECT_EQ(f["wired"], Json::parse(R"([{"vendor_id": "14e4", "device_id": "1682"}])"));
}

TEST_F(MacFacts, AppleChipMac) {
  const Json f = gather("m2-air");
  EXPECT_EQ(f["cpu"], Json::parse(R"({"name": "Apple M2", "vendor": "apple", "arch": "arm64", "threads": 8})"));
  EXPECT_EQ(f["computer"]["kind"], "desktop");  // only MacBook models read as laptops
  EXPECT_EQ(f["mac"]["t2"], false);
  // A version without a dot is used whole.
  EXPECT_EQ(f["mac"]["name"], "macOS 15");
  EXPECT_EQ(f["drives"][0]["free_gb"], Json(59.4));  // CRLF lines read too
  EXPECT_EQ(f["wifi"], Json::array());
  // Nothing was chosen in this test, so the key itself is absent.
  EXPECT_FALSE(f["mac"].contains("donor"));
}

// Goes through the three outcomes in turn: an id that is in the list, one that no container has,
// and a file with only white space, which counts as no choice at all.
TEST_F(MacFacts, PickedDisk) {
  choose("  9E0F1A2B-3C4D-4E5F-8A6B-7C8D9E0F1A2B \n");
  EXPECT_EQ(gather("macbookpro11")["mac"]["donor"],
            Json::parse(R"({"size_gb": 931.5, "free_gb": 800.0, "fusion": true, "filevault": false,
                            "reference": "disk3"})"));
  choose("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(gather("macbookpro11")["mac"]["donor"], Json::parse(R"({"missing": true, "reference": ""})"));
  choose(" \n");
  EXPECT_FALSE(gather("macbookpro11")["mac"].contains("donor"));
}

// No tool at all (the stand-in folder is empty): the record still comes,
// with every fact at its empty value.
TEST_F(MacFacts, EveryToolMissing) {
  TempDir empty;
  EnvVar tools("QIV_CHECK_TOOLS", empty.path().string());
  // Some of the empty values look like real ones: "intel" and "x86_64" only mean that sysctl did
  // not answer "1", and "desktop" that the empty model does not start with "MacBook". The name
  // keeps its trailing space because the version is appended to it.
  EXPECT_EQ(mac_facts(), Json::parse(R"({
    "system": "mac", "elevated": false,
    "computer": {"make": "Apple", "model": "", "kind": "desktop"},
    "cpu": {"name": "", "vendor": "intel", "arch": "x86_64", "threads": 0},
    "memory_gb": 0.0, "firmware": {"mode": "uefi"},
    "drives": [{"letter": "/", "size_gb": 0.0, "free_gb": 0.0}],
    "mac": {"name": "macOS ", "version_major": 0, "t2": false, "container": null},
    "wifi": [], "wired": []})"));
}

}  // namespace
}  // namespace facts::mac
