/*
 * Checks exact keys for chosen bounds, then order over random insertions, even spreading and
 * jitter. Expected keys are mostly written as hex, with inputs built through from_bytes and
 * results compared by their to_string text. The generators have fixed seeds, so the random cases
 * run the same way each time.
 */
#include "vesk-fractional-index/fractional_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/encoding.h"

namespace vesk_fractional_index {
namespace {

FractionalIndex key(std::string_view hex) { return FractionalIndex::from_bytes(support::hex_decode(hex).value()); }

// Lower-case none cannot be mistaken for a key, since keys print as upper-case hex.
std::string text(const std::optional<FractionalIndex>& k) { return k ? k->to_string() : "none"; }

TEST(FractionalIndex, DefaultIsSharedAndPrints) {
  FractionalIndex a = FractionalIndex::create(nullptr, nullptr).value();
  FractionalIndex b;
  // same_bytes compares storage, not content, so a freshly built key 80 would fail here.
  EXPECT_TRUE(a.same_bytes(b));
  EXPECT_EQ(a.to_string(), "80");
  EXPECT_EQ(fmt::format("{}", key("7f80")), "7F80");
  EXPECT_EQ(key("7f80").debug(), "FractionalIndex([127, 128])");
  FractionalIndex copy = key("8180");
  FractionalIndex copy2 = copy;
  EXPECT_TRUE(copy.same_bytes(copy2));
}

TEST(FractionalIndex, OrderIsByteWiseWithPrefixFirst) {
  EXPECT_LT(key("80"), key("8000"));
  EXPECT_LT(key("7f80"), key("80"));
  EXPECT_LT(key("80"), key("81"));
  EXPECT_EQ(key("8180"), key("8180"));
  EXPECT_LT(key("00"), key("ff"));  // unsigned bytes
}

TEST(FractionalIndex, CreateExamples) {
  struct Case {
    const char* lower;  // "" = open
    const char* upper;
    const char* want;   // "none" = no key
  };
  // Wanted keys include the terminator. For 80 .. 8180 the lower key is the shorter one, so 81 is
  // kept and the remaining 80 drops to 7F, giving 817F80. The row with upper 00 has no key, since
  // nothing that ends in 80 sorts below a single zero byte.
  for (const Case& c : {
           Case{"80", "", "8180"},      Case{"ff80", "", "ff8180"},  Case{"7f80", "", "80"},
           Case{"ffff", "", "ffff80"},  Case{"", "80", "7f80"},      Case{"", "81", "80"},
           Case{"", "0080", "007f80"},  Case{"", "00", "none"},      Case{"80", "8080", "807f80"},
           Case{"80", "8180", "817f80"}, Case{"4080", "8080", "6080"}, Case{"4080", "80", "408180"},
           Case{"80", "80", "none"},    Case{"8180", "80", "none"},  Case{"80", "8000", "none"},
           Case{"7f80", "8080", "7f8180"},
       }) {
    std::optional<FractionalIndex> lo, hi;
    if (*c.lower) lo = key(c.lower);
    if (*c.upper) hi = key(c.upper);
    auto got = FractionalIndex::create(lo ? &*lo : nullptr, hi ? &*hi : nullptr);
    std::string want = c.want;
    // to_string prints upper case, so want is raised to match, which also turns none into NONE;
    // the next line undoes that.
    std::ranges::transform(want, want.begin(), [](char ch) { return std::toupper(ch); });
    if (want == "NONE") want = "none";
    EXPECT_EQ(text(got), want) << c.lower << " .. " << c.upper;
    if (got) {
      if (lo) {
        EXPECT_LT(*lo, *got);
      }
      if (hi) {
        EXPECT_LT(*got, *hi);
      }
    }
  }
}

TEST(FractionalIndex, RandomInsertionsStayStrictlyOrdered) {
  // Repeatedly split random gaps of a sorted list: every new key lands
  // strictly inside its gap and ends with the terminator.
  Rng rng = Rng::seed_from_u64(7);
  std::vector<FractionalIndex> keys{FractionalIndex()};
  for (int step = 0; step < 3000; ++step) {
    // There is one more gap than there are keys, because the open ends count too.
    std::size_t gap = rng.next_u64() % (keys.size() + 1);
    const FractionalIndex* lo = gap == 0 ? nullptr : &keys[gap - 1];
    const FractionalIndex* hi = gap == keys.size() ? nullptr : &keys[gap];
    auto k = FractionalIndex::create(lo, hi);
    // The keys in the list end in 0x80, so an upper key is never its lower neighbour followed by
    // zeros alone, and the gap has room.
    ASSERT_TRUE(k.has_value()) << step;
    ASSERT_EQ(k->as_bytes().back(), kTerminator);
    if (lo) {
      ASSERT_LT(*lo, *k);
    }
    if (hi) {
      ASSERT_LT(*k, *hi);
    }
    // lo and hi point into keys, and insert can move the elements, so it has to come last.
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(gap), *k);
  }
}

TEST(FractionalIndex, GenerateEvenly) {
  auto texts = [](const std::optional<std::vector<FractionalIndex>>& ks) {
    std::vector<std::string> out;
    for (const auto& k : ks.value()) out.push_back(k.to_string());
    return out;
  };
  EXPECT_EQ(texts(FractionalIndex::generate_n_evenly(nullptr, nullptr, 3)),
            (std::vector<std::string>{"7F80", "80", "8180"}));
  // The middle key 80 is made first and splits the rest three and three. Below it comes 7F80, with
  // 7E80 and 7F8180 around that; above it 8180, with 817F80 and 8280 around that.
  EXPECT_EQ(texts(FractionalIndex::generate_n_evenly(nullptr, nullptr, 7)),
            (std::vector<std::string>{"7E80", "7F80", "7F8180", "80", "817F80", "8180", "8280"}));
  EXPECT_TRUE(FractionalIndex::generate_n_evenly(nullptr, nullptr, 0).value().empty());
  FractionalIndex lo = key("80"), hi = key("8180");
  EXPECT_FALSE(FractionalIndex::generate_n_evenly(&hi, &lo, 2).has_value());
  EXPECT_FALSE(FractionalIndex::generate_n_evenly(&lo, &lo, 2).has_value());
  auto many = FractionalIndex::generate_n_evenly(&lo, &hi, 500).value();
  ASSERT_EQ(many.size(), 500u);
  EXPECT_LT(lo, many.front());
  EXPECT_LT(many.back(), hi);
  EXPECT_TRUE(std::ranges::is_sorted(many, std::less<>{}));
  // is_sorted accepts equal neighbours, so this second test is what makes the order strict.
  EXPECT_EQ(std::ranges::adjacent_find(many), many.end());
}

TEST(FractionalIndex, Jitter) {
  FractionalIndex lo = key("80");
  Rng a = Rng::seed_from_u64(1), b = Rng::seed_from_u64(1);
  auto plain = FractionalIndex::create(&lo, nullptr).value();
  auto ja = FractionalIndex::new_jitter(&lo, nullptr, a, 3).value();
  auto jb = FractionalIndex::new_jitter(&lo, nullptr, b, 3).value();
  EXPECT_EQ(ja, jb);
  ASSERT_EQ(ja.as_bytes().size(), plain.as_bytes().size() + 3);
  // The plain key must be a prefix of the jittered one: 8180, then three random bytes.
  EXPECT_TRUE(std::ranges::equal(ja.as_bytes().first(plain.as_bytes().size()), plain.as_bytes()));
  EXPECT_GT(ja, lo);

  // Each jitter byte is bits 32..39 of one output.
  Rng ref = Rng::seed_from_u64(9), use = Rng::seed_from_u64(9);
  auto j = FractionalIndex::jitter({0x81}, use, 2);
  // ref has the same seed as use and so predicts its bytes. next_u32 is the upper half of a 64-bit
  // output, and the cast in finish keeps the low 8 bits of that half.
  std::uint8_t b0 = static_cast<std::uint8_t>(ref.next_u64() >> 32), b1 = static_cast<std::uint8_t>(ref.next_u64() >> 32);
  EXPECT_EQ(j, FractionalIndex::from_bytes({0x81, 0x80, b0, b1}));

  // With no bounds the key is 0x80 and the jitter, not the shared default.
  Rng c = Rng::seed_from_u64(2);
  auto open = FractionalIndex::new_jitter(nullptr, nullptr, c, 4).value();
  EXPECT_EQ(open.as_bytes().size(), 5u);
  EXPECT_EQ(open.as_bytes()[0], 0x80);
  // Equality compares bytes, so this holds although the key does not share the default's storage.
  EXPECT_EQ(FractionalIndex::new_jitter(nullptr, nullptr, c, 0).value(), FractionalIndex());

  Rng d = Rng::seed_from_u64(3);
  auto spread = FractionalIndex::generate_n_evenly_jitter(nullptr, nullptr, 20, d, 2).value();
  EXPECT_EQ(spread.size(), 20u);
  EXPECT_TRUE(std::ranges::is_sorted(spread, std::less<>{}));
  EXPECT_EQ(std::ranges::adjacent_find(spread), spread.end());

  // Between a key and its jittered tail 00 there is no key.
  FractionalIndex k80 = key("80"), k8000 = key("8000");
  EXPECT_FALSE(FractionalIndex::create(&k80, &k8000).has_value());
}

}  // namespace
}  // namespace vesk_fractional_index
