/*
 * Checks that only get_or_create brings a label into being, that a label keeps one counter, and
 * that threads racing to create it lose no count.
 */
#include "support/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace support::metrics {
namespace {

TEST(CounterFamily, LabelsAppearOnFirstUseAndCountApart) {
  CounterFamily family;
  EXPECT_EQ(family.get("dns"), 0u);
  EXPECT_TRUE(family.snapshot().empty());
  Counter& dns = family.get_or_create("dns");
  dns.inc();
  family.get_or_create("pkarr").add(2);
  family.get_or_create("dns").inc();  // the same counter as before
  EXPECT_EQ(&dns, &family.get_or_create("dns"));
  EXPECT_EQ(family.get("dns"), 2u);
  auto snap = family.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0], (std::pair<std::string, std::uint64_t>{"dns", 2}));
  EXPECT_EQ(snap[1], (std::pair<std::string, std::uint64_t>{"pkarr", 2}));
}

TEST(CounterFamily, ConcurrentFirstUseMakesOneCounter) {
  CounterFamily family;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Looking the label up on each pass makes creation race with lookups and increments: 4
      // threads of 1000 must give 4000, and a second counter could leave the total short.
      for (int i = 0; i < 1000; ++i) family.get_or_create("x").inc();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(family.get("x"), 4000u);
  EXPECT_EQ(family.snapshot().size(), 1u);
}

}  // namespace
}  // namespace support::metrics
