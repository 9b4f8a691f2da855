/*
 * Checks the pairing helpers as plain functions, on values built inside each test, with no node
 * started or device kept. Code drawing is the one random input, so its test checks form and
 * spread; the others compare exact results.
 */
#include "serve/features/pairing.h"

#include <gtest/gtest.h>

#include <set>

namespace qiv_p2p::serve {
namespace {

using qiv_p2p_base::store::Device;

TEST(PairingCodeTest, SixDigitsWithLeadingZeros) {
  EXPECT_EQ(code_text(42), "000042");
  EXPECT_EQ(code_text(0), "000000");
  EXPECT_EQ(code_text(999'999), "999999");
  std::set<std::string> seen;
  // 200 draws from a million codes make about 19,900 pairs, so roughly 0.02 repeats are expected.
  // The bound below still passes with up to nine.
  for (int i = 0; i < 200; ++i) {
    std::string code = draw_code();
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
    seen.insert(code);
  }
  // Drawn, not counted or repeated.
  EXPECT_GT(seen.size(), 190u);
}

TEST(SameComputerTest, NameIgnoringAsciiCaseKindAndSystem) {
  Device known{.id = "aa", .name = "Mini", .kind = "mac", .system = "macos"};
  struct Case {
    const char* what;
    Device fresh;
    bool same;
  };
  // Each refused case departs from the known device in one respect. Lower-casing touches ASCII
  // only, so "MINİ" becomes "minİ" and doesn't equal "mini".
  const Case cases[] = {
      {"another pairing of it",
       {.id = "bb", .name = "mINI", .kind = "mac", .system = "macos"},
       true},
      {"the same key", {.id = "aa", .name = "Mini", .kind = "mac", .system = "macos"}, false},
      {"another name", {.id = "bb", .name = "Mini 2", .kind = "mac", .system = "macos"}, false},
      {"case beyond ASCII counts",
       {.id = "bb", .name = "MINİ", .kind = "mac", .system = "macos"},
       false},
      {"another kind", {.id = "bb", .name = "Mini", .kind = "phone", .system = "macos"}, false},
      {"another system", {.id = "bb", .name = "Mini", .kind = "mac", .system = "linux"}, false},
      {"no system", {.id = "bb", .name = "Mini", .kind = "mac"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_computer(known, c.fresh), c.same) << c.what;
  // Two empty optionals compare equal, so same_computer must also require that both systems are
  // present.
  Device no_system{.id = "cc", .name = "Mini", .kind = "mac"};
  EXPECT_FALSE(same_computer(no_system, {.id = "bb", .name = "Mini", .kind = "mac"}));
}

TEST(PairingDoneTest, NamesTheReplacedDevice) {
  Placed plain{{.id = "bb", .name = "Mini"}, std::nullopt};
  // The JSON object keeps its keys sorted, which makes comparing the dumped text exact.
  EXPECT_EQ(done_event(plain).dump(), R"({"ev":"done","id":"bb","joined":"Mini"})");
  // The event's "replaced" comes from the second member, the old device's record, not from the new
  // device's replaces id.
  Placed took{{.id = "bb", .name = "Mini", .replaces = "aa"}, Device{.id = "aa", .name = "mini"}};
  EXPECT_EQ(done_event(took).dump(),
            R"({"ev":"done","id":"bb","joined":"Mini","replaced":{"id":"aa","name":"mini"}})");
}

TEST(RelaysAfterJoinTest, TicketPassBecomesTokenAndExistingSettingsStay) {
  auto url = [](std::string_view text) { return *varrow::RelayUrl::parse(text); };
  varrow::RelayMap map;
  map.insert(url("https://known.example/"),
             std::make_shared<const varrow::RelayConfig>(
                 varrow::RelayConfig{url("https://known.example/"), 7842, "old"}));
  auto configs = relays_after_join(
      map, {{url("https://known.example/"), "pass-1"}, {url("https://new.example/"), "pass-2"}});
  // Entries follow the order of the passes. The known relay's entry is a copy that keeps 7842 and
  // swaps "old" for "pass-1".
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0], (varrow::RelayConfig{url("https://known.example/"), 7842, "pass-1"}));
  EXPECT_EQ(configs[1], (varrow::RelayConfig{url("https://new.example/"), std::nullopt, "pass-2"}));
  // Working out the entries changes nothing yet.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ((*map.get(url("https://known.example/")))->access_token, "old");
  // Relays in the map that no pass names are left out, so no passes give no entries.
  EXPECT_TRUE(relays_after_join(map, {}).empty());
}

}  // namespace
}  // namespace qiv_p2p::serve
