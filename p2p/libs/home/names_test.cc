#include "home/names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace qiv_home::names {
namespace {

// A numeric port goes, but text after a colon that is no number stays, as does anything with two
// or more bare colons. That is why "fe80::1:8080" keeps its end: without brackets it may be part
// of the address.
TEST(HostOf, ReducesHostValues) {
  struct Case {
    const char* host;
    const char* name;
  };
  const Case cases[] = {
      {"LOCALHOST:8092", "localhost"},
      {"localhost.", "localhost"},
      {" Studio.local.. ", "studio.local"},
      {"studio:", "studio"},
      {"[::1]:8092", "::1"},
      {"[::1]", "::1"},
      {"[fe80::1", "fe80::1"},
      {"::1", "::1"},
      {"fe80::1:8080", "fe80::1:8080"},
      {"garden:abc", "garden:abc"},
      {"garden:80:81", "garden:80:81"},
      {"127.0.0.1:8092", "127.0.0.1"},
      {"\xC3\x89T\xC3\x89.example:1",
       "\xC3\xA9t\xC3\xA9.example"},  // ÉTÉ, lower-cased beyond ASCII
      {"", ""},
      {"...", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host_of(c.host), c.name) << c.host;
}

// Parsing does not trim, expand short forms or accept a zone such as "%en0"; the NUL case shows
// that text hidden behind a terminator is noticed.
TEST(IpAddressParse, WholeTextOnly) {
  EXPECT_TRUE(IpAddress::parse("127.1.2.3"));
  EXPECT_TRUE(IpAddress::parse("fe80::1"));
  EXPECT_FALSE(IpAddress::parse("127.1"));
  EXPECT_FALSE(IpAddress::parse("127.0.0.1 "));
  EXPECT_FALSE(IpAddress::parse("fe80::1%en0"));
  EXPECT_FALSE(IpAddress::parse(std::string(100, '1')));
  EXPECT_FALSE(IpAddress::parse(std::string("127.0.0.1\0x", 11)));
  // The same four bytes sit at the front for IPv4 and at the end for IPv6, and the v6 flag differs
  // too.
  EXPECT_NE(*IpAddress::parse("10.0.0.1"), *IpAddress::parse("::a00:1"));
}

// A computer whose name and interfaces the test decides.
struct Fake {
  std::optional<std::string> name;
  std::vector<std::string> addresses;
  std::atomic<int> listed{0};

  // The functions hold a pointer to this Fake, so it must outlive the Names built from it; in
  // return, later changes to its fields are seen by the next listing.
  Names::Sources sources() {
    return {[this] { return name; },
            [this] {
              ++listed;
              std::set<IpAddress> out;
              // The addresses must parse, since the result is used without a check.
              for (const auto& a : addresses) out.insert(*IpAddress::parse(a));
              return out;
            }};
  }
};

TEST(Names, OwnNamesAndLoopback) {
  Fake fake{.name = "Mac-Mini"};
  // Covers spaces, a trailing dot, an empty entry and a port among the configured names.
  std::vector<std::string> given = {"hm.local", " Studio. ", "", "Door.Example.org:8443"};
  Names names(given, fake.sources());
  for (const char* host : {"localhost", "LOCALHOST:8092", "localhost.", "hm.local", "studio:8092",
                           "STUDIO", "mac-mini", "mac-mini.local:80", "127.0.0.1", "127.0.0.1:8092",
                           "127.1.2.3", "[::1]:8092", "[::1]", "::1"})
    EXPECT_TRUE(names.known(std::string_view(host))) << host;
  // A configured port stays part of the name, and a Host's port is taken off:
  // such a name never matches.
  for (const char* host : {"garden:abc", "garden", "door.example.org", "door.example.org:8443", "",
                           "128.0.0.1", "::2", "[::ffff:10.0.0.9]"})
    EXPECT_FALSE(names.known(std::string_view(host))) << host;
  // A request without a Host value is not known, whatever the names are.
  EXPECT_FALSE(names.known(std::nullopt));
}

TEST(Names, ADottedComputerNameGetsNoLocalSuffix) {
  Fake fake{.name = "mac-mini.local"};
  Names names({}, fake.sources());
  EXPECT_TRUE(names.known("mac-mini.local"));
  EXPECT_FALSE(names.known("mac-mini"));
  EXPECT_FALSE(names.known("mac-mini.local.local"));

  // With no computer name, nothing is added for it; in particular no bare ".local" appears.
  Fake nameless;
  Names without({}, nameless.sources());
  EXPECT_TRUE(without.known("localhost"));
  EXPECT_FALSE(without.known(".local"));
}

TEST(Names, InterfaceAddressesAreListedAgainOnAMiss) {
  Fake fake{.addresses = {"192.168.1.20", "fe80::1"}};
  Names names({}, fake.sources());
  // The constructor lists once.
  EXPECT_EQ(fake.listed, 1);
  EXPECT_TRUE(names.known("192.168.1.20:8092"));
  EXPECT_TRUE(names.known("[fe80::1]:8092"));
  EXPECT_EQ(fake.listed, 1);  // hits need no listing

  // The vector changes behind the object's back; the next look-up for this address misses, lists
  // again and succeeds within the same call.
  fake.addresses.push_back("10.0.0.7");  // an interface that came up later
  EXPECT_TRUE(names.known("10.0.0.7"));
  EXPECT_EQ(fake.listed, 2);
  EXPECT_FALSE(names.known("10.0.0.8"));
  EXPECT_EQ(fake.listed, 3);  // one refresh per missing call
  EXPECT_FALSE(names.known("printer"));
  EXPECT_EQ(fake.listed, 3);  // a name that is no address lists nothing
}

TEST(Names, RealInterfacesIncludeLoopback) {
  auto addresses = own_addresses();
  EXPECT_TRUE(addresses.contains(*IpAddress::parse("127.0.0.1")));
  auto name = own_name();
  ASSERT_TRUE(name);
  // This uses the default sources, and the name is looked up as the system reports it, since known
  // reduces it the same way as the constructor did.
  Names names({});
  EXPECT_TRUE(names.known(*name));
}

}  // namespace
}  // namespace qiv_home::names
