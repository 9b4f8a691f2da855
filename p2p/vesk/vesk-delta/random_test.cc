// Seeded random runs: random deltas built by every append path and by the
// builder, composed pairwise and in long chains, and the single-step
// operations, each result compared with applying the deltas one after the
// other to a plain sequence of cells, and the rope's invariants checked after
// each step. The chains grow ropes of many tree levels.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/xoshiro.h"
#include "vesk-delta/delta_rope.h"
#include "vesk-delta/testing/test_values.h"

namespace vesk_delta::testing {
namespace {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(support::Xoshiro256PlusPlus::seed_from_u64(seed)) {}
  // Uniform in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(g_.next_u64() % n); }
  bool chance(std::size_t one_in) { return below(one_in) == 0; }

 private:
  support::Xoshiro256PlusPlus g_;
};

// List instance: chunks of distinct numbers, so that an element out of place
// shows.
struct ListPolicy {
  using Rope = ListRope;
  using E = int;
  int next_id = 0;

  ListChunk value(Rng& rng) {
    ListChunk c;
    const std::size_t n = rng.chance(6) ? 0 : 1 + rng.below(8);
    for (std::size_t i = 0; i < n; ++i) c.push(next_id++);
    return c;
  }
  FlagMeta attr(Rng& rng) { return FlagMeta{rng.chance(4)}; }
  int base_elem() { return next_id++; }
};

// Text instance: owned strings with some spare room, and ranges of one shared
// buffer, often continuing where the last one ended so that they merge.
// Multi-byte characters keep the character and byte offsets apart.
struct TextPolicy {
  using Rope = TextRope;
  using E = std::string;
  std::shared_ptr<const std::string> buf;
  std::vector<std::uint32_t> bounds;  // byte offset of every character, and the end
  std::size_t last_end = 0;
  std::size_t next_owned = 0;

  explicit TextPolicy(Rng& rng) {
    static const char* const kScalars[] = {"a", "b", "c", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x99\x82"};
    std::string s;
    for (int i = 0; i < 4000; ++i) {
      bounds.push_back(static_cast<std::uint32_t>(s.size()));
      s += kScalars[rng.below(6)];
    }
    bounds.push_back(static_cast<std::uint32_t>(s.size()));
    buf = std::make_shared<const std::string>(std::move(s));
  }

  TestText value(Rng& rng) {
    if (rng.chance(2)) {
      const std::size_t chars = bounds.size() - 1;
      std::size_t start = rng.chance(2) ? last_end : rng.below(chars);
      if (start >= chars) start = rng.below(chars);
      const std::size_t end = std::min(chars, start + rng.below(6));
      last_end = end;
      return TestText::range(buf, bounds[start], bounds[end]);
    }
    static const char* const kOwned[] = {"x", "y", "z", "\xc3\xb8", "\xe2\x82\xac"};
    std::string s;
    const std::size_t n = rng.below(5);
    for (std::size_t i = 0; i < n; ++i) s += kOwned[(next_owned++) % 5];
    const std::size_t capacity = s.size() + rng.below(8);
    return TestText::owned(std::move(s), capacity);
  }
  StyleMeta attr(Rng& rng) {
    switch (rng.below(6)) {
      case 0: return StyleMeta::of("bold", 1 + static_cast<int>(rng.below(2)));
      case 1: return StyleMeta::of("italic", 1);
      default: return {};
    }
  }
  std::string base_elem() { return fmt::format("o{}", next_owned++); }
};

template <class Policy>
class RandomDeltas {
 public:
  using Rope = typename Policy::Rope;
  using Item = typename Rope::Item;
  using V = decltype(std::declval<Policy&>().value(std::declval<Rng&>()));
  using Attr = decltype(std::declval<Policy&>().attr(std::declval<Rng&>()));
  using E = typename Policy::E;
  using Seq = std::vector<Cell<E, Attr>>;

  RandomDeltas(Policy& policy, Rng& rng) : p_(policy), rng_(rng) {}

  Seq base(std::size_t n) {
    Seq s;
    for (std::size_t i = 0; i < n; ++i) s.push_back({p_.base_elem(), p_.attr(rng_)});
    return s;
  }

  // A delta over an input of `input` elements, built by the rope's appends or
  // (one in four) by the builder.
  // Retains and deletes run up to `max_keep` and `max_delete` elements.
  Rope delta(std::size_t input, std::size_t max_keep, std::size_t max_delete, std::size_t max_steps) {
    const bool builder = rng_.chance(4);
    DeltaRopeBuilder<V, Attr> b;
    Rope rope;
    std::size_t left = input;
    const std::size_t steps = rng_.below(max_steps + 1);
    for (std::size_t i = 0; i < steps; ++i) {
      const std::size_t op = rng_.below(builder ? 3 : 4);
      const std::size_t run = rng_.below(std::min(left, op == 0 ? max_keep : max_delete) + 1);
      if (op == 0) {
        Attr a = p_.attr(rng_);
        if (builder) {
          b = std::move(b).retain(run, std::move(a));
        } else {
          rope.push_retain(run, std::move(a));
        }
        left -= run;
      } else if (op == 1) {
        if (builder) {
          b = std::move(b).delete_(run);
        } else {
          rope.push_delete(run);
        }
        left -= run;
      } else if (op == 2) {
        V v = p_.value(rng_);
        Attr a = p_.attr(rng_);
        if (builder) {
          b = std::move(b).insert(std::move(v), std::move(a));
        } else {
          rope.push_insert(std::move(v), std::move(a));
        }
      } else {
        rope.push(Item::replace(p_.value(rng_), p_.attr(rng_), run));
        left -= run;
      }
    }
    if (builder) rope = std::move(b).build();
    EXPECT_EQ(check_rope(rope), "");
    return rope;
  }

  Seq applied(const Rope& d, const Seq& old) {
    bool ok = false;
    Seq out = apply_delta(d, old, &ok);
    EXPECT_TRUE(ok) << fmt::format("{}", d);
    return out;
  }

 private:
  Policy& p_;
  Rng& rng_;
};

template <class Policy>
void pairwise(std::uint64_t seed, Policy policy, Rng& rng, int rounds) {
  RandomDeltas<Policy> gen(policy, rng);
  for (int round = 0; round < rounds; ++round) {
    auto base = gen.base(rng.below(24));
    auto a = gen.delta(base.size(), 6, 6, 10);
    auto after_a = gen.applied(a, base);
    auto b = gen.delta(after_a.size(), 6, 6, 10);
    auto expected = gen.applied(b, after_a);
    auto ab = a;
    ab.compose(b);
    ASSERT_EQ(check_rope(ab), "") << "seed " << seed << " round " << round;
    ASSERT_EQ(gen.applied(ab, base), expected)
        << "seed " << seed << " round " << round << "\nA " << fmt::format("{}", a) << "\nB "
        << fmt::format("{}", b) << "\nAB " << fmt::format("{}", ab);
    // B was only read.
    ASSERT_EQ(gen.applied(b, after_a), expected);
  }
}

template <class Policy>
void chain(std::uint64_t seed, Policy policy, Rng& rng, int steps) {
  RandomDeltas<Policy> gen(policy, rng);
  auto base = gen.base(200);
  typename Policy::Rope acc;
  auto model = base;
  for (int step = 0; step < steps; ++step) {
    // Long retains and short deletes: the sequence and the rope grow, so the
    // later steps work on trees of several levels.
    auto b = gen.delta(model.size(), 60, 3, 24);
    acc.compose(b);
    model = gen.applied(b, model);
    ASSERT_EQ(check_rope(acc), "") << "seed " << seed << " step " << step;
    ASSERT_EQ(gen.applied(acc, base), model) << "seed " << seed << " step " << step;
  }
  EXPECT_GT(acc.tree().internal_count(), 3u) << "the chain stayed too small to reach deeper trees";
}

// The single-step operations of the rich-text diffs, each against the
// equivalent two-item delta [Retain(pos), Replace(value, attr, del)].
template <class Policy>
void single_steps(std::uint64_t seed, Policy policy, Rng& rng, int steps) {
  using Rope = typename Policy::Rope;
  using Item = typename Rope::Item;
  RandomDeltas<Policy> gen(policy, rng);
  auto base = gen.base(60);
  Rope acc;
  auto model = base;
  for (int step = 0; step < steps; ++step) {
    const std::size_t pos = rng.below(model.size() + 1);
    const std::size_t del = rng.below(std::min<std::size_t>(model.size() - pos, 12) + 1);
    Rope equivalent;
    equivalent.push_retain(pos, {});
    const std::size_t kind = rng.below(3);
    if (kind == 0) {
      auto v = policy.value(rng);
      auto a = policy.attr(rng);
      std::size_t at = pos;
      acc._compose_replace(v, a, del, at);
      ASSERT_EQ(at, pos + v.rle_len());
      equivalent.push(Item::replace(v, a, del));
    } else if (kind == 1) {
      acc.delete_(pos, del);
      equivalent.push_delete(del);
    } else {
      auto v = policy.value(rng);
      acc.insert_value(pos, v);
      equivalent.push_insert(v, {});
    }
    model = gen.applied(equivalent, model);
    ASSERT_EQ(check_rope(acc), "") << "seed " << seed << " step " << step;
    ASSERT_EQ(gen.applied(acc, base), model) << "seed " << seed << " step " << step << " kind " << kind;
  }
}

constexpr std::uint64_t kSeeds[] = {1, 7, 20240611};

TEST(DeltaRandom, PairsComposeLikeApplyingBoth) {
  for (std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    pairwise(seed, ListPolicy{}, rng, 400);
    pairwise(seed, TextPolicy(rng), rng, 400);
  }
}

TEST(DeltaRandom, LongChainsOfCompositions) {
  for (std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    chain(seed, ListPolicy{}, rng, 150);
    chain(seed, TextPolicy(rng), rng, 150);
  }
}

TEST(DeltaRandom, SingleStepsMatchTheirDeltas) {
  for (std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    single_steps(seed, TextPolicy(rng), rng, 300);
    single_steps(seed, ListPolicy{}, rng, 300);
  }
}

}  // namespace
}  // namespace vesk_delta::testing
