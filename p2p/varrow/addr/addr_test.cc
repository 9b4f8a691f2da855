/*
 * Tests the text and JSON forms of endpoint addresses and of the socket, relay and custom
 * addresses they hold. Most tests run a table of inputs against the expected normal form or the
 * expected refusal, and many also parse the output again to show that it is stable. The last test
 * feeds randomly edited texts to three of the parsers and requires that whatever they accept
 * survives being written and read again.
 */
#include <gtest/gtest.h>

#include "varrow/addr/endpoint_addr.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace varrow {
namespace {


// Built from a fixed secret, so the id is the same in each run and expected texts can be made from
// it.
EndpointId some_id() {
  auto k = SecretKey::from_bytes(SecretKey::Bytes{7}).public_key();
  return k;
}

// Accepted IPv6 text comes out in lower case with its longest run of zero groups shortened. In
// `2001:db8:0:1:0:0:0:1` the runs are one and three groups long, so the second becomes `::`. The
// refusals sit at the limits: port 65536 is one more than 16 bits hold, 256 one more than a byte
// holds, and `01` has a leading zero.
TEST(SocketAddr, TextRoundTrips) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:5", "[::1]:5"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[2001:db8:0:1:0:0:0:1]:1", "[2001:db8:0:1::1]:1"},  // the longer zero run wins
      {"[2001:0:0:1:0:0:1:1]:1", "[2001::1:0:0:1:1]:1"},    // a tie: the first run
      {"[2001:db8:1:1:1:1:0:1]:1", "[2001:db8:1:1:1:1:0:1]:1"},  // one zero group stays
      {"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.1]:9"},
      {"[fe80::1%3]:7", "[fe80::1%3]:7"},
      {"[::]:0", "[::]:0"},
      {"1.2.3.4", nullptr},
      {"01.2.3.4:1", nullptr},
      {"1.2.3.256:1", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"::1:5", nullptr},
      {"[::1:5", nullptr},
      {"[1::2::3]:5", nullptr},
      {"[1:2:3:4:5:6:7:8:9]:5", nullptr},
      {"[1:2:3:4:5:6:7::8]:5", nullptr},  // "::" must stand for a group
      {"[12345::]:5", nullptr},
      {"host:80", nullptr},
      {" 1.2.3.4:80", nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(a) << c.in;
    } else {
      // Stops the test here, since the next line dereferences the result.
      ASSERT_TRUE(a) << c.in;
      EXPECT_EQ(a->to_string(), c.out) << c.in;
    }
  }
}

TEST(RelayUrl, NormalisesLikeTheUrlStandard) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://relay.example.", "https://relay.example./"},
      {"HTTPS://Relay.EXAMPLE:443/", "https://relay.example/"},
      {"http://relay.example:80/x", "http://relay.example/x"},
      {"https://relay.example:8443", "https://relay.example:8443/"},
      {"  https://relay.example/a/./b/../c\n", "https://relay.example/a/c"},
      {"https://relay.example/a/..", "https://relay.example/"},
      {"https:relay.example", "https://relay.example/"},
      {"https:\\\\relay.example\\p", "https://relay.example/p"},
      {"https://r.example/a b?q r#f g", "https://r.example/a%20b?q%20r#f%20g"},
      {"https://r.example/?", "https://r.example/?"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[0:0::1]:1/", "https://[::1]:1/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://user:pw@r.example/", "https://user:pw@r.example/"},
      {"wss://R%2Eexample/", "wss://r.example/"},
  };
  for (const auto& c : cases) {
    auto u = RelayUrl::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().to_string();
    EXPECT_EQ(u->as_str(), c.out) << c.in;
    // The normal form must be a fixed point: parsing it again gives an equal URL.
    auto again = RelayUrl::parse(u->as_str());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *u);
  }
  auto u = *RelayUrl::parse("https://[::1]:8443/relay?x=1#top");
  EXPECT_EQ(u.scheme(), "https");
  // `host()` keeps the brackets of an IPv6 literal, while the address from `host_ip()` prints
  // without them.
  EXPECT_EQ(u.host(), "[::1]");
  EXPECT_EQ(u.host_kind(), RelayUrl::HostKind::Ipv6);
  EXPECT_EQ(u.host_ip()->to_string(), "::1");
  EXPECT_EQ(u.port(), 8443);
  // The parts come without their separators: no `?` before the query and no `#` before the
  // fragment.
  EXPECT_EQ(u.path(), "/relay");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "top");
  // No port is written here, so the 443 comes from the https scheme.
  EXPECT_EQ(RelayUrl::parse("https://a.example")->port_or_default(), 443);
  EXPECT_FALSE(RelayUrl::parse("https://a.example")->query());
}

// Each row pins the kind of error, not only the refusal. The host is percent-decoded before its
// characters are checked: `r%20x` fails because it holds a space, whereas `R%2Eexample` in the
// test above passes as a dot.
TEST(RelayUrl, RefusesWhatIsNoRelayUrl) {
  struct Case {
    const char* in;
    RelayUrlError want;
  } cases[] = {
      {"relay.example", RelayUrlError::RelativeUrlWithoutBase},
      {"", RelayUrlError::RelativeUrlWithoutBase},
      {"ftp://relay.example/", RelayUrlError::UnsupportedScheme},
      {"https://", RelayUrlError::EmptyHost},
      {"https://:443/", RelayUrlError::EmptyHost},
      {"https://r.example:99999/", RelayUrlError::InvalidPort},
      {"https://r.example:8x/", RelayUrlError::InvalidPort},
      {"https://1.2.3.999/", RelayUrlError::InvalidIpv4Address},
      {"https://[1::2::3]/", RelayUrlError::InvalidIpv6Address},
      {"https://a<b/", RelayUrlError::InvalidDomainCharacter},
      {"https://r%20x/", RelayUrlError::InvalidDomainCharacter},
      {"https://r\xc3\xa9lai.example/", RelayUrlError::InternationalDomainName},
  };
  for (const auto& c : cases) {
    auto u = RelayUrl::parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_TRUE(u.error().is(c.want)) << c.in << ": " << u.error().to_string();
  }
  EXPECT_EQ(RelayUrl::parse("https://:1/").error().to_string(), "empty host");
}

TEST(EndpointAddr, JsonFormAndSetOrder) {
  EndpointAddr a(some_id());
  a.addrs.insert(*SocketAddr::parse("[::1]:5"));
  a.addrs.insert(*SocketAddr::parse("10.0.0.2:1"));
  a.addrs.insert(*SocketAddr::parse("10.0.0.1:9"));
  a.addrs.insert(*SocketAddr::parse("10.0.0.1:2"));
  a.addrs.insert(CustomAddr{42, {1, 255}});
  a.addrs.insert(*RelayUrl::parse("https://relay.example./"));
  // The text is a format string, so each literal brace is doubled; the one `{}` takes the id.
  std::string want = fmt::format(
      R"({{"id":"{}","addrs":[{{"Relay":"https://relay.example./"}},{{"Ip":"10.0.0.1:2"}},{{"Ip":"10.0.0.1:9"}},)"
      R"({{"Ip":"10.0.0.2:1"}},{{"Ip":"[::1]:5"}},{{"Custom":{{"id":42,"data":[1,255]}}}}]}})",
      a.id.to_string());
  EXPECT_EQ(a.to_json_text(), want);
  auto back = EndpointAddr::from_json_text(want);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
  ASSERT_NE(back->relay_url(), nullptr);
  EXPECT_EQ(back->ip_addrs().size(), 4u);

  // Reading sorts, drops repeats, ignores unknown members and reads the id in any form.
  auto loose = EndpointAddr::from_json_text(fmt::format(
      R"( {{"x":1,"addrs":[{{"Ip":"[::1]:5"}},{{"Ip":"10.0.0.1:2"}},{{"Ip":"10.0.0.1:2"}}],"id":"{}"}} )",
      a.id.to_base32()));
  ASSERT_TRUE(loose) << loose.error().to_string();
  EXPECT_EQ(loose->id, a.id);
  EXPECT_EQ(to_json_value(*loose).dump(),
            fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"10.0.0.1:2"}},{{"Ip":"[::1]:5"}}]}})", a.id.to_string()));
}

TEST(EndpointAddr, RefusesMalformedJson) {
  // A valid id, so that the rows using it fail on the fault they are meant to show and not on the
  // id.
  std::string id = some_id().to_string();
  struct Case {
    std::string text;
    std::string want;  // start of the error text
  } cases[] = {
      {"", "the endpoint address is not JSON"},
      {R"({"id":")" + id + R"(","addrs":[]} x)", "the endpoint address is not JSON"},
      {R"([])", "invalid type: sequence, expected struct EndpointAddr"},
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":")" + id + R"("})", "missing field `addrs`"},
      {R"({"id":"zz","addrs":[]})", ""},
      {R"({"id":")" + id + R"(","addrs":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":")" + id + R"(","addrs":[{"Tcp":"1.2.3.4:5"}]})", "unknown variant `Tcp`"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"https://a/"}]})", "invalid type: map"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"1.2.3.4"}]})", "invalid socket address syntax"},
      {R"({"id":")" + id + R"(","addrs":[{"Relay":"nope"}]})", "invalid relay URL: relative URL without a base"},
      {R"({"id":")" + id + R"(","addrs":[{"Custom":{"id":1,"data":[256]}}]})", "invalid type: integer, expected u8"},
      {R"({"id":")" + id + R"(","addrs":[{"Custom":{"id":-1,"data":[]}}]})", "invalid type: integer, expected u64"},
      {R"({"id":")" + id + R"(","addrs":["Ip"]})", "invalid type: string, expected enum TransportAddr"},
  };
  for (const auto& c : cases) {
    auto r = EndpointAddr::from_json_text(c.text);
    ASSERT_FALSE(r) << c.text;
    // Compares only as many characters as `want` has, so the message may go on with details.
    EXPECT_EQ(r.error().to_string().substr(0, c.want.size()), c.want) << c.text;
  }
}

// The text is the id in lower-case hex, an underscore, then two hex digits per data byte: 0x2a and
// {1, 2, 0xff} give `2a_0102ff`. Refused are a missing id, an odd number of data digits and
// upper-case digits.
TEST(CustomAddr, TextRoundTrips) {
  CustomAddr c{0x2a, {1, 2, 0xff}};
  EXPECT_EQ(c.to_string(), "2a_0102ff");
  EXPECT_EQ(CustomAddr::parse("2a_0102ff"), c);
  EXPECT_FALSE(CustomAddr::parse("_01"));
  EXPECT_FALSE(CustomAddr::parse("2a_0"));
  EXPECT_FALSE(CustomAddr::parse("2A_01"));
  EXPECT_EQ(TransportAddr(c).to_string(), "Custom(2a_0102ff)");
}

}  // namespace
}  // namespace varrow

namespace varrow {
namespace {

// Seeded byte mutations of valid texts: every parser must refuse or accept
// without crashing (the sanitizer build checks the memory side).
TEST(AddrParsers, SurviveMutatedInput) {
  EndpointAddr a(some_id());
  a.addrs.insert(*SocketAddr::parse("[2001:db8::1%4]:5"));
  a.addrs.insert(*SocketAddr::parse("10.0.0.1:9"));
  a.addrs.insert(*RelayUrl::parse("https://user@relay.example.:8443/a/../b?q#f"));
  a.addrs.insert(CustomAddr{7, {1, 2}});
  const std::string seeds[] = {a.to_json_text(), "https://[::ffff:1.2.3.4]:1/%2e%2E/x?y#z", "0x7f.1:80",
                               "[fe80::1%3]:7"};
  // A fixed start value makes each run produce the same inputs, so a failure can be repeated. It
  // must not be 0: the shifts and xors below would then return 0 for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Mostly characters that mean something to the parsers, so that edits hit brackets, separators,
  // escapes and digits, plus a few bytes outside printable ASCII.
  const char alphabet[] = "[]{}:.,/%\"\\0123456789abcdefx-@?# \x7f\xc3\xa9";
  // The four seeds take turns, 750 rounds each, with one to four edits per round.
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[round % 4];
    int edits = 1 + static_cast<int>(next() % 4);
    // Erasing can empty the string, and the modulo below would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = next() % s.size();
      switch (next() % 3) {
        // The `- 1` leaves out the terminating null of the array.
        case 0: s[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        // Removes one to three bytes; near the end `erase` stops at the end of the string.
        case 1: s.erase(at, 1 + next() % 3); break;
        default: s.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
      }
    }
    // Each edited text goes to all three parsers, whichever seed it came from.
    if (auto e = EndpointAddr::from_json_text(s)) {
      // Whatever reads must write back to a text that reads the same.
      auto again = EndpointAddr::from_json_text(e->to_json_text());
      ASSERT_TRUE(again) << s;
      EXPECT_EQ(*again, *e) << s;
    }
    if (auto u = RelayUrl::parse(s)) {
      EXPECT_EQ(RelayUrl::parse(u->as_str())->as_str(), u->as_str()) << s;
    }
    if (auto sa = SocketAddr::parse(s)) {
      EXPECT_EQ(SocketAddr::parse(sa->to_string()), sa) << s;
    }
  }
}

}  // namespace
}  // namespace varrow
