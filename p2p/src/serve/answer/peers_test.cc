/*
 * Checks the address tests and the away list without a node or a connection: in_house and
 * same_prefix get parsed addresses, away_list reads an environment variable the tests set, and its
 * entries go on to away_entry_admits. The variable belongs to the whole process, so the AwayList
 * fixture clears it after each test.
 */
#include "serve/answer/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qiv_p2p::serve {
namespace {

varrow::IpAddr ip(const char* text) {
  auto parsed = varrow::IpAddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  // A text that does not parse marks the test failed and goes on with a default address, so the
  // remaining cases still run.
  return parsed.value_or(varrow::IpAddr());
}

TEST(InHouse, PrivateLoopbackAndLinkLocalRanges) {
  struct Case {
    const char* addr;
    bool house;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},
      {"11.0.0.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.3.4", true},
      {"169.253.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.5", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"::", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe00::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:172.20.0.1", true},
      {"::ffff:192.168.9.9", true},
      {"::ffff:172.32.0.1", false},
      // A mapped loopback or link-local address is not taken for the house.
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.1.1", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_house(ip(c.addr)), c.house) << c.addr;
}

TEST(SamePrefix, FirstSixtyFourBitsOfAnOwnIpv6Address) {
  const std::vector<varrow::SocketAddr> own = {
      *varrow::SocketAddr::parse("10.0.0.1:47319"),
      *varrow::SocketAddr::parse("[2001:db8:1:2::9]:47319")};
  EXPECT_TRUE(same_prefix(own, ip("2001:db8:1:2:aaaa:bbbb:cccc:dddd")));
  // The fourth group is 3 instead of 2, so the difference lies in the last of the eight compared
  // bytes.
  EXPECT_FALSE(same_prefix(own, ip("2001:db8:1:3::9")));
  EXPECT_FALSE(same_prefix(own, ip("10.0.0.1")));  // IPv4 never
  EXPECT_FALSE(same_prefix({}, ip("2001:db8:1:2::9")));
}

class AwayList : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QIV_P2P_AWAY_ONLY"); }
};

TEST_F(AwayList, OffUnlessSetToText) {
  unsetenv("QIV_P2P_AWAY_ONLY");
  EXPECT_FALSE(away_list());
  setenv("QIV_P2P_AWAY_ONLY", "devices,\xff\xfe", 1);
  EXPECT_FALSE(away_list()) << "a value that is not UTF-8 leaves the filter off";
}

TEST_F(AwayList, EntriesAreTrimmedAndNeedEightCharacters) {
  const std::string peer = "0123abcd" + std::string(56, 'e');
  // U+00A0 is a no-break space, so trimming has to cover more than ASCII blanks. The lone x stays
  // in the list although it is too short to admit a key.
  setenv("QIV_P2P_AWAY_ONLY", " devices ,\t0123abcd \u00a0,x", 1);
  auto entries = away_list();
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<std::string>{"devices", "0123abcd", "x"}));
  EXPECT_TRUE(away_entry_admits(*entries, peer));

  struct Case {
    std::vector<std::string> entries;
    bool admits;
  };
  const std::vector<Case> cases = {
      {{"0123abc"}, false},      // seven characters, though a prefix
      {{"0123abcd"}, true},      // eight
      {{peer}, true},            // the whole key
      {{"0123ABCD"}, false},     // upper case never matches the key text
      {{"0123abce"}, false},     // not a prefix
      {{"devices", ""}, false},  // "devices" names own devices, not a key
      {{peer + "f"}, false},     // longer than the key
  };
  for (const auto& c : cases)
    EXPECT_EQ(away_entry_admits(c.entries, peer), c.admits) << c.entries.front();
}

}  // namespace
}  // namespace qiv_p2p::serve
