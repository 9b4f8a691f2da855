/*
 * Checks the text form, ordering, saturation and compact storage of operation ids, and the
 * arithmetic of counter spans. Ids are parsed and formatted in both directions, with the corners
 * of the integer ranges as the main inputs. The compact types are tested through CompactOption
 * too, since their encoding exists to leave the zero pattern free for absence.
 */
#include "vesk-common/id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/span.h"

namespace vesk_common {
namespace {

TEST(IdText, ParsesCounterAtPeer) {
  struct Case {
    const char* text;
    ID want;
  };
  // Either half may carry a plus sign, but only the counter may be negative. The long cases sit on
  // the exact limits of the signed 32-bit counter and the unsigned 64-bit peer.
  for (const Case& c : {Case{"12@7", {7, 12}}, Case{"-1@7", {7, -1}}, Case{"+5@+7", {7, 5}},
                        Case{"-2147483648@18446744073709551615", {18446744073709551615ULL, INT32_MIN}},
                        Case{"2147483647@0", {0, INT32_MAX}}}) {
    auto id = ID::try_from(c.text);
    ASSERT_TRUE(id.has_value()) << c.text;
    EXPECT_EQ(*id, c.want) << c.text;
  }
}

TEST(IdText, RefusesMalformedWithOneMessage) {
  // Among these, 2147483648 and 18446744073709551616 are one past the counter's and the peer's
  // maximum, so overflow is refused rather than wrapped. Blanks are not trimmed, a sign needs
  // digits after it, and hex is not read.
  for (const char* text : {"12@7@8", "127", "@7", "12@", "12@-7", "2147483648@7", "12@18446744073709551616", "+@7",
                           "-@7", "1 2@7", "12@7 ", "+-1@7", "12@++7", "0x1@7", ""}) {
    auto id = ID::try_from(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error().kind(), VeskError::Kind::DecodeError) << text;
    EXPECT_EQ(id.error().message(), "Decode error: (Invalid ID format)") << text;
  }
}

TEST(IdText, RoundTripsEveryCorner) {
  for (PeerID peer : {PeerID{0}, PeerID{7}, std::numeric_limits<PeerID>::max()}) {
    for (Counter counter : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
      ID id{peer, counter};
      EXPECT_EQ(ID::try_from(fmt::format("{}", id)).value(), id);
    }
  }
}

TEST(IdText, Forms) {
  EXPECT_EQ(fmt::format("{}", ID{7, 12}), "12@7");
  // Brace order differs by type: IdLp takes the Lamport time first, ID and IdFull the peer.
  EXPECT_EQ(fmt::format("{}", IdLp{40, 7}), "L40@7");
  EXPECT_EQ(fmt::format("{}", CounterSpan{0, 10}), "0~10");
  EXPECT_EQ(fmt::format("{}", IdSpan{7, {0, 10}}), "IdSpan { peer: 7, counter: 0~10 }");
  EXPECT_EQ(fmt::format("{}", TreeID{7, 12}), "TreeID { peer: 7, counter: 12 }");
  EXPECT_EQ(fmt::format("{}", IdFull{7, 40, 12}), "IdFull { peer: 7, lamport: 40, counter: 12 }");
  EXPECT_EQ(fmt::format("{}", CompactId(7, -3)), "CompactId { peer: 7, counter: -3 }");
  EXPECT_EQ(fmt::format("{}", CompactIdLp(7, 9)), "CompactIdLp { peer: 7, lamport: 9 }");
  EXPECT_EQ(fmt::format("{:#}", TreeID{7, 12}), "TreeID {\n    peer: 7,\n    counter: 12,\n}");
  EXPECT_EQ(fmt::format("{:#}", IdSpan{7, {0, 10}}), "IdSpan {\n    peer: 7,\n    counter: 0~10,\n}");
}

TEST(IdOrder, SortsAsTheMapsExpect) {
  // The largest peer sorts last although its counter is the smallest, which shows that peers
  // compare first and unsigned; within peer 1, -1 comes before 0, so counters compare signed.
  std::vector<ID> ids{{2, 0}, {1, 5}, {1, -1}, {1, 0}, {UINT64_MAX, INT32_MIN}};
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<ID>{{1, -1}, {1, 0}, {1, 5}, {2, 0}, {UINT64_MAX, INT32_MIN}}));

  EXPECT_LT((IdLp{1, 100}), (IdLp{2, 1}));  // Lamport first, even with a larger peer
  EXPECT_LT((IdLp{5, 1}), (IdLp{5, 2}));
  EXPECT_LT((TreeID{1, -1}), (TreeID{1, 0}));
}

TEST(IdInc, SaturatesAtTheCounterBounds) {
  EXPECT_EQ((ID{1, 5}.inc(3)), (ID{1, 8}));
  // The sum would pass INT32_MAX by 4 and is held at the bound instead of wrapping to a negative
  // counter.
  EXPECT_EQ((ID{1, INT32_MAX - 1}.inc(5)), (ID{1, INT32_MAX}));
  EXPECT_EQ((ID{1, INT32_MIN + 1}.inc(-5)), (ID{1, INT32_MIN}));
}

TEST(CompactIds, KeepValuesAndLeaveZeroForAbsence) {
  CompactId c(9, -1);
  EXPECT_EQ(c.to_id(), (ID{9, -1}));
  EXPECT_EQ(CompactId(0, 0).to_id(), (ID{0, 0}));
  EXPECT_FALSE(CompactId::try_from({1, INT32_MAX}).has_value());
  // One below the excluded maximum is still a valid counter.
  EXPECT_EQ(CompactId::try_from({1, INT32_MAX - 1})->counter(), INT32_MAX - 1);
  EXPECT_EQ(CompactIdLp(3, 0).to_idlp(), (IdLp{0, 3}));
  EXPECT_FALSE(CompactIdLp::try_from({UINT32_MAX, 1}).has_value());

  CompactOption<CompactId> none;
  EXPECT_FALSE(none.has_value());
  // Peer 0 with counter 0 must count as present: the stored counter bits are 0x7FFFFFFF, not zero.
  CompactOption<CompactId> zero(CompactId(0, 0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero.get()->to_id(), (ID{0, 0}));
  CompactOption<CompactIdLp> lp(CompactIdLp(0, 0));
  EXPECT_TRUE(lp.has_value());
  EXPECT_FALSE(CompactOption<CompactIdLp>().has_value());
}

TEST(CompactIdsDeathTest, ExcludedValueStops) {
  EXPECT_DEATH(CompactId(1, INT32_MAX), "CompactId cannot hold counter 2147483647");
  EXPECT_DEATH(CompactIdLp(1, UINT32_MAX), "CompactIdLp cannot hold lamport 4294967295");
}

// The smallest type that offers id_span(), enough to satisfy the HasIdSpan concept.
struct Covers {
  IdSpan span;
  IdSpan id_span() const { return span; }
};

TEST(Spans, ForwardBackwardAndEmpty) {
  // The start is included and the end is not, in either direction: 3 to 7 covers 3, 4, 5, 6, while
  // 7 to 3 covers 7, 6, 5, 4.
  CounterSpan fwd{3, 7}, back{7, 3}, empty{4, 4};
  EXPECT_EQ(fwd.len(), 4u);
  EXPECT_EQ(fwd.min(), 3);
  EXPECT_EQ(fwd.max(), 6);
  EXPECT_EQ(back.len(), 4u);
  EXPECT_EQ(back.min(), 4);
  EXPECT_EQ(back.max(), 7);
  EXPECT_TRUE(empty.is_empty());
  // This distance does not fit a signed 32-bit integer, so the length has to be unsigned.
  EXPECT_EQ((CounterSpan{INT32_MIN, INT32_MAX}.len()), UINT32_MAX);

  static_assert(span::HasIdSpan<Covers>);
  EXPECT_EQ(span::id_last(Covers{{7, {0, 10}}}), (ID{7, 9}));
}

}  // namespace
}  // namespace vesk_common
