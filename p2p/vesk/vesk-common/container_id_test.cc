/*
 * Pins the forms of container kinds and container identifiers to exact strings and bytes. Kinds
 * come first, since the text and byte forms of an identifier carry one; then come the identifier's
 * text form, byte form, equality with hashing, and the rules for root names. Valid input is
 * compared with a value built directly, and malformed input must be refused, with its exact
 * message where the form carries one. The byte examples also record the layout of stored keys, so
 * a changed expectation there means existing keys no longer match.
 */
#include "vesk-common/container_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "support/encoding.h"
#include "vesk-common/value.h"

namespace vesk_common {
namespace {

// The value() call suits valid literals only. Tests that space their literals for reading erase
// the blanks before they call this.
std::vector<std::uint8_t> hex(std::string_view h) { return support::hex_decode(h).value(); }

TEST(ContainerTypeText, NamesAndCodes) {
  struct Case {
    const char* text;
    ContainerType want;
  };
  // The word before the parenthesis is not compared, so "anything(3)" is simply code 3, Tree.
  // Codes 0 to 5 give the named kind even when spelled "Unknown(2)", which keeps one kind from
  // having two unequal values. The leading "+" is accepted by parse_decimal.
  for (const Case& c : {
           Case{"Map", ContainerType::Map}, Case{"map", ContainerType::Map}, Case{"List", ContainerType::List},
           Case{"list", ContainerType::List}, Case{"Text", ContainerType::Text}, Case{"text", ContainerType::Text},
           Case{"Tree", ContainerType::Tree}, Case{"tree", ContainerType::Tree},
           Case{"Counter", ContainerType::Counter}, Case{"counter", ContainerType::Counter},
           Case{"MovableList", ContainerType::MovableList}, Case{"movableList", ContainerType::MovableList},
           Case{"Unknown(9)", ContainerType::Unknown(9)}, Case{"Unknown(2)", ContainerType::Text},
           Case{"anything(3)", ContainerType::Tree}, Case{"Unknown(+255)", ContainerType::Unknown(255)}}) {
    auto t = ContainerType::try_from(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
}

TEST(ContainerTypeText, RefusalsCarryTheirMessages) {
  const std::string unknown = "Unknown container type \"{}\". The valid options are Map|List|Text|Tree|MovableList.";
  struct Case {
    const char* text;
    bool step3;  // "Invalid container type string"
  };
  // Each refusal has its own cause: no digits, 256 above the 8-bit limit, "-" with an unsigned
  // type, a sign without digits, and names matched case by case. In "a(b(7)" the code text is
  // "b(7", which is no number. The last two end in ")" without any "(", which selects the other
  // message.
  for (const Case& c : {Case{"Unknown()", false}, Case{"Unknown(256)", false}, Case{"Unknown(-1)", false},
                        Case{"Unknown(+)", false}, Case{"movablelist", false}, Case{"MAP", false},
                        Case{"", false}, Case{"a(b(7)", false},  // only the first "(" counts
                        Case{"Unknown9)", true}, Case{")", true}}) {
    auto t = ContainerType::try_from(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    std::string want = c.step3 ? fmt::format("Invalid container type string \"{}\"", c.text)
                               : fmt::format(fmt::runtime(unknown), c.text);
    EXPECT_EQ(t.error().message(), "Decode error: (" + want + ")");
  }
}

TEST(ContainerTypeForms, NumberingsAndNames) {
  // code, declaration index, name
  struct Case {
    ContainerType t;
    int code, index;
    const char* name;
  };
  // Text shows why the two numberings must stay apart: its code is 2 and its index 0, while code 0
  // is Map. Only Counter has the same number in both.
  for (const Case& c : {Case{ContainerType::Text, 2, 0, "Text"}, Case{ContainerType::Map, 0, 1, "Map"},
                        Case{ContainerType::List, 1, 2, "List"}, Case{ContainerType::MovableList, 4, 3, "MovableList"},
                        Case{ContainerType::Tree, 3, 4, "Tree"}, Case{ContainerType::Counter, 5, 5, "Counter"}}) {
    EXPECT_EQ(c.t.to_code(), c.code);
    EXPECT_EQ(c.t.to_record_byte(), c.index);
    EXPECT_EQ(ContainerType::from_code(c.code), c.t);
    EXPECT_EQ(ContainerType::from_record_byte(c.index), c.t);
    EXPECT_EQ(fmt::format("{}", c.t), c.name);
  }
  EXPECT_EQ(fmt::format("{}", ContainerType::Unknown(9)), "Unknown(9)");
  // An unknown kind has no index of its own in a record; the byte is the code it carries, so 9
  // goes in and out unchanged.
  EXPECT_EQ(ContainerType::from_record_byte(9), ContainerType::Unknown(9));
  EXPECT_EQ(ContainerType::Unknown(9).to_record_byte(), 9);
  EXPECT_NE(ContainerType::Unknown(9), ContainerType::Unknown(10));
}

TEST(ContainerTypeForms, DefaultValues) {
  EXPECT_EQ(ContainerType::Text.default_value(), VeskValue::String(""));
  EXPECT_EQ(ContainerType::Map.default_value(), VeskValue::Map({}));
  for (ContainerType t : {ContainerType::List, ContainerType::MovableList, ContainerType::Tree}) {
    EXPECT_EQ(t.default_value(), VeskValue::List({}));
  }
  // A counter starts as a floating-point zero, not an integer, and an unknown kind has no better
  // default than null.
  EXPECT_EQ(ContainerType::Counter.default_value(), VeskValue::Double(0.0));
  EXPECT_TRUE(ContainerType::Unknown(7).default_value().is_null());
}

TEST(ContainerIdText, ParsesAndPrints) {
  // A root name may itself contain colons: the kind is what follows the last one, and "a:b"
  // remains as the name.
  auto root = ContainerID::try_from("cid:root-a:b:Map");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, ContainerID::root("a:b", ContainerType::Map));

  auto normal = ContainerID::try_from("cid:12@7:map");
  ASSERT_TRUE(normal.has_value());
  // The text puts the counter before the peer, but ID takes the peer first, so "12@7" is {7, 12}.
  EXPECT_EQ(*normal, ContainerID::new_normal({7, 12}, ContainerType::Map));

  EXPECT_EQ(fmt::format("{}", ContainerID::root("notes", ContainerType::Map)), "cid:root-notes:Map");
  EXPECT_EQ(fmt::format("{}", ContainerID::new_normal({7, 12}, ContainerType::Text)), "cid:12@7:Text");
  EXPECT_EQ(ContainerID::root("notes", ContainerType::Map).debug(), "Root(\"notes\" Map)");
  EXPECT_EQ(ContainerID::new_normal({7, 12}, ContainerType::Text).debug(), "Normal(Text 12@7)");

  // A root needs both a name and a kind, a normal identifier has no room for an extra part, and an
  // unknown kind name fails the whole parse.
  for (const char* bad : {"cid:root-:Map", "cid:root-abc", "cid:root-", "cid:12@7", "cid:12@7:Map:x",
                          "c:12@7:Map", "cid:12@7:Nope", "cid:x@7:Map", "cid:root-a:Nope", ""}) {
    EXPECT_FALSE(ContainerID::try_from(bad).has_value()) << bad;
  }
}

TEST(ContainerIdText, RoundTrips) {
  for (const ContainerID& id :
       {ContainerID::root("notes", ContainerType::Map), ContainerID::root("a:b:c", ContainerType::Unknown(200)),
        ContainerID::root("a longer root name", ContainerType::Tree),
        ContainerID::new_normal({UINT64_MAX, INT32_MIN}, ContainerType::MovableList),
        ContainerID::new_normal({0, 0}, ContainerType::Counter)}) {
    EXPECT_EQ(ContainerID::try_from(fmt::format("{}", id)), id) << id.debug();
  }
  // An empty root name can be printed but not parsed back. The byte form has no such gap, as the
  // "8500" example below shows.
  EXPECT_FALSE(ContainerID::try_from(fmt::format("{}", ContainerID::root("", ContainerType::Map))).has_value());
}

TEST(ContainerIdBytes, Examples) {
  struct Case {
    ContainerID id;
    const char* hex;
  };
  // In the first case 02 is the code of Text, the next eight bytes are peer 1 and the last four
  // are counter 2, both little-endian. In the second, 80 is the root flag with Map's code 0, 02
  // the name length, and 61 62 the name "ab".
  for (const Case& c : {Case{ContainerID::new_normal({1, 2}, ContainerType::Text), "02010000000000000002000000"},
                        Case{ContainerID::root("ab", ContainerType::Map), "800261 62"},
                        Case{ContainerID::new_normal({1, -1}, ContainerType::Map), "000100000000000000ffffffff"},
                        Case{ContainerID::root("", ContainerType::Counter), "8500"}}) {
    std::string h(c.hex);
    std::erase(h, ' ');
    EXPECT_EQ(support::hex_encode(c.id.to_bytes()), h) << c.id.debug();
    EXPECT_EQ(ContainerID::try_from_bytes(hex(h)), c.id) << h;
  }
  // 0x86 is the root flag 0x80 plus code 6, the first code without a named kind.
  auto unknown = ContainerID::try_from_bytes(hex("86026162"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->container_type(), ContainerType::Unknown(6));

  // A length of 200 needs two LEB128 bytes: the low seven bits, 72, with the continuation bit give
  // c8, and the remaining 1 gives 01.
  std::string long_name(200, 'x');
  auto id = ContainerID::root(long_name, ContainerType::List);
  EXPECT_EQ(support::hex_encode(id.to_bytes()).substr(0, 6), "81c801");
  EXPECT_EQ(ContainerID::try_from_bytes(id.to_bytes()), id);
}

TEST(ContainerIdBytes, RefusesMalformed) {
  // Covers missing parts, a name shorter than its length, bytes left over after a complete
  // identifier, a counter one byte short, a name that is not UTF-8 (c3 28), and an unfinished
  // length. The last two announce lengths far beyond the bytes that follow.
  for (const char* h : {"", "80", "80036162", "800161 62", "0201000000000000000200 00", "02010000000000000002000000 00",
                        "8002c328", "80ff", "80ffffffffffffffffff7f", "80ffffffffffffffffff02"}) {
    std::string s(h);
    std::erase(s, ' ');
    auto r = ContainerID::try_from_bytes(hex(s));
    ASSERT_FALSE(r.has_value()) << h;
    EXPECT_EQ(r.error().message(), "Decode error: (Decode container id failed)");
  }
}

TEST(ContainerIdBytes, WideUnknownCodeNeverReadsAsANamedKind) {
  // Masking 0x85 to seven bits would give 5, Counter, and writing it whole would set the root
  // flag. The substitute 0x7F avoids both, at the price of losing the original code.
  auto normal = ContainerID::new_normal({1, 2}, ContainerType::Unknown(0x85)).to_bytes();
  EXPECT_EQ(normal[0], 0x7F);
  EXPECT_EQ(ContainerID::try_from_bytes(normal)->container_type(), ContainerType::Unknown(0x7F));
  auto root = ContainerID::root("r", ContainerType::Unknown(0x82)).to_bytes();
  EXPECT_EQ(root[0], 0xFF);
  EXPECT_EQ(ContainerID::try_from_bytes(root)->container_type(), ContainerType::Unknown(0x7F));
}

TEST(ContainerIdEquality, VariantNameKindAndHash) {
  auto r = ContainerID::root("notes-long-name", ContainerType::Map);
  EXPECT_EQ(r, ContainerID::root(std::string("notes-long-name"), ContainerType::Map));
  EXPECT_NE(r, ContainerID::root("notes-long-name", ContainerType::List));
  EXPECT_NE(ContainerID::root("n", ContainerType::Unknown(6)), ContainerID::root("n", ContainerType::Unknown(7)));
  EXPECT_NE(ContainerID::new_normal({1, 2}, ContainerType::Map), ContainerID::new_normal({1, 3}, ContainerType::Map));
  // The root's name spells the same text as the normal identifier, yet the two differ because they
  // are different alternatives of the variant.
  EXPECT_NE(ContainerID::new_normal({1, 2}, ContainerType::Map), ContainerID::root("2@1", ContainerType::Map));

  // Lookups use freshly built identifiers, so they succeed only if equal values also hash alike.
  std::unordered_set<ContainerID> set{r, ContainerID::new_normal({1, 2}, ContainerType::Map)};
  EXPECT_TRUE(set.contains(ContainerID::root("notes-long-name", ContainerType::Map)));
  EXPECT_TRUE(set.contains(ContainerID::new_normal({1, 2}, ContainerType::Map)));
  EXPECT_FALSE(set.contains(ContainerID::new_normal({1, 2}, ContainerType::List)));
}

TEST(ContainerIdRootNames, UserRootsAreChecked) {
  EXPECT_TRUE(is_valid_root_container_name("notes"));
  // The explicit length 3 is needed: without it the view would end at the NUL and hold just "a", a
  // valid name. The last name has neither "/" nor NUL and is refused for how it starts.
  for (std::string_view bad : {std::string_view(""), std::string_view("a/b"), std::string_view("a\0b", 3),
                               std::string_view("\xF0\x9F\xA4\x9D:$x>y")}) {
    EXPECT_FALSE(is_valid_root_container_name(bad));
  }
  EXPECT_EQ(ContainerID::new_root("notes", ContainerType::Text), ContainerID::root("notes", ContainerType::Text));
  // A bad name ends the process, so the call runs in a death test. The expected text is a regular
  // expression, hence the doubled escaping of the one backslash in the message.
  EXPECT_DEATH(ContainerID::new_root("a/b", ContainerType::Map),
               "Invalid root container name, it should not be empty or contain '/' or '\\\\0'");
}

}  // namespace
}  // namespace vesk_common
