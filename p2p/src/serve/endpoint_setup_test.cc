#include "serve/endpoint_setup.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/env_guard.h"
#include "serve/relay_settings.h"

namespace qiv_p2p::serve {
namespace {

TEST(PortSetting, ReadsLikeTheNodeDocuments) {
  struct Case {
    std::string text;
    int port;  // -1: an error
    std::string error;
  } cases[] = {
      {"47319", 47319, ""},
      {"+47320", 47320, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"", -1, "cannot parse integer from empty string"},
      {"+", -1, "invalid digit found in string"},
      {"-1", -1, "invalid digit found in string"},
      {"47319 ", -1, "invalid digit found in string"},
      {"++1", -1, "invalid digit found in string"},
      {"70000", -1, "number too large to fit in target type"},
      {"99999999999999999999999", -1, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto port = parse_port(c.text);
    if (c.port >= 0) {
      ASSERT_TRUE(port) << c.text;
      EXPECT_EQ(*port, c.port) << c.text;
    } else {
      ASSERT_FALSE(port) << c.text;
      EXPECT_EQ(port.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(OwnRelays, SplitTrimAndRefuse) {
  qiv_p2p_base::testing::EnvGuard env;
  env.unset("QIV_P2P_RELAY");
  ASSERT_TRUE(own_relays());
  EXPECT_TRUE(own_relays()->empty());

  env.set("QIV_P2P_RELAY", " , ,, ");
  ASSERT_TRUE(own_relays());
  EXPECT_TRUE(own_relays()->empty());

  env.set("QIV_P2P_RELAY", " https://relay.example.org/ ,https://second.example.org");
  auto two = own_relays();
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);

  env.set("QIV_P2P_RELAY", "https://relay.example.org, not a url");
  EXPECT_FALSE(own_relays());
}

TEST(RelayStrict, OnlyTheExactOne) {
  qiv_p2p_base::testing::EnvGuard env;
  for (const char* off : {"true", " 1", "1 ", "2", ""}) {
    env.set("QIV_P2P_RELAY_STRICT", off);
    EXPECT_FALSE(relay_strict()) << off;
  }
  env.set("QIV_P2P_RELAY_STRICT", "1");
  EXPECT_TRUE(relay_strict());
  env.unset("QIV_P2P_RELAY_STRICT");
  EXPECT_FALSE(relay_strict());
}

TEST(EndpointBuilder, CertificateFileMustRead) {
  qiv_p2p_base::testing::EnvGuard env;
  auto home = std::filesystem::temp_directory_path() / ("qiv-setup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  env.set("QIV_P2P_HOME", home.string());
  env.unset("QIV_P2P_RELAY");

  env.set("QIV_P2P_RELAY_CA", (home / "missing.pem").string());
  auto missing = endpoint_builder(47319);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "can't read " + (home / "missing.pem").string());
  ASSERT_FALSE(missing.error().causes().empty());

  {
    std::FILE* f = std::fopen((home / "junk.pem").c_str(), "w");
    std::fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
    std::fclose(f);
  }
  env.set("QIV_P2P_RELAY_CA", (home / "junk.pem").string());
  EXPECT_FALSE(endpoint_builder(47319));

  env.unset("QIV_P2P_RELAY_CA");
  EXPECT_TRUE(endpoint_builder(47319));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace qiv_p2p::serve
