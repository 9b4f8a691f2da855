/*
 * Tests writing and reading of both ticket forms, mostly with fixed keys and a fixed time so that
 * texts and errors can be compared exactly. Helpers build addresses, passes and hand-made tickets;
 * the tables then run damaged or odd input through the readers and compare the error text. The
 * last test goes through the data folder, the environment and the real clock, because
 * invite_ticket takes its key, relays and time from there.
 */
#include "serve/control/tickets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/store.h"
#include "identity/pass.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {
namespace {

namespace fs = std::filesystem;

// Seconds since the epoch, as the readers expect; passing it in keeps pass ages independent of the
// machine's clock.
constexpr std::uint64_t kNow = 1'700'000'000;

// The same number gives the same key on every run, and different numbers stand for different
// devices.
qiv_identity::Secret secret_of(std::uint8_t fill) {
  qiv_identity::Secret::Seed seed{};
  seed.fill(fill);
  return qiv_identity::Secret::from_bytes(seed);
}

// Built from the seed of the signing key, so a pass signed by `secret` counts as signed by the
// device this id names. Without that match every pass in these tests would be refused.
varrow::EndpointId id_of(const qiv_identity::Secret& secret) {
  return varrow::SecretKey::from_bytes(secret.seed()).public_key();
}

// REQUIRES: text that parses as a relay URL; the result is used without a check.
varrow::RelayUrl url(std::string_view text) {
  return *varrow::RelayUrl::parse(text);
}

varrow::EndpointAddr addr_of(const qiv_identity::Secret& secret) {
  varrow::EndpointAddr addr(id_of(secret));
  // Given out of order: the ticket's order must not depend on it.
  addr.addrs.insert(varrow::TransportAddr(*varrow::SocketAddr::parse("[fe80::1]:47319")));
  addr.addrs.insert(varrow::TransportAddr(*varrow::SocketAddr::parse("192.168.1.9:47319")));
  addr.addrs.insert(varrow::TransportAddr(*varrow::SocketAddr::parse("10.0.0.2:5")));
  // Inserted last, yet the ticket lists it first.
  addr.addrs.insert(varrow::TransportAddr(url("https://relay.example./")));
  return addr;
}

// A ticket of either form around any JSON text, for the damaged ones.
std::string wrap(std::string_view prefix, std::string_view json) {
  // Encodes as the real writer does but takes any text, so what the reader meets after base32 is
  // up to the test.
  return std::string(prefix) +
         support::base32_encode(support::as_bytes(json), support::Base32::Rfc4648Lower);
}

std::string pass_for(const qiv_identity::Secret& signer, std::string_view relay,
                     std::uint64_t now = kNow) {
  // The pass is bound to `relay` alone, so a test can list it under another relay's URL.
  return qiv_identity::pass::make(signer, pass_audience(url(relay)), now, kTicketPassSeconds);
}

// Gives "(no error)" on success, so a table case that reads when it should fail shows up as a
// plain text mismatch.
std::string error_text(const auto& result) {
  return result ? std::string("(no error)") : result.error().to_string();
}

TEST(TicketTest, AddressTicketReadsBackWhateverSurroundsIt) {
  auto secret = secret_of(1);
  auto addr = addr_of(secret);
  std::string text = ticket(addr);
  EXPECT_TRUE(text.starts_with("qivp2p1"));
  EXPECT_EQ(text, ticket(addr_of(secret)));
  // The lower-case base32 alphabet is a to z and 2 to 7, so this also shows that no "=" padding is
  // written.
  for (char c : text.substr(7)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << c;
  // The JSON inside is the address's own compact form, relays first.
  auto json =
      support::base32_decode(support::ascii_upper(text.substr(7)), support::Base32::Rfc4648Upper);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      std::string(support::as_text(*json)),
      R"({"id":")" + addr.id.to_string() +
          R"(","addrs":[{"Relay":"https://relay.example./"},{"Ip":"10.0.0.2:5"},{"Ip":"192.168.1.9:47319"},{"Ip":"[fe80::1]:47319"}]})");

  std::string upper_rest = "qivp2p1" + support::ascii_upper(text.substr(7));
  std::string mixed = text;
  // Starts after the seven characters of the prefix, which must stay lower case, and raises every
  // other one.
  for (std::size_t i = 7; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  // U+2028 is the Unicode line separator: trimming has to cover more than ASCII white space.
  for (const std::string& variant :
       {text, "  " + text + "\r\n", "\t" + text + "\u2028", upper_rest, mixed}) {
    auto read = from_ticket(variant);
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(*read, addr);
    // The invite reader must take the plain address form too, and give no passes for it.
    auto invite = from_invite_ticket(variant, kNow);
    ASSERT_TRUE(invite) << error_text(invite);
    EXPECT_EQ(invite->addr, addr);
    EXPECT_TRUE(invite->passes.empty());
  }
}

TEST(TicketTest, RefusesWhatIsNoTicketOrDamaged) {
  auto secret = secret_of(2);
  std::string good = ticket(addr_of(secret));
  std::string invite = invite_ticket_text(
      addr_of(secret),
      {{url("https://relay.example./"), pass_for(secret, "https://relay.example./")}});
  struct Case {
    std::string text;
    std::string error;  // the whole text, or its beginning when it ends in "..."
  };
  // Positions in base32 errors count from after the prefix, so the "1" put at index 7 is reported
  // at 0. In "ab" the letters are 00000 and 00001: ten bits, of which eight make a byte and the
  // last two, 01, are left over. A bare prefix decodes to no bytes, so there the JSON reader is
  // the one that fails.
  const Case cases[] = {
      {"", "not a Brannoc ticket"},
      {"qivp2p", "not a Brannoc ticket"},
      {"QIVP2P1" + good.substr(7), "not a Brannoc ticket"},
      {"qivp2p3" + good.substr(7), "not a Brannoc ticket"},
      {invite, "not a Brannoc ticket"},
      {good.substr(0, 7) + "1" + good.substr(8), "the ticket is damaged: invalid symbol at 0"},
      {good + "=", "the ticket is damaged: ..."},
      {"qivp2p1a", "the ticket is damaged: ..."},
      {"qivp2p1ab", "the ticket is damaged: ..."},  // spare bits set
      {"qivp2p1", "[json.exception.parse_error.101] ..."},
      {wrap("qivp2p1", R"({"id":"zz","addrs":[]})"), "..."},
      {wrap("qivp2p1", R"({"addrs":[]})"), "missing field `id`"},
      {wrap("qivp2p1", "{\"id\":\"" + id_of(secret).to_string() + "\",\"addrs\":[]} x"),
       "[json.exception.parse_error.101] ..."},
      {wrap("qivp2p1", "{\"id\":\"" + id_of(secret).to_string() +
                           "\",\"addrs\":[{\"Relay\":\"http://relay.example/\"}]}"),
       "the ticket's relay http://relay.example/ is not https"},
      {wrap("qivp2p1", std::string(200000, '[')), "nested more than 128 levels deep"},
  };
  for (const auto& c : cases) {
    auto read = from_ticket(c.text);
    ASSERT_FALSE(read) << c.text;
    std::string text = read.error().to_string();
    // The three dots are cut off and the rest is compared as a beginning. A case of just "..."
    // leaves an empty beginning, so it asks only that reading fails.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.text << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.text;
    }
  }
  // White space after the JSON is allowed.
  auto spaced = from_ticket(wrap("qivp2p1", addr_of(secret).to_json_text() + " \n"));
  EXPECT_TRUE(spaced) << error_text(spaced);
}

TEST(TicketTest, InviteTicketCarriesPassesInUrlOrder) {
  auto secret = secret_of(3);
  auto addr = addr_of(secret);
  // Out of URL order and with one URL twice: the writer has to sort them and keep the later pass
  // for a.example, so passes[2] comes first and passes[0] second when read back.
  std::vector<TicketPass> passes = {
      {url("https://b.example/"), pass_for(secret, "https://b.example/")},
      {url("https://a.example./"), "an older pass"},
      {url("https://a.example./"), pass_for(secret, "https://a.example./")},
  };
  std::string text = invite_ticket_text(addr, passes);
  EXPECT_TRUE(text.starts_with("qivp2p2"));
  auto json =
      support::base32_decode(support::ascii_upper(text.substr(7)), support::Base32::Rfc4648Upper);
  ASSERT_TRUE(json);
  EXPECT_EQ(std::string(support::as_text(*json)),
            R"({"addr":)" + addr.to_json_text() + R"(,"passes":{"https://a.example./":")" +
                passes[2].pass + R"(","https://b.example/":")" + passes[0].pass + R"("}})");

  auto read = from_invite_ticket(" " + text + "\n", kNow);
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->addr, addr);
  EXPECT_EQ(read->passes, (std::vector<TicketPass>{passes[2], passes[0]}));

  // Good through the pass's last second, not after.
  EXPECT_TRUE(from_invite_ticket(text, kNow + kTicketPassSeconds));
  // One second past the 900. Both passes have run out by then, and the error names a.example
  // because passes are checked in URL order.
  auto late = from_invite_ticket(text, kNow + kTicketPassSeconds + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(),
            "the ticket's pass for https://a.example./ doesn't check out: the ticket is damaged or "
            "too old; copy it "
            "again or ask for a new invite: expired");

  EXPECT_EQ(invite_ticket_text(addr, {}), ticket(addr));
}

TEST(TicketTest, InviteTicketPassesAreCheckedAndOddMembersSkipped) {
  auto owner = secret_of(4);
  auto stranger = secret_of(5);
  auto addr = addr_of(owner);
  const std::string addr_json = addr.to_json_text();
  const std::string good = pass_for(owner, "https://relay.example/");
  // Puts the passes in as raw JSON, which allows shapes invite_ticket_text can't write, such as a
  // list or a number for a pass.
  auto invite = [&](std::string passes) {
    return wrap("qivp2p2", R"({"addr":)" + addr_json + R"(,"passes":)" + passes + "}");
  };
  const std::string refused =
      "the ticket's pass for https://relay.example/ doesn't check out: the ticket is damaged or "
      "too old; copy it "
      "again or ask for a new invite: ";

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads, with `kept` passes
    std::size_t kept = 0;
  };
  // The plain relay case carries a sound pass: the audience is only the host, so the pass would
  // fit and the scheme alone refuses the ticket. The overlong pass has 4097 bytes, one over the
  // limit, and must be stopped by its length before anything tries to read it as a pass.
  const Case cases[] = {
      {"passes not an object", invite(R"(["x"])"), "", 0},
      {"passes missing", wrap("qivp2p2", R"({"addr":)" + addr_json + "}"), "", 0},
      {"a name that is no URL and a value that is no text are skipped",
       invite(R"({"not a url":"x","https://other.example/":5,"https://relay.example/":")" + good +
              R"("})"),
       "", 1},
      {"signed by someone else",
       invite(R"({"https://relay.example/":")" + pass_for(stranger, "https://relay.example/") +
              R"("})"),
       refused + "signed by " + id_of(stranger).to_string() + " rather than the ticket's device"},
      {"for another relay",
       invite(R"({"https://relay.example/":")" + pass_for(owner, "https://other.example/") +
              R"("})"),
       refused + "for another relay (other.example)"},
      {"not a pass", invite(R"({"https://relay.example/":"hello"})"),
       refused + "malformed: not a relay pass"},
      {"a pass no relay takes", invite(R"({"https://relay.example/":")" + std::string(4097, 'p') + R"("})"),
       refused + "access token of 4097 bytes is longer than the 4096 a relay takes"},
      {"a plain relay", invite(R"({"http://relay.example/":")" + good + R"("})"),
       "the ticket's relay http://relay.example/ is not https"},
      {"no addr", wrap("qivp2p2", R"({"passes":{}})"),
       "invalid type: null, expected struct EndpointAddr"},
      {"not an object", wrap("qivp2p2", "[1]"), "invalid type: null, expected struct EndpointAddr"},
      {"addr given twice",
       wrap("qivp2p2", R"({"addr":)" + addr_json + R"(,"addr":)" + addr_json + "}"),
       "duplicate field `addr`"},
      {"damaged", "qivp2p2!!", "the ticket is damaged: invalid symbol at 0"},
  };
  for (const auto& c : cases) {
    auto read = from_invite_ticket(c.text, kNow);
    // Skipped entries don't fail a ticket, so these cases count how many passes were kept.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << error_text(read);
      EXPECT_EQ(read->passes.size(), c.kept) << c.name;
    } else {
      EXPECT_EQ(error_text(read), c.error) << c.name;
    }
  }
}

TEST(TicketTest, PassAudienceIsTheHostWithoutTrailingDots) {
  EXPECT_EQ(pass_audience(url("https://relay.example../x")), "relay.example");
  // Case and port must not matter, or a pass made for one spelling of a relay's URL would fail
  // under another.
  EXPECT_EQ(pass_audience(url("https://RELAY.example:8443/")), "relay.example");
  EXPECT_EQ(pass_audience(url("https://[::1]:9/")), "[::1]");
}

// Tickets are pasted by people: no change to one may crash the reader.
TEST(TicketTest, MangledTicketsNeverCrash) {
  auto secret = secret_of(6);
  const std::string good = invite_ticket_text(
      addr_of(secret),
      {{url("https://relay.example./"), pass_for(secret, "https://relay.example./")}});
  // A fixed seed gives the same 3000 tickets on every run, so a failure can be repeated.
  std::mt19937 rng(12);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567=1 ";
  for (int round = 0; round < 3000; ++round) {
    // Each round starts again from the good ticket, so damage never exceeds four changes.
    std::string text = good;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) {
      // Stays behind the prefix, so that the damage reaches the decoder and the checks after it.
      // Four changes remove at most 32 characters, far fewer than the ticket has, so the remainder
      // is never taken by zero.
      std::size_t at = 7 + rng() % (text.size() - 7);
      switch (rng() % 3) {
        case 0:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    auto read = from_invite_ticket(text, kNow);
    // A changed ticket may still read, for instance when a letter is replaced by itself. Its id
    // must then still be the owner's, the key that signed the pass.
    if (read) {
      EXPECT_EQ(read->addr.id, id_of(secret));
    }
  }
}

// Gives each test an empty data folder of its own through QIV_P2P_HOME, which must be set before
// the store is asked for a key. The process id in the name keeps test processes running side by
// side apart, and the relay setting is cleared afterwards so that it doesn't reach a later test.
class InviteTicketTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tickets-test-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would bring its old key along.
    fs::remove_all(home_);
    ::setenv("QIV_P2P_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QIV_P2P_RELAY");
    ::unsetenv("QIV_P2P_HOME");
    fs::remove_all(home_);
  }
  fs::path home_;
};

TEST_F(InviteTicketTest, PassesOnlyForOwnRelaysInTheRelayMap) {
  // The address must carry this key's id, because invite_ticket signs with the stored key and the
  // reader holds each pass to the address's id.
  auto key = qiv_p2p_base::store::key();
  ASSERT_TRUE(key);
  varrow::EndpointAddr addr(id_of(*key));
  varrow::RelayMap map;

  // No own relays: the address ticket, which never expires.
  auto plain = invite_ticket(addr, map);
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ(*plain, ticket(addr));

  // Own relays the endpoint does not use get no pass.
  ::setenv("QIV_P2P_RELAY", "https://used.example/, https://unused.example/", 1);
  auto unused = invite_ticket(addr, map);
  ASSERT_TRUE(unused);
  EXPECT_EQ(*unused, ticket(addr));

  // Now one of the two own relays is in use, so exactly one pass is expected.
  map.insert(url("https://used.example/"),
             std::make_shared<const varrow::RelayConfig>(
                 varrow::RelayConfig{url("https://used.example/"), std::nullopt, std::nullopt}));
  auto with_pass = invite_ticket(addr, map);
  ASSERT_TRUE(with_pass);
  // Read at the current time, since invite_ticket stamps its passes from the real clock and not
  // from kNow.
  auto read = from_invite_ticket(*with_pass);
  ASSERT_TRUE(read) << error_text(read);
  ASSERT_EQ(read->passes.size(), 1u);
  EXPECT_EQ(read->passes[0].url, url("https://used.example/"));
  // The audience is written out here, so the pass is checked without going through pass_audience
  // again.
  auto checked = qiv_identity::pass::check(read->passes[0].pass, "used.example",
                                           qiv_p2p_base::store::now_ms() / 1000);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->by, addr.id.to_string());

  ::setenv("QIV_P2P_RELAY", "not a url", 1);
  // A relay list that can't be read is an error; it doesn't fall back to the address ticket as an
  // empty list does.
  EXPECT_FALSE(invite_ticket(addr, map));
}

}  // namespace
}  // namespace qiv_p2p::serve
