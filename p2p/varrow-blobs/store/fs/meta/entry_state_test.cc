/*
 * Pins down the stored bytes of EntryState, its debug and short texts, and the merge rules of
 * union_with, then the text forms and ordering of Tag. The record tests go both ways, encoding a
 * state to fixed hex and decoding that hex back, so a change of layout that would make existing
 * "blobs-0" rows unreadable fails here. The tests share no state and touch no database.
 */
#include "varrow-blobs/store/fs/meta/entry_state.h"

#include <gtest/gtest.h>

#include "support/encoding.h"
#include "varrow-blobs/tag.h"

namespace varrow_blobs::store::fs::meta {
namespace {

// Dereferences the decoder's result without checking it, so the literals passed in must be valid
// hex.
std::vector<std::uint8_t> hex(std::string_view h) { return *support::hex_decode(h); }

// Traces the first case: 00 for Complete, 01 for Owned, e807 for 1000 (0x68 + 7 * 128), 01 for the
// Owned outboard. An External location puts a path count and each path's length before the bytes,
// then the size.
TEST(EntryState, WorkedBytesRoundTrip) {
  struct Case {
    EntryState state;
    std::string_view bytes;
    std::string_view debug;
  } cases[] = {
      {EntryState::complete(DataLocation::owned(1000), OutboardLocation::owned()), "0001e80701",
       "Complete { data_location: Owned(1000), outboard_location: Owned }"},
      {EntryState::complete(DataLocation::inline_data({}), OutboardLocation::not_needed()), "000002",
       "Complete { data_location: Inline(()), outboard_location: NotNeeded }"},
      {EntryState::complete(DataLocation::external({"/a"}, 3), OutboardLocation::not_needed()), "00020102 2f610302",
       "Complete { data_location: External([\"/a\"], 3), outboard_location: NotNeeded }"},
      {EntryState::partial(std::nullopt), "0100", "Partial { size: None }"},
      {EntryState::partial(5), "010105", "Partial { size: Some(5) }"},
  };
  for (const auto& c : cases) {
    std::string compact;
    for (char ch : c.bytes) if (ch != ' ') compact += ch;
    auto bytes = c.state.encode();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(support::hex_encode(*bytes), compact);
    auto back = EntryState::decode(hex(compact));
    ASSERT_TRUE(back) << compact;
    // Equality holds for the inline case only because its payload is empty; the record would not
    // bring back a non-empty one.
    EXPECT_EQ(*back, c.state);
    EXPECT_EQ(back->debug(), c.debug);
  }
  // Trailing bytes are ignored.
  EXPECT_EQ(*EntryState::decode(hex("010105ff")), EntryState::partial(5));
}

TEST(EntryState, ExternalPathsKeepTheirOrder) {
  auto e = EntryState::complete(DataLocation::external({"/z/b", "/a"}, 9), OutboardLocation::owned());
  auto back = EntryState::decode(*e.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data.paths, (std::vector<std::string>{"/z/b", "/a"}));
}

TEST(EntryState, DamagedRecordsAreRefused) {
  // Covers empty input, unknown kind values, input cut off in a number or a path, a path count
  // larger than the paths present, an eleven-byte number, and a path that is not UTF-8.
  for (std::string_view h : {"", "02", "00", "0003", "000102", "0001e8", "0002050161", "0002010261", "01",
                             "0102", "01018080808080808080808001", "00020102ff610302", "0001e80703"}) {
    EXPECT_FALSE(EntryState::decode(hex(h))) << h;
  }
}

TEST(EntryState, NonUtf8PathCannotBeEncoded) {
  auto e = EntryState::complete(DataLocation::external({std::string("/\xff")}, 1), OutboardLocation::owned());
  EXPECT_FALSE(e.encode());
  EXPECT_FALSE(paths_are_utf8(e));
}

TEST(EntryState, ShortText) {
  EXPECT_EQ(EntryState::partial(5).fmt_short(), "Partial { size: Some(5) }");
  EXPECT_EQ(EntryState::complete(DataLocation::owned(7), OutboardLocation::not_needed()).fmt_short(),
            "Complete { data: Owned(7), outboard: NotNeeded }");
  auto inl = EntryState::complete(DataLocation::inline_data(support::SharedBytes::copy_of(hex("010203"))),
                                  OutboardLocation::inline_outboard(support::SharedBytes::copy_of(hex("0102"))));
  // The text holds an address that differs between runs, so only the parts around it are compared.
  const auto s = inl.fmt_short();
  EXPECT_TRUE(s.starts_with("Complete { data: Inline(3, addr=")) << s;
  EXPECT_TRUE(s.ends_with("), outboard: Inline(2) }")) << s;
}

TEST(EntryState, Union) {
  using E = EntryState;
  auto owned = E::complete(DataLocation::owned(10), OutboardLocation::owned());
  auto inl = E::complete(DataLocation::inline_data({}), OutboardLocation::not_needed());
  EXPECT_EQ(*E::partial(std::nullopt).union_with(E::partial(6)), E::partial(6));
  EXPECT_EQ(*E::partial(5).union_with(E::partial(std::nullopt)), E::partial(5));
  // The current record's size comes first in the message and the incoming one's second.
  EXPECT_EQ(E::partial(5).union_with(E::partial(6)).error().message(), "validated size mismatch 5 6");
  // A partial size of 5 against a complete 10 is no mismatch: the complete side wins from either
  // side.
  EXPECT_EQ(*owned.union_with(E::partial(5)), owned);
  EXPECT_EQ(*E::partial(5).union_with(owned), owned);
  // Owned data wins over inline whichever side it is on; the outboard is
  // always the current one's.
  EXPECT_EQ(*owned.union_with(inl), owned);
  EXPECT_EQ(*inl.union_with(owned), E::complete(DataLocation::owned(10), OutboardLocation::not_needed()));
  auto a = E::complete(DataLocation::external({"/b", "/a"}, 4), OutboardLocation::owned());
  auto b = E::complete(DataLocation::external({"/a", "/c"}, 4), OutboardLocation::not_needed());
  // Merged external paths come out sorted and without duplicates, though decoding alone keeps the
  // stored order.
  EXPECT_EQ(a.union_with(b)->data.paths, (std::vector<std::string>{"/a", "/b", "/c"}));
  auto c = E::complete(DataLocation::external({"/d"}, 5), OutboardLocation::owned());
  EXPECT_EQ(a.union_with(c).error().message(), "complete size mismatch 4 5");
}

TEST(Tag, TextForms) {
  EXPECT_EQ(Tag("abc").display(), "\"abc\"");
  EXPECT_EQ(Tag("abc").debug(), "Tag(\"abc\")");
  EXPECT_EQ(Tag("abc").debug(true), "Tag(\n    \"abc\",\n)");
  // The byte ff cannot occur in UTF-8, so this name is shown as bare hex without quotes.
  EXPECT_EQ(Tag::from_bytes(hex("ff00")).display(), "ff00");
  EXPECT_EQ(Tag("").display(), "\"\"");
  EXPECT_LT(Tag("a"), Tag("ab"));
  EXPECT_LT(Tag("ab"), Tag("b"));
}

}  // namespace
}  // namespace varrow_blobs::store::fs::meta
