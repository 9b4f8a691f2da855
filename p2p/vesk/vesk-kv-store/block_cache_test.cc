/*
 * Checks that concurrent requests share one load, that the weight and entry bounds hold, and that
 * a failure is not remembered. Blocks are built in memory with a chosen data length, which the
 * cache counts as weight, so evictions show in the cached count and in whether a loader runs.
 */
#include "vesk-kv-store/block_cache.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vesk-kv-store/testing/table_fixture.h"

namespace vesk_kv_store {
namespace {

std::shared_ptr<const Block> block_of(std::size_t data_len) {
  return std::make_shared<const Block>(Block::large(SharedBytes(Bytes(data_len, 1)), testing::shared("k")));
}

TEST(BlockCache, ConcurrentMissesDecodeOnce) {
  BlockCache cache(8);
  std::atomic<int> loads{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto b = cache.get_or_load(3, [&]() -> vesk_common::VeskResult<std::shared_ptr<const Block>> {
        ++loads;
        // Long enough for the other threads to arrive while this one loads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return block_of(10);
      });
      EXPECT_TRUE(b);
    });
  }
  // Releases the threads together, once all eight exist.
  go = true;
  for (auto& t : threads) t.join();
  // A thread that comes after the load finds block 3 cached, so the count is 1 whatever the
  // timing.
  EXPECT_EQ(loads, 1);
}

TEST(BlockCache, WeightAndCountBoundsAndFailedLoads) {
  BlockCache cache(3, 100);
  auto load = [](std::size_t len) {
    return [len]() -> vesk_common::VeskResult<std::shared_ptr<const Block>> { return block_of(len); };
  };
  ASSERT_TRUE(cache.get_or_load(0, load(60)));
  ASSERT_TRUE(cache.get_or_load(1, load(30)));
  EXPECT_EQ(cache.cached(), 2u);
  ASSERT_TRUE(cache.get_or_load(0, load(60)));  // touch 0: 1 is now the oldest
  ASSERT_TRUE(cache.get_or_load(2, load(30)));  // 120 > 100: 1 goes
  EXPECT_EQ(cache.cached(), 2u);
  int reloads = 0;
  ASSERT_TRUE(cache.get_or_load(0, [&]() -> vesk_common::VeskResult<std::shared_ptr<const Block>> {
    ++reloads;
    return block_of(60);
  }));
  // Block 0 is still here because of the touch; without it 0 would have been the oldest and gone
  // first.
  EXPECT_EQ(reloads, 0);
  ASSERT_TRUE(cache.get_or_load(9, load(500)));  // heavier than the bound: handed out, not kept
  // The 500 is turned away before any eviction, so 0 and 2 stay.
  EXPECT_EQ(cache.cached(), 2u);
  auto failed = cache.get_or_load(5, []() -> vesk_common::VeskResult<std::shared_ptr<const Block>> {
    return std::unexpected(vesk_common::VeskError::DecodeError("Invalid bytes"));
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(cache.get_or_load(5, load(1)));  // tried again
}

}  // namespace
}  // namespace vesk_kv_store
