/*
 * Checks the setting parsers and the endpoint builder without binding an endpoint. The builder
 * tests set environment variables, call endpoint_builder and look at its error or at the options
 * the builder holds, with the home in a temporary directory named after the process. A variable
 * stays as set until a later step changes it, so the steps inside a test depend on their order.
 */
#include "serve/endpoint_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/testing/env_guard.h"
#include "serve/relay_settings.h"

namespace qiv_p2p::serve {
namespace {

// The rows pin which error wins as well as the range: a lone "+" is an invalid digit, not an empty
// string, and the trailing space in "47319 " is refused rather than trimmed. The 23-digit row
// would overflow a 32-bit sum, so it also shows that parse_port stops adding once past 65535.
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

  // Three commas make four blank pieces; they are skipped, so the result is an empty list and not
  // an error, the same as with the variable unset.
  env.set("QIV_P2P_RELAY", " , ,, ");
  ASSERT_TRUE(own_relays());
  EXPECT_TRUE(own_relays()->empty());

  env.set("QIV_P2P_RELAY", " https://relay.example.org/ ,https://second.example.org");
  auto two = own_relays();
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);

  // One bad entry fails the whole list, although the first URL is good; a mistyped relay is not
  // silently left out.
  env.set("QIV_P2P_RELAY", "https://relay.example.org, not a url");
  EXPECT_FALSE(own_relays());
}

TEST(RelayStrict, OnlyTheExactOne) {
  qiv_p2p_base::testing::EnvGuard env;
  // No trimming and no other spelling of yes: a space on either side of the 1 is enough to leave
  // strict mode off.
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
  // Set before the first endpoint_builder call, because the builder asks the store for the device
  // key before it gets to the certificate file.
  env.set("QIV_P2P_HOME", home.string());
  env.unset("QIV_P2P_RELAY");

  env.set("QIV_P2P_RELAY_CA", (home / "missing.pem").string());
  auto missing = endpoint_builder(47319);
  ASSERT_FALSE(missing);
  // message() holds just the context that read_certificates added; the system error from fopen is
  // kept apart, among the causes.
  EXPECT_EQ(missing.error().message(), "can't read " + (home / "missing.pem").string());
  ASSERT_FALSE(missing.error().causes().empty());

  {
    // The start line is valid, so OpenSSL finds a certificate and fails on its body. No
    // certificate is counted and the file is refused. fclose flushes the text to disk before the
    // builder reads it.
    std::FILE* f = std::fopen((home / "junk.pem").c_str(), "w");
    std::fputs("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", f);
    std::fclose(f);
  }
  env.set("QIV_P2P_RELAY_CA", (home / "junk.pem").string());
  EXPECT_FALSE(endpoint_builder(47319));

  // The same call succeeds once the setting is gone, so the two failures above came from the
  // certificate file and not from the key or the home.
  env.unset("QIV_P2P_RELAY_CA");
  EXPECT_TRUE(endpoint_builder(47319));
  std::filesystem::remove_all(home);
}

// Own relays (each once, with the token), strict mode, extra roots and
// relay-only mode as the builder holds them.
TEST(EndpointBuilder, RelaySettingsShapeTheBuilder) {
  qiv_p2p_base::testing::EnvGuard env;
  auto home = std::filesystem::temp_directory_path() / ("qiv-setup-relays-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  env.set("QIV_P2P_HOME", home.string());
  // Three entries but two different URLs: the first one comes back at the end without a space, and
  // the map below must hold 2 relays.
  env.set("QIV_P2P_RELAY", "https://one.example/, https://two.example/,https://one.example/");
  env.set("QIV_P2P_RELAY_TOKEN", "let-me-in");
  env.unset("QIV_P2P_RELAY_STRICT");
  env.unset("QIV_P2P_RELAY_CA");
  env.unset("QIV_P2P_RELAY_ONLY");
  // The transports are a list of variants; this picks out the relay entries. Own relays must give
  // exactly one entry whose map holds them all, not one entry per relay.
  auto relays_of = [](const varrow::endpoint::Builder& b) {
    std::vector<varrow::RelayMap> maps;
    for (const auto& e : b.options().transports)
      if (auto* r = std::get_if<varrow::endpoint::RelayTransportEntry>(&e)) maps.push_back(r->map);
    return maps;
  };
  auto ip_entries = [](const varrow::endpoint::Builder& b) {
    return std::count_if(b.options().transports.begin(), b.options().transports.end(), [](const auto& e) {
      return std::holds_alternative<varrow::endpoint::IpTransportEntry>(e);
    });
  };
  {
    auto b = endpoint_builder(47319).value();
    auto maps = relays_of(b);
    ASSERT_EQ(maps.size(), 1u);
    ASSERT_EQ(maps[0].size(), 2u);
    for (const auto& config : maps[0].relays()) EXPECT_EQ(config->access_token, "let-me-in");
    EXPECT_FALSE(b.options().address_lookup.empty());
    EXPECT_FALSE(b.options().ca_roots_config);
  }
  // A token no relay takes stops the start, naming the setting.
  env.set("QIV_P2P_RELAY_TOKEN", std::string(4097, 't'));
  // One byte over the limit of 4096. The refusal comes from own_relay_map, which runs only because
  // QIV_P2P_RELAY is still set; the 4096-byte token after it must pass.
  auto too_long = endpoint_builder(47319);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(),
            "QIV_P2P_RELAY_TOKEN: access token of 4097 bytes is longer than the 4096 a relay takes");
  env.set("QIV_P2P_RELAY_TOKEN", std::string(4096, 't'));
  EXPECT_TRUE(endpoint_builder(47319));
  env.set("QIV_P2P_RELAY_TOKEN", "let-me-in");

  env.set("QIV_P2P_RELAY_STRICT", "1");
  // Strict mode clears the lookups only because own relays are still set; the first block saw them
  // present with strict mode unset.
  EXPECT_TRUE(endpoint_builder(47319).value().options().address_lookup.empty());

  // Relays only: no IP entry, whatever the port.
  env.set("QIV_P2P_RELAY_ONLY", "");
  // In this mode endpoint_builder clears the IP transports and returns before the step that adds
  // the two addresses for the port.
  EXPECT_EQ(ip_entries(endpoint_builder(47319).value()), 0);
  env.unset("QIV_P2P_RELAY_ONLY");
  EXPECT_GT(ip_entries(endpoint_builder(47319).value()), 0);

  // Extra roots: the file's certificates, as read.
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBkjCCATmgAwIBAgIUFJZepsxF7z/95X8ggMdMhJlfSN8wCgYIKoZIzj0EAwIw\n"
      "HjEcMBoGA1UEAwwTcWl2IHNldHVwIHRlc3Qgcm9vdDAgFw0yNjEyMjcwOTE4NDha\n"
      "GA8yMTI2MTIwMzA5MTg0OFowHjEcMBoGA1UEAwwTcWl2IHNldHVwIHRlc3Qgcm9v\n"
      "dDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABP1PGZLaNoDyt04vZVAgTeaRjpnq\n"
      "kHgZC+Eid3pXlwYh/fNKPew6U29w0qxfvAySWcPE/uasaTmKKdBinVk9ssqjUzBR\n"
      "MB0GA1UdDgQWBBR+2uozcTxjwcBZ24tCRse7YYMWrjAfBgNVHSMEGDAWgBR+2uoz\n"
      "cTxjwcBZ24tCRse7YYMWrjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cA\n"
      "MEQCIA0fsyxgfTbA2GIkAvVprwGeBT1IDDBf/E3W/SqeOIqTAiBkFvxtxhmTf34D\n"
      "aRmnGhKxUEJRCGCbHz0sjUz7eN9NLg==\n"
      "-----END CERTIFICATE-----\n";
  {
    std::FILE* f = std::fopen((home / "roots.pem").c_str(), "w");
    std::fputs(pem.c_str(), f);
    std::fclose(f);
  }
  env.set("QIV_P2P_RELAY_CA", (home / "roots.pem").string());
  auto with_roots = endpoint_builder(47319).value();
  ASSERT_TRUE(with_roots.options().ca_roots_config);
  // The builder must hold the file's text byte for byte, with its line breaks and last newline, as
  // a single element: read_certificates parses the certificates only to check them and returns the
  // text itself.
  EXPECT_EQ(with_roots.options().ca_roots_config->extra_roots_pem, std::vector<std::string>{pem});
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace qiv_p2p::serve
