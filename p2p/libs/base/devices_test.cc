#include "base/devices.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/store.h"
#include "base/testing/env_guard.h"
#include "base/testing/temp_home.h"

namespace qiv_p2p_base::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempHome;

const std::string kA = std::string(63, 'a') + "1";
const std::string kB = std::string(63, 'b') + "2";

Device device(std::string id, std::string name, std::uint64_t added = 5) {
  return Device{std::move(id), std::move(name), "mac", std::nullopt, added, std::nullopt, std::nullopt, std::nullopt};
}

TEST(Devices, NewFolderIsEmpty) {
  TempHome home;
  EXPECT_TRUE(devices().empty());
  EXPECT_FALSE(find("").value());
  EXPECT_FALSE(find("x").value());
  EXPECT_TRUE(forgotten().empty());
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(my_about(), json::object());
  EXPECT_TRUE(abouts().empty());
}

TEST(Devices, FilesHoldExactMemberOrderAndIndentation) {
  TempHome home;
  Device full = device(kA, "Ann's Mac", 1700000000000);
  auto key = varrow::SecretKey::from_bytes(varrow::SecretKey::Bytes{1}).public_key();
  full.addr = varrow::EndpointAddr(key);
  full.addr->addrs.insert(*varrow::SocketAddr::parse("192.168.1.2:47319"));
  full.addr->addrs.insert(*varrow::RelayUrl::parse("https://relay.example./"));
  full.build = "2026-11-26 b88293ea";
  full.replaces = kB;
  full.system = "macos";
  Device bare = device(kB, "bob", 0);
  ASSERT_TRUE(keep(full));
  ASSERT_TRUE(keep(bare));
  std::string want = R"([
  {
    "id": ")" + kA + R"(",
    "name": "Ann's Mac",
    "kind": "mac",
    "addr": {
      "id": ")" + key.to_string() + R"(",
      "addrs": [
        {
          "Relay": "https://relay.example./"
        },
        {
          "Ip": "192.168.1.2:47319"
        }
      ]
    },
    "added": 1700000000000,
    "build": "2026-11-26 b88293ea",
    "replaces": ")" + kB + R"(",
    "system": "macos"
  },
  {
    "id": ")" + kB + R"(",
    "name": "bob",
    "kind": "mac",
    "addr": null,
    "added": 0
  }
])";
  EXPECT_EQ(home.read("devices.json"), want);
  EXPECT_EQ(home.read("devices.json.good"), want);
  auto list = devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], full);
  EXPECT_EQ(list[1], bare);

  // Keeping a known id replaces every record of it and moves it to the end.
  home.write("devices.json", "[" + full.to_json().dump() + "," + bare.to_json().dump() + "," +
                                 full.to_json().dump() + "]");
  Device renamed = full;
  renamed.name = "Ann's new Mac";
  ASSERT_TRUE(keep(renamed));
  list = devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, kB);
  EXPECT_EQ(list[1], renamed);
}

TEST(Devices, ReadingIsLenientOnlyWhereItMayBe) {
  TempHome home;
  // Unknown members go; an absent addr reads as none and is written as null;
  // the list's trailing bytes are ignored.
  home.write("devices.json", R"([{"id":")" + kA + R"(","name":"a","kind":"mac","added":1,"colour":"red",)"
                                 R"("build":null}] trailing)");
  auto list = devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].addr);
  EXPECT_FALSE(list[0].build);
  ASSERT_TRUE(keep(device(kB, "b")));
  EXPECT_EQ(json::parse(home.read("devices.json"))[0],
            json::parse(R"({"id":")" + kA + R"(","name":"a","kind":"mac","addr":null,"added":1})"));
}

TEST(Devices, DamagedListFallsBackToTheGoodCopy) {
  TempHome home;
  ASSERT_TRUE(keep(device(kA, "a")));
  ASSERT_TRUE(keep(device(kB, "b")));
  std::string good = home.read("devices.json.good");

  // An empty list file: the good copy stands in, told once per process.
  home.write("devices.json", "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(devices().size(), 2u);
  home.write("devices.json", "[");
  EXPECT_EQ(devices().size(), 2u);
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find((home.path() / "devices.json").string() +
                      " doesn't read: the last good copy is used (2 devices)\n"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("doesn't read"), told.rfind("doesn't read")) << "told twice: " << told;

  // One record without "added" spoils the whole list.
  home.write("devices.json", R"([{"id":"x","name":"a","kind":"mac","added":1},{"id":"y","name":"b","kind":"mac"}])");
  EXPECT_EQ(devices().size(), 2u);
  EXPECT_EQ(devices()[0].id, kA);

  // The next keep writes both files from the good list.
  ASSERT_TRUE(keep(device(std::string(64, 'c'), "c")));
  EXPECT_EQ(devices().size(), 3u);
  EXPECT_EQ(home.read("devices.json"), home.read("devices.json.good"));

  // Removed from outside: the good copy again, and keep brings both back.
  fs::remove(home.path() / "devices.json");
  EXPECT_EQ(devices().size(), 3u);
  ASSERT_TRUE(keep(device(kA, "a2")));
  EXPECT_EQ(home.read("devices.json"), home.read("devices.json.good"));

  // Neither reads: an empty list, and writes refuse to replace anything.
  home.write("devices.json", "not json");
  home.write("devices.json.good", "nor this");
  EXPECT_TRUE(devices().empty());
  EXPECT_FALSE(find("").value());
  std::string refusal = (home.path() / "devices.json").string() +
                        " doesn't read and has no good copy: kept as it is, nothing written over it";
  EXPECT_EQ(keep(device(kB, "b")).error().to_string(), refusal);
  EXPECT_EQ(forget(kB).error().to_string(), refusal);
  EXPECT_EQ(home.read("devices.json"), "not json");
  EXPECT_EQ(home.read("devices.json.good"), "nor this");
  (void)good;
}

TEST(Devices, CacheSeesWritesWithinOneTick) {
  TempHome home;
  fs::path path = home.path() / "devices.json";
  auto pin_time = [&](const struct timespec& t) {
    struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  ASSERT_TRUE(keep(device(kA, "one")));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec tick = st.st_mtim;
  EXPECT_EQ(devices()[0].name, "one");

  // A write of the same size stamped with the same time: still seen.
  ASSERT_TRUE(keep(device(kA, "two")));
  pin_time(tick);
  EXPECT_EQ(devices()[0].name, "two");

  // The same from outside the module: a new file renamed into place.
  std::string text = home.read("devices.json");
  text.replace(text.find("two"), 3, "six");
  home.write("devices.json.new", text);
  fs::rename(home.path() / "devices.json.new", path);
  pin_time(tick);
  EXPECT_EQ(devices()[0].name, "six");
  // And an unchanged file is answered from the cache.
  EXPECT_EQ(devices()[0].name, "six");
}

TEST(Devices, FindTakesTheOneNameThenTheOneIdPrefixAndRefusesMore) {
  TempHome home;
  const std::string kC(64, 'c');
  ASSERT_TRUE(keep(device(kA, "bbb")));
  ASSERT_TRUE(keep(device(kB, "ann")));
  ASSERT_TRUE(keep(device(kC, "ann")));
  struct Case {
    const char* text;
    std::string id;       // "" for none
    std::string refusal;  // "" when it picks
  } cases[] = {
      {"bbb", kA, ""},
      {"bb", kB, "" /* an id prefix when no name fits */},
      {"ccc", kC, ""},
      {"zz", "", ""},
      {"ann", "", "ann could be any of: ann (bbbbbbbb), ann (cccccccc); name one by its id"},
      {"", "", " could be any of: bbb (aaaaaaaa), ann (bbbbbbbb), ann (cccccccc); name one by its id"},
  };
  for (const auto& c : cases) {
    auto found = find(c.text);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(found) << c.text;
      EXPECT_EQ(found.error().to_string(), c.refusal);
      continue;
    }
    ASSERT_TRUE(found) << c.text << ": " << found.error().to_string();
    EXPECT_EQ(found->has_value() ? (*found)->id : "", c.id) << c.text;
  }
  // This device holds its name too: a name it shares is refused, and one
  // only it holds names nothing.
  const Device self = device(std::string(64, 'd'), "bbb");
  auto shared = pick(devices(), "bbb", &self);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().to_string(),
            "bbb could be any of: bbb (dddddddd, this device), bbb (aaaaaaaa); name one by its id");
  const Device alone = device(std::string(64, 'd'), "me");
  EXPECT_EQ(pick(devices(), "me", &alone).value(), std::nullopt);
}

TEST(Devices, FindAnyCaseFoldsTheNameAndTheIdStart) {
  TempHome home;
  ASSERT_TRUE(keep(device(kA, "Bbb")));
  ASSERT_TRUE(keep(device(kB, "ann")));
  EXPECT_FALSE(find("bBB").value()) << "find keeps the case";
  EXPECT_EQ(find_any_case("bBB")->id, kA) << "a name before another's id prefix";
  EXPECT_EQ(find_any_case("ANN")->id, kB);
  EXPECT_EQ(find_any_case("BB")->id, kB) << "an id prefix typed in upper case";
  EXPECT_FALSE(find_any_case("zz"));
}

TEST(Devices, ForgetAndUnforget) {
  TempHome home;
  ASSERT_TRUE(keep(device(kA, "a")));
  EXPECT_TRUE(*forget(kA));
  EXPECT_TRUE(devices().empty());
  EXPECT_EQ(forgotten(), std::vector<std::string>{kA});
  EXPECT_FALSE(*forget(kB));
  EXPECT_FALSE(*forget(kB));
  EXPECT_EQ(forgotten(), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(home.read("forgotten.json"), "[\n  \"" + kA + "\",\n  \"" + kB + "\"\n]");
  EXPECT_EQ(home.read("devices.json"), "[]");

  fs::remove(home.path() / "forgotten.json");
  ASSERT_TRUE(unforget(kA));
  EXPECT_FALSE(fs::exists(home.path() / "forgotten.json")) << "nothing to take off, nothing written";
  ASSERT_TRUE(write_forgotten({kA, kB}));
  ASSERT_TRUE(unforget(kA));
  EXPECT_EQ(forgotten(), std::vector<std::string>{kB});
  home.write("forgotten.json", R"(["x", 3])");
  EXPECT_TRUE(forgotten().empty());
}

TEST(Devices, SeenAboutsAndMyAbout) {
  TempHome home;
  std::uint64_t before = now_ms();
  saw(kB);
  saw(kA);
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_GE(s[kA], before);
  EXPECT_EQ(home.read("seen.json").find_first_of(" \n"), std::string::npos) << "compact";

  ASSERT_TRUE(keep_about(kB, json{{"b", 1}, {"a", {1, 2}}}));
  ASSERT_TRUE(keep_about(kA, "hello"));
  ASSERT_TRUE(keep_about(kB, json{{"b", 2}}));
  EXPECT_EQ(home.read("abouts.json"), "{\n  \"" + kA + "\": \"hello\",\n  \"" + kB + "\": {\n    \"b\": 2\n  }\n}");
  EXPECT_EQ(abouts().at(kB), (json{{"b", 2}}));

  home.write("about.json", "[1]");
  EXPECT_EQ(my_about(), json::object());
  home.write("about.json", R"({"os":"macos"} and then some)");
  EXPECT_EQ(my_about(), (json{{"os", "macos"}}));
  home.write("seen.json", R"({"a":"late"})");
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace qiv_p2p_base::store
