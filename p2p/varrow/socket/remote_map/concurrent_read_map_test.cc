/*
 * Checks that a map's read-only views follow its writes, first on one thread and then with three
 * readers racing the owner. The main thread acts as the single owner that the map demands, and the
 * readers touch it through views alone.
 */
#include "varrow/socket/remote_map/concurrent_read_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace varrow::socket {
namespace {

TEST(ConcurrentReadMap, OwnerWritesViewsRead) {
  ConcurrentReadMap<int, std::string> map;
  auto view = map.read_only();
  int made = 0;
  auto maker = [&] {
    ++made;
    return std::string("one");
  };
  EXPECT_EQ(map.get_or_insert_with(1, maker), "one");
  EXPECT_EQ(map.get_or_insert_with(1, maker), "one");
  EXPECT_EQ(made, 1) << "present: the maker does not run";
  EXPECT_EQ(view.get(1), "one");

  map.insert(1, "uno");
  EXPECT_EQ(view.get(1), "uno");
  EXPECT_TRUE(map.remove(1));
  EXPECT_FALSE(map.remove(1));
  EXPECT_FALSE(view.get(1));
  EXPECT_EQ(view.size(), 0u);
}

// Readers on other threads see an entry whole or not at all while the
// owner keeps replacing and removing it.
TEST(ConcurrentReadMap, ReadersSeeOldOrNewValues) {
  ConcurrentReadMap<int, std::string> map;
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each thread holds its own copy of the view; the copies share the owner's table.
    readers.emplace_back([view = map.read_only(), &stop, &seen, &bad] {
      while (!stop.load()) {
        for (int k = 0; k < 4; ++k) {
          auto v = view.get(k);
          if (!v) continue;
          ++seen;
          // A whole value for key 2 is 64 times 'c', so a wrong length, first or last character
          // marks a torn or misplaced one.
          if (v->size() != 64 || v->front() != static_cast<char>('a' + k) ||
              v->back() != v->front())
            ++bad;
        }
      }
    });
  }
  // Since 3 and 4 share no factor, every key gets both removals and inserts: key 0 is removed in
  // round 0 and inserted in rounds 4 and 8.
  for (int round = 0; round < 20000; ++round) {
    const int k = round % 4;
    if (round % 3 == 0)
      map.remove(k);
    else
      map.insert(k, std::string(64, static_cast<char>('a' + k)));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single hit, zero bad values would prove nothing.
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace varrow::socket
