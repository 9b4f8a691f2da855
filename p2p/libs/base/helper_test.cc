#include "base/helper.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"

namespace qiv_p2p_base::helper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempHome;

const std::uint64_t T = 1'800'000'000;

TEST(Helper, GrantLimitsAndFile) {
  TempHome home;
  const fs::path& h = home.path();
  struct Case {
    std::string key;
    std::uint64_t minutes;
    const char* error;
  } cases[] = {
      {"k", 0, "a helper may help for 1 to 240 minutes"},
      {"k", 241, "a helper may help for 1 to 240 minutes"},
      {"", 0, "a helper may help for 1 to 240 minutes"},
      {"", 5, "help from whom?"},
  };
  for (const auto& c : cases) {
    auto r = grant_in(h, c.key, "Ann", c.minutes, T);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_FALSE(fs::exists(h / "helper.json"));
  }
  auto g = grant_in(h, "helperkey", "Ann", 240, T);
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(*g, (Grant{"helperkey", "Ann", T, T + 14'400}));
  EXPECT_EQ(home.read("helper.json"),
            "{\n  \"key\": \"helperkey\",\n  \"name\": \"Ann\",\n  \"from\": 1800000000,\n  \"until\": 1800014400\n}");
  EXPECT_EQ((fs::status(h / "helper.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& e : fs::directory_iterator(h)) EXPECT_EQ(e.path().filename(), "helper.json");
}

TEST(Helper, LiveWindowAndRevoke) {
  TempHome home;
  const fs::path& h = home.path();
  ASSERT_TRUE(grant_in(h, "k", "Ann", 1, T));
  EXPECT_TRUE(live_in(h, T));
  EXPECT_TRUE(live_in(h, T + 59));
  EXPECT_FALSE(live_in(h, T + 60));
  EXPECT_FALSE(fs::exists(h / "helper.json")) << "an expired grant is removed";

  ASSERT_TRUE(grant_in(h, "k", "Ann", 1, T));
  EXPECT_FALSE(live_in(h, T - 1)) << "a grant from the future is dropped";
  EXPECT_FALSE(fs::exists(h / "helper.json"));

  EXPECT_FALSE(revoke_in(h, T));
  ASSERT_TRUE(grant_in(h, "k", "Ann", 5, T));
  EXPECT_EQ(revoke_in(h, T + 1)->key, "k");
  EXPECT_FALSE(fs::exists(h / "helper.json"));

  // A corrupt file is no grant and stays where it is.
  for (const char* bad : {"{", R"({"key":"k","name":"n","from":1})",
                          R"({"key":"k","key":"k","name":"n","from":1,"until":2})",
                          R"({"key":"k","name":"n","from":"1","until":2})"}) {
    home.write("helper.json", bad);
    EXPECT_FALSE(live_in(h, 1)) << bad;
    EXPECT_TRUE(fs::exists(h / "helper.json"));
  }
  home.write("helper.json", R"({"key":"k","name":"n","from":1,"until":9,"extra":[1]})");
  EXPECT_TRUE(live_in(h, 5));
}

TEST(Helper, MayHelpComparesKeysExactly) {
  TempHome home;
  ASSERT_TRUE(grant("abcd", "Ann", 10));
  EXPECT_TRUE(may_help("abcd"));
  EXPECT_FALSE(may_help("ABCD"));
  EXPECT_FALSE(may_help("abc"));
  ASSERT_TRUE(revoke());
  EXPECT_FALSE(may_help("abcd"));
}

TEST(Helper, AsksNewestFirstOnePerDeviceAtMostTwenty) {
  TempHome home;
  const fs::path& h = home.path();
  ASSERT_TRUE(keep_ask_in(h, "d1", "one", json{{"q", 1}}, T));
  ASSERT_TRUE(keep_ask_in(h, "d2", "two", json{{"q", 2}}, T + 1));
  ASSERT_TRUE(keep_ask_in(h, "d1", "one", json{{"q", 3}}, T + 2));
  auto list = asks_in(h, T + 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].from, "d1");
  EXPECT_EQ(list[0].msg, nlohmann::ordered_json({{"q", 3}}));
  EXPECT_EQ(list[1].from, "d2");
  EXPECT_EQ(home.read("help-asks.json"),
            R"([{"from":"d1","name":"one","at":1800000002,"msg":{"q":3}},{"from":"d2","name":"two","at":1800000001,"msg":{"q":2}}])");

  // An ask lives for one day less a second, and not before it arrived.
  EXPECT_EQ(asks_in(h, T + 1 + 86'399).size(), 2u);
  EXPECT_EQ(asks_in(h, T + 1 + 86'400).size(), 1u);
  EXPECT_EQ(asks_in(h, T + 1).size(), 1u);

  for (int i = 3; i <= 21; ++i) ASSERT_TRUE(keep_ask_in(h, fmt::format("d{}", i), "n", json(i), T + 2 + i));
  list = asks_in(h, T + 30);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().from, "d21");
  EXPECT_EQ(list.back().from, "d1") << "the oldest, d2, went";

  home.write("help-asks.json", R"([{"from":"d","name":"n","at":1,"msg":null,"at":2}])");
  EXPECT_TRUE(asks_in(h, 1).empty());
}

TEST(Helper, AsksAtOnceLoseNothing) {
  TempHome home;
  const fs::path& h = home.path();
  constexpr int kThreads = 8, kEach = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(keep_ask_in(h, fmt::format("t{}-{}", t, i), "n", json::object(), T));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(asks_in(h, T).size(), std::size_t(kThreads * kEach));
  for (const auto& e : fs::directory_iterator(h)) EXPECT_EQ(e.path().filename(), "help-asks.json");
}

}  // namespace
}  // namespace qiv_p2p_base::helper
