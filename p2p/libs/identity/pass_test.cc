/*
 * Checks relay passes, texts made of a prefix, a base32 JSON body, a full stop and a base32
 * signature over the body's bytes. Good passes come from make; broken ones are put together by
 * hand, so that one bad part can sit among good ones. Keys come from fixed seeds and the time is
 * an argument of check, so the results don't depend on the clock.
 */
#include "identity/pass.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/encoding.h"

namespace qiv_identity::pass {
namespace {

// The same byte gives the same key on every run, so 3 and 4 are two fixed signers.
Secret secret_of(std::uint8_t b) {
  Secret::Seed s;
  s.fill(b);
  return Secret::from_bytes(s);
}

// A pass text from raw parts, so each check can be reached on its own.
std::string assemble(std::string_view body, std::span<const std::uint8_t> sig) {
  return std::string(kPrefix) + b32(support::as_bytes(body)) + "." + b32(sig);
}
// The signature covers the raw body, before base32. Even a body that isn't JSON gets a matching
// signature, so check refuses it for the body alone.
std::string signed_pass(const Secret& s, std::string_view body) {
  auto sig = s.sign(support::as_bytes(body));
  return assemble(body, sig);
}

TEST(Pass, MadePassChecksAndReadsBack) {
  Secret s = secret_of(3);
  std::string text = make(s, "relay.example", 1000, 60);
  auto p = check(text, "relay.example", 1000);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->by, s.public_key().to_string());
  EXPECT_EQ(p->aud, "relay.example");
  EXPECT_EQ(p->exp, 1060u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 1);
  // A signature is 64 bytes, 512 bits; at 5 bits a character that takes 103 characters without
  // padding.
  EXPECT_EQ(text.size() - text.find('.') - 1, 103u);
  // The body is the compact object in member order.
  auto body = unb32(text.substr(kPrefix.size(), text.find('.') - kPrefix.size()));
  EXPECT_EQ(support::as_text(*body),
            R"({"by":")" + s.public_key().to_string() + R"(","aud":"relay.example","exp":1060})");
  // Either case of the base32 parts reads; the prefix must be lower case.
  std::string upper = std::string(kPrefix) + support::ascii_upper(text.substr(kPrefix.size()));
  EXPECT_TRUE(check(upper, "relay.example", 1000));
  EXPECT_EQ(check("QIVRP1" + text.substr(kPrefix.size()), "relay.example", 1000).error().to_string(),
            "malformed: not a relay pass");
}

TEST(Pass, LifetimeZeroIsGoodForItsOwnSecond) {
  // exp is 500 + 0, and a pass still holds in the second that exp names: 500 passes, 501 is too
  // late.
  std::string text = make(secret_of(3), "a", 500, 0);
  EXPECT_TRUE(check(text, "a", 500));
  EXPECT_EQ(check(text, "a", 501).error().to_string(), "expired");
  // A lifetime past the end of time holds at the last second.
  EXPECT_EQ(check(make(secret_of(3), "a", 10, UINT64_MAX), "a", UINT64_MAX)->exp, UINT64_MAX);
}

// Where a row has two faults, its expected error shows which check comes first: a bad signature is
// reported before expiry, and expiry before the wrong audience. A change in the order of the
// checks shows up here even if each of them still works.
TEST(Pass, EveryCheckInOrder) {
  Secret s = secret_of(3);
  Secret other = secret_of(4);
  std::string by = s.public_key().to_string();
  // exp goes in without quotes of its own, so a row can pass a quoted string, -1 or 1.5 as the
  // JSON value.
  auto body = [&](std::string_view aud, std::string_view exp) {
    return R"({"by":")" + by + R"(","aud":")" + std::string(aud) + R"(","exp":)" + std::string(exp) + "}";
  };
  std::string good = signed_pass(s, body("r", "100"));
  std::string sig_part = good.substr(good.find('.') + 1);
  std::string body_part = good.substr(kPrefix.size(), good.find('.') - kPrefix.size());
  std::vector<std::uint8_t> sig63(63, 1);
  std::string flipped_body = body("r", "100");
  // The body stays valid JSON and 101 hasn't passed at time 100, so nothing but the signature can
  // refuse it.
  flipped_body[flipped_body.size() - 2] ^= 1;  // exp 100 -> 101, signature kept
  std::string flipped_sig = good;
  // The change is kept away from the last character: 103 characters hold 515 bits for 512, so the
  // last one has 3 spare bits, and touching those could fail as base32 instead of as a signature.
  flipped_sig[flipped_sig.size() - 5] = flipped_sig[flipped_sig.size() - 5] == 'a' ? 'b' : 'a';
  const std::string base32 = "malformed: the pass isn't base32 (damaged or cut short?)";
  std::string not_point = "02" + std::string(62, '0');  // y = 2 is no curve point

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // In "body cut short" one character holds 5 bits, less than a byte. In "second full stop" a full
  // stop stays inside one of the parts wherever the text is split, and it is no base32 character.
  const Case cases[] = {
      {"empty", "", "malformed: not a relay pass"},
      {"other prefix", "qivrp2" + good.substr(6), "malformed: not a relay pass"},
      {"prefix only", "qivrp1", "malformed: damaged pass"},
      {"no full stop", "qivrp1" + body_part, "malformed: damaged pass"},
      {"body not base32", "qivrp1!!!." + sig_part, base32},
      {"body padded", "qivrp1" + body_part + "=." + sig_part, base32},
      {"body cut short", "qivrp1" + body_part.substr(0, 1) + "." + sig_part, base32},
      {"second full stop", "qivrp1" + body_part + "." + sig_part.substr(0, 50) + "." + sig_part.substr(50), base32},
      {"signature 63 bytes", "qivrp1" + body_part + "." + b32(sig63), "malformed: damaged signature"},
      {"empty body", "qivrp1." + sig_part, "malformed: damaged pass body"},
      {"body not json", signed_pass(s, "{by"), "malformed: damaged pass body"},
      {"body an array", signed_pass(s, "[1]"), "malformed: damaged pass body"},
      {"exp missing", signed_pass(s, R"({"by":")" + by + R"(","aud":"r"})"), "malformed: damaged pass body"},
      {"exp a string", signed_pass(s, body("r", "\"100\"")), "malformed: damaged pass body"},
      {"exp negative", signed_pass(s, body("r", "-1")), "malformed: damaged pass body"},
      {"exp a fraction", signed_pass(s, body("r", "1.5")), "malformed: damaged pass body"},
      {"aud twice", signed_pass(s, R"({"by":")" + by + R"(","aud":"r","aud":"r","exp":100})"),
       "malformed: damaged pass body"},
      {"trailing bytes", signed_pass(s, body("r", "100") + " x"), "malformed: damaged pass body"},
      {"by too short", signed_pass(s, R"({"by":"abc","aud":"r","exp":100})"),
       "malformed: a key is 64 hex characters, this is 3"},
      {"by no point", signed_pass(s, R"({"by":")" + not_point + R"(","aud":"r","exp":100})"),
       "malformed: not an ed25519 public key"},
      {"body bit flipped", assemble(flipped_body, *unb32(sig_part)), "the signature doesn't match"},
      {"signature changed", flipped_sig, "the signature doesn't match"},
      {"signed by another key", signed_pass(other, body("r", "100")), "the signature doesn't match"},
      {"bad signature and expired", assemble(body("r", "1"), *unb32(sig_part)), "the signature doesn't match"},
      {"expired", signed_pass(s, body("r", "99")), "expired"},
      {"expired and other audience", signed_pass(s, body("x", "99")), "expired"},
      {"other audience", signed_pass(s, body("x", "100")), "for another relay (x)"},
  };
  for (const auto& c : cases) {
    auto r = check(c.text, "r", 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(debug_form(check(signed_pass(s, body("x", "100")), "r", 100).error()), "WrongAudience(\"x\")");

  // Unknown members and white space after the body are fine.
  EXPECT_TRUE(
      check(signed_pass(s, R"({"note":[1],"by":")" + by + R"(","aud":"r","exp":100,"note":2} )"), "r", 100));
}

TEST(Pass, Base32BothWays) {
  std::vector<std::uint8_t> bytes{0xde, 0xad, 0xbe, 0xef, 0x01};
  EXPECT_EQ(b32(bytes), "32w353yb");
  EXPECT_EQ(*unb32("32W353YB"), bytes);
  // Two characters are 10 bits: one byte and 2 spare bits, which are 01 here. Spare bits must be
  // zero, or several texts would read as the same bytes.
  EXPECT_EQ(unb32("ab").error().to_string(), "malformed: the pass isn't base32 (damaged or cut short?)");
  EXPECT_EQ(b32({}), "");
  // Empty text decodes, which is why the "empty body" row fails on the body and not on base32.
  EXPECT_TRUE(unb32("")->empty());
}

TEST(Pass, MutatedPassesNeverCheck) {
  Secret s = secret_of(3);
  std::string good = make(s, "r", 100, 60);
  // A fixed start makes each run try the same edits. It must not be zero, since these shifts would
  // then give zero for good.
  std::uint64_t x = 0x2545f4914f6cdd1dull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::string bytes = "abcdefghijklmnopqrstuvwxyz234567ABZ.=1\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string m = good;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      std::size_t at = next() % m.size();
      switch (next() % 3) {
        // The byte picked may be the one already there; the pass is then unchanged and still
        // checks, which the comparison below allows.
        case 0: m[at] = bytes[next() % bytes.size()]; break;
        case 1: m.erase(at, 1); break;
        default: m.insert(at, 1, bytes[next() % bytes.size()]); break;
      }
    }
    // Only a change of case in the base32 parts keeps a pass good.
    if (check(m, "r", 100)) {
      EXPECT_EQ(support::ascii_lower(m), good) << m;
    }
  }
}

}  // namespace
}  // namespace qiv_identity::pass
