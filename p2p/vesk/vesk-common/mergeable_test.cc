/*
 * Pins the exact spelling of mergeable names and markers as well as their round trips, since peers
 * must produce the same bytes. Names are built with new_mergeable and compared with literal text,
 * then taken apart with parse_mergeable. Lists of malformed numbers, escapes, payloads and markers
 * check that the parsers refuse each one. The marker tests use fixed checksums, so a change to the
 * checksum input shows up even if the writing and reading sides still agree with each other.
 */
#include "vesk-common/mergeable.h"

#include <gtest/gtest.h>

namespace vesk_common {
namespace {

// A std::string, so that tests can join it to literals with +.
const std::string P(kMergeablePrefix);

ContainerID root_map(std::string_view name) { return ContainerID::root(InternalString(name), ContainerType::Map); }

TEST(MergeableNames, ChildrenOfRootAndNormalMaps) {
  ContainerID doc = root_map("doc");
  ContainerID child = ContainerID::new_mergeable(doc, "a/b", ContainerType::Map);
  EXPECT_EQ(child.name().as_str(), P + "$doc>a\\sb");
  EXPECT_EQ(child.container_type(), ContainerType::Map);
  ContainerID grandchild = ContainerID::new_mergeable(child, "b", ContainerType::Text);
  EXPECT_EQ(grandchild.name().as_str(), P + "$doc>a\\sb>b");

  // Parsing removes one level at a time: the grandchild gives the child, and the child gives "doc"
  // together with its key, "/" restored.
  auto parts = grandchild.parse_mergeable();
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->parent, root_map(P + "$doc>a\\sb"));
  EXPECT_EQ(parts->key, "b");
  EXPECT_EQ(parts->kind, ContainerType::Text);
  auto up = parts->parent.parse_mergeable();
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->parent, doc);
  EXPECT_EQ(up->key, "a/b");

  ContainerID normal = ContainerID::new_normal({7, 12}, ContainerType::Map);
  // Counter 12 is the single base-36 digit "c".
  EXPECT_EQ(ContainerID::new_mergeable(normal, "x", ContainerType::List).name().as_str(), P + "@7:c>x");
  EXPECT_EQ(ContainerID::new_mergeable(ContainerID::new_normal({7, -1}, ContainerType::Map), "x", ContainerType::List)
                .name()
                .as_str(),
            P + "@7:-1>x");
  // A name put together by hand must lead back to the same normal map as one from new_mergeable.
  auto from_normal = root_map(P + "@7:c>x").parse_mergeable();
  ASSERT_TRUE(from_normal.has_value());
  EXPECT_EQ(from_normal->parent, normal);
  EXPECT_EQ(from_normal->key, "x");

  // Extremes of the numbers survive the round trip.
  ContainerID extreme = ContainerID::new_normal({UINT64_MAX, INT32_MIN}, ContainerType::Map);
  // The peer takes all 13 digits and the counter is written as "-zik0zk", the one value whose size
  // exceeds the positive range.
  EXPECT_EQ(ContainerID::new_mergeable(extreme, "k", ContainerType::Map).parse_mergeable()->parent, extreme);
}

TEST(MergeableNames, EscapesRoundTrip) {
  std::string escaped;
  push_mergeable_escaped(escaped, "a>b\\c");
  EXPECT_EQ(escaped, "a\\>b\\\\c");
  EXPECT_EQ(decode_mergeable_segment(escaped), "a>b\\c");
  std::string all;
  push_mergeable_escaped(all, std::string_view("\0/>\\", 4));
  EXPECT_EQ(all, "\\0\\s\\>\\\\");
  EXPECT_EQ(decode_mergeable_segment(all), std::string("\0/>\\", 4));
  // The decoder leaves a bare ">" alone; finding separators is the work of other functions.
  EXPECT_EQ(decode_mergeable_segment("raw>ok"), "raw>ok");
  for (std::string_view bad : {std::string_view("a\\q"), std::string_view("a\\"), std::string_view("a/b"),
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(decode_mergeable_segment(bad).has_value()) << bad;
  }
  // A key full of separators and escapes comes back whole.
  ContainerID child = ContainerID::new_mergeable(root_map("doc"), "x>y\\z/\0", ContainerType::Map);
  EXPECT_EQ(child.parse_mergeable()->key, "x>y\\z/");
}

TEST(MergeableNames, Base36) {
  std::string s;
  push_u64_base36(s, 0);
  EXPECT_EQ(s, "0");
  // push_u64_base36 appends, so the earlier "0" has to go first.
  s.clear();
  push_u64_base36(s, UINT64_MAX);
  EXPECT_EQ(s, "3w5e11264sgsf");
  EXPECT_EQ(parse_i32_base36("zik0zj"), INT32_MAX);
  EXPECT_EQ(parse_i32_base36("-zik0zk"), INT32_MIN);
  EXPECT_EQ(parse_i32_base36("0"), 0);
  // The first two are one step outside the 32-bit range. "-0" and "01" would be second spellings
  // of valid numbers, and "-" has no digits.
  for (const char* bad : {"zik0zk", "-zik0zl", "-0", "+1", "A", "01", "", "-"}) {
    EXPECT_FALSE(parse_i32_base36(bad).has_value()) << bad;
  }
}

TEST(MergeablePayload, ValidAndInvalid) {
  // "$doc>" is valid because a key may be empty, and "$a\>b>k" has the root name "a>b" with its
  // ">" escaped.
  for (const char* ok : {"$doc>", "$doc>a", "@7:c>x", "@0:0>x", "@7:-1>x", "$a\\>b>k", "$doc>a>b>c", "$doc>a\\0\\s"}) {
    EXPECT_TRUE(validate_mergeable_payload(ok)) << ok;
  }
  // "@3w5e11264sgsg" is 2^64, one above the largest peer, and "zik0zk" is 2^31, one above the
  // largest counter. "$a\s>k" fails although "\s" is a valid escape in keys, because a root name
  // cannot contain "/".
  for (const char* bad : {">a", "$>a", "@07:1>a", "@7:-0>a", "@A:1>a", "@7>a", "$doc", "$doc>a\\qb", "$doc>a/b",
                          "@:1>a", "@3w5e11264sgsg:1>a", "@7:zik0zk>a", "x>a", "$a/b>k", "$a\\s>k", "$doc>a\\"}) {
    EXPECT_FALSE(validate_mergeable_payload(bad)) << bad;
  }
  // A mergeable name may not serve as a plain root base; a nested child extends the chain instead.
  EXPECT_FALSE(validate_mergeable_payload("$" + P + "x>a"));
  // The explicit length keeps the text from ending at the raw NUL, which is what must be refused.
  EXPECT_FALSE(validate_mergeable_payload(std::string("$doc>a\0b", 8)));
}

TEST(MergeablePayload, AncestorLimit) {
  // "$doc>" then one long key, then ">b": one ancestor, named by everything
  // before the second ">", 5 prefix bytes included.
  auto payload = [](std::size_t ancestor_bytes) {
    // For 1,048,576 bytes the key has 1,048,566 characters: with "$doc>" the second separator is
    // at 1,048,571, and the 5 prefix bytes bring the name to the limit.
    std::size_t key_len = ancestor_bytes - 5 - 5;  // minus the prefix and "$doc>"
    return "$doc>" + std::string(key_len, 'a') + ">b";
  };
  EXPECT_EQ(mergeable_ancestor_name_bytes(payload(1'048'576)), 1'048'576u);
  EXPECT_TRUE(validate_mergeable_payload(payload(1'048'576)));
  EXPECT_FALSE(validate_mergeable_payload(payload(1'048'577)));
  EXPECT_EQ(mergeable_ancestor_name_bytes("$doc>a>b>c"), (5u + 6) + (5 + 8));
  // The escaped ">" belongs to the key, so the payload has only its first separator and no
  // ancestor.
  EXPECT_EQ(mergeable_ancestor_name_bytes("$doc>a\\>b"), 0u);

  // A parent may only have children while its own name still fits.
  ContainerID near = root_map(P + "$doc>" + std::string(1'048'576 - 10, 'a'));
  // The name is 5 + 5 + 1,048,566 bytes, exactly the limit, and has no mergeable ancestors of its
  // own. The next case is one byte longer.
  EXPECT_TRUE(can_be_mergeable_parent(near));
  ContainerID over = root_map(P + "$doc>" + std::string(1'048'576 - 9, 'a'));
  EXPECT_FALSE(can_be_mergeable_parent(over));
}

TEST(MergeablePayload, LastSeparator) {
  EXPECT_EQ(find_last_mergeable_separator("a>b>c"), 3u);
  // The ">" at index 3 is escaped, so the one at 1 is the last separator.
  EXPECT_EQ(find_last_mergeable_separator("a>b\\>c"), 1u);
  EXPECT_FALSE(find_last_mergeable_separator("abc").has_value());
  // The unfinished escape at the end voids the result, even though a separator was found before
  // it.
  EXPECT_FALSE(find_last_mergeable_separator("a>b\\").has_value());
}

TEST(MergeableParents, WhoMayHaveChildren) {
  EXPECT_TRUE(can_be_mergeable_parent(ContainerID::new_normal({1, 2}, ContainerType::Map)));
  EXPECT_FALSE(can_be_mergeable_parent(ContainerID::new_normal({1, 2}, ContainerType::List)));
  EXPECT_TRUE(can_be_mergeable_parent(root_map("doc")));
  EXPECT_FALSE(can_be_mergeable_parent(ContainerID::root("doc", ContainerType::Text)));
  EXPECT_FALSE(can_be_mergeable_parent(root_map("")));
  EXPECT_FALSE(can_be_mergeable_parent(root_map("a/b")));
  EXPECT_TRUE(can_be_mergeable_parent(root_map(P + "$doc>x")));
  EXPECT_FALSE(can_be_mergeable_parent(root_map(P + "garbage")));  // neither mergeable nor plain
  EXPECT_FALSE(root_map(P + "garbage").parse_mergeable().has_value());
  EXPECT_FALSE(root_map("doc").parse_mergeable().has_value());
  EXPECT_FALSE(ContainerID::new_normal({1, 2}, ContainerType::Map).parse_mergeable().has_value());
}

TEST(MergeableDeathTest, ParentMustBeAMap) {
  // The statement runs in a child process, which must die with this text on standard error; panic
  // prints it before it aborts.
  EXPECT_DEATH(ContainerID::new_mergeable(ContainerID::root("doc", ContainerType::List), "k", ContainerType::Map),
               "mergeable child parent must be a map");
}

// Lays out the eight bytes: four of magic, the kind code, then the checksum with its high byte
// first. The caller supplies the checksum separately, so a test can pair a code with one that does
// not belong to it.
VeskValue marker(std::uint8_t code, std::uint32_t crc) {
  return VeskValue::Binary({0x00, 'V', 'M', 0x01, code, static_cast<std::uint8_t>(crc >> 16),
                            static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
}

TEST(MergeableMarker, ChecksumBindsParentKeyAndKind) {
  // Reference checksums computed with an independent CRC-32 (zlib in Python).
  ContainerID doc = root_map("doc");
  ContainerID normal = ContainerID::new_normal({7, 12}, ContainerType::Map);
  // These constants depend on the domain text, the length prefixes, the parent's bytes and the
  // order of the parts; changing one of them fails here.
  EXPECT_EQ(mergeable_marker_crc24(doc, "a", 0), 0xa3963fu);
  EXPECT_EQ(mergeable_marker_crc24(normal, "x", 2), 0x143383u);

  EXPECT_EQ(parse_mergeable_marker(doc, "a", marker(0, 0xa3963f)), ContainerType::Map);
  EXPECT_EQ(parse_mergeable_marker(normal, "x", marker(2, 0x143383)), ContainerType::Text);

  // A reader that translates the marker must arrive at the identifier that new_mergeable gives
  // directly.
  VeskValue translated = translate_mergeable_marker_value(normal, "x", marker(2, 0x143383));
  ASSERT_NE(translated.as_container(), nullptr);
  EXPECT_EQ(*translated.as_container(), ContainerID::new_mergeable(normal, "x", ContainerType::Text));

  struct Case {
    const char* why;
    ContainerID parent;
    const char* key;
    VeskValue value;
  };
  // Most cases reuse the checksum of (doc, "a", 0) with one thing altered. "code 6" and "parent
  // not a map" carry a checksum computed for their own input, so only the check of the code or of
  // the parent can refuse them.
  const std::vector<Case> not_markers = {
      {"other key", doc, "b", marker(0, 0xa3963f)},
      {"other parent", root_map("doc2"), "a", marker(0, 0xa3963f)},
      {"other kind", doc, "a", marker(1, 0xa3963f)},
      {"code 6", doc, "a", marker(6, mergeable_marker_crc24(doc, "a", 6))},
      {"parent not a map", ContainerID::root("doc", ContainerType::List), "a",
       marker(0, mergeable_marker_crc24(ContainerID::root("doc", ContainerType::List), "a", 0))},
      {"string, not binary", doc, "a", VeskValue::String(std::string("\0VM\x01\x00\xa3\x96\x3f", 8))},
      {"seven bytes", doc, "a", VeskValue::Binary({0x00, 'V', 'M', 0x01, 0, 0xa3, 0x96})},
      {"bad magic", doc, "a", VeskValue::Binary({0x00, 'V', 'N', 0x01, 0, 0xa3, 0x96, 0x3f})},
  };
  for (const Case& c : not_markers) {
    EXPECT_FALSE(parse_mergeable_marker(c.parent, c.key, c.value).has_value()) << c.why;
    // The call works on a copy of the value, so the comparison shows that a value which is no
    // marker comes back unchanged.
    EXPECT_EQ(translate_mergeable_marker_value(c.parent, c.key, c.value), c.value) << c.why;
  }
}

}  // namespace
}  // namespace vesk_common
