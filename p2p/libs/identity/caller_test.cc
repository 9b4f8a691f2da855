/*
 * Checks the caller line through its public calls: the role rules and their order, the exact bytes
 * written, the size limit at its edge, and the Caller made from a pass. Keys come from fixed
 * seeds, so runs repeat exactly. Expected errors are compared as full text, so rewording a message
 * in the library breaks these cases.
 */
#include "identity/caller.h"

#include <gtest/gtest.h>

#include "identity/pass.h"

namespace qiv_identity::caller {
namespace {

using access::Role;

// Fills the whole seed with one byte, so different numbers give different, repeatable keys.
Secret secret_of(std::uint8_t b) {
  Secret::Seed s;
  s.fill(b);
  return Secret::from_bytes(s);
}

TEST(Caller, RoleRulesInOrder) {
  Key a = secret_of(1).public_key();
  Key b = secret_of(2).public_key();
  struct Case {
    const char* name;
    Caller c;
    const char* error;  // null: good
  };
  // The first case breaks the guest rule as well as the version rule; getting the version text
  // proves that the version is tested first.
  const Case cases[] = {
      {"version 2 before roles", {2, a, Role::Guest, {}, "c", {}}, "bad identity line: version 2 (this reader knows 1)"},
      {"guest with both", {1, a, Role::Guest, {}, "c", b}, "bad identity line: a guest has pass_by and no circle"},
      {"guest without pass_by", {1, a, Role::Guest, {}, {}, {}}, "bad identity line: a guest has pass_by and no circle"},
      {"member empty circle", {1, a, Role::Member, {}, "", {}},
       "bad identity line: a device or member has a circle and no pass_by"},
      {"device no circle", {1, a, Role::Device, {}, {}, {}},
       "bad identity line: a device or member has a circle and no pass_by"},
      {"device with pass_by", {1, a, Role::Device, {}, "c", b},
       "bad identity line: a device or member has a circle and no pass_by"},
      {"good guest", {1, a, Role::Guest, "g", {}, b}, nullptr},
      {"good member", {1, a, Role::Member, {}, "c", {}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.c.check();
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      // to_line() runs check() before writing, so it must refuse the same values.
      EXPECT_FALSE(c.c.to_line()) << c.name;
    }
  }
}

TEST(Caller, LineFormAndSizeLimit) {
  Key a = secret_of(1).public_key();
  Key b = secret_of(2).public_key();
  Caller device{1, a, Role::Device, {}, "home \"x\"\n", {}};
  // The circle holds a real quotation mark and line feed; both must come out escaped, leaving the
  // final line feed as the only one in the line.
  EXPECT_EQ(*device.to_line(), R"({"v":1,"from":")" + a.to_string() +
                                   R"(","role":"device","name":null,"circle":"home \"x\"\n","pass_by":null})" + "\n");
  Caller guest{1, a, Role::Guest, "Zo\xc3\xab", {}, b};
  EXPECT_EQ(*guest.to_line(), R"({"v":1,"from":")" + a.to_string() + R"(","role":"guest","name":"Zo)" +
                                  "\xc3\xab" + R"(","circle":null,"pass_by":")" + b.to_string() + "\"}\n");

  // Fill the name so that the line is exactly the limit, then one byte over.
  Caller sized{1, a, Role::Member, std::string(), "c", {}};
  // Measured with an empty but present name, so its two quotation marks are already in base and
  // each added 'n' costs exactly one byte.
  std::size_t base = sized.to_line()->size();
  sized.name = std::string(kMaxLine - base, 'n');
  ASSERT_TRUE(sized.to_line());
  EXPECT_EQ(sized.to_line()->size(), 4096u);
  sized.name->push_back('n');
  EXPECT_EQ(sized.to_line().error().to_string(), "bad identity line: 4097 bytes, over 4096");
  // Multi-byte characters count by their bytes.
  sized.name = std::string(kMaxLine - base - 1, 'n') + "\xc3\xab";
  // The two-byte character follows kMaxLine - base - 1 letters: 4095 + 2 = 4097 bytes, although it
  // is only 4096 characters.
  EXPECT_EQ(sized.to_line().error().to_string(), "bad identity line: 4097 bytes, over 4096");
}

TEST(Caller, FromToken) {
  Secret door = secret_of(9);
  Secret stranger = secret_of(8);
  // Made at 100 for 60 seconds, the pass is good through 160, so 120 is inside its time.
  auto c = Caller::from_token(pass::make(door, "home.example", 100, 60), "home.example", 120, door.public_key());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->from, door.public_key());
  EXPECT_EQ(c->role, Role::Member);
  EXPECT_EQ(c->name, "a paired browser");
  EXPECT_EQ(c->circle, "home");
  EXPECT_FALSE(c->pass_by);

  // This pass is sound in itself; only its signer differs from the door's key.
  EXPECT_EQ(Caller::from_token(pass::make(stranger, "home.example", 100, 60), "home.example", 120, door.public_key())
                .error()
                .to_string(),
            "signed by someone this computer doesn't know");
  // Here exp is 100 + 10 = 110, already past at 120.
  EXPECT_EQ(Caller::from_token(pass::make(door, "home.example", 100, 10), "home.example", 120, door.public_key())
                .error()
                .to_string(),
            "expired");
}

}  // namespace
}  // namespace qiv_identity::caller
