// bench-btree: a one-million-element sequence under random positional inserts,
// removals and position queries, and appends at the end, on the fanleaf tree
// beside std::vector and libstdc++'s __gnu_cxx::rope. Prints one
// "figure: value unit" line per measurement.
//
// Times are the thread's CPU time (user and system, so page faults count): on
// a shared machine whose load exceeds its cores, wall time also counts the
// time the scheduler gave other processes. The tree's append and insert are
// also shown in wall time. Contention for caches and memory counts in both.
#include <ext/rope>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "fanleaf/btree.h"

namespace {

// One list item per leaf, as in the list states: length 1, never merged.
struct Item {
  std::uint32_t value = 0;
  std::size_t rle_len() const { return 1; }
  Item _slice(std::size_t, std::size_t) const { return *this; }
  Item split(std::size_t) { return *this; }
  bool can_merge(const Item&) const { return false; }
  void merge_right(const Item&) {}
  void merge_left(const Item&) {}
  std::expected<void, Item> try_insert(std::size_t, Item&& e) { return std::unexpected(std::move(e)); }
  bool can_remove() const { return false; }
};

}  // namespace

template <>
struct fmt::formatter<Item> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const Item& i, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Item {{ value: {} }}", i.value);
  }
};

namespace {

struct CountTrait {
  using Elem = Item;
  using Cache = std::int64_t;
  using CacheDiff = std::int64_t;
  static constexpr bool use_diff = true;
  static Cache get_elem_cache(const Elem&) { return 1; }
  static CacheDiff calc_cache_internal(Cache& c, std::span<const fanleaf::Child<Cache>> children) {
    Cache n = 0;
    for (const auto& ch : children) n += ch.cache;
    CacheDiff d = n - c;
    c = n;
    return d;
  }
  static void add_cache_diff(Cache& c, const CacheDiff& d) { c += d; }
  static CacheDiff diff_from_cache(const Cache& c) { return c; }
  static void merge_diffs(CacheDiff& a, const CacheDiff& b) { a += b; }
  static CacheDiff cache_difference(const Cache& n, const Cache& o) { return n - o; }
  static std::size_t cache_len(const Cache& c) { return static_cast<std::size_t>(c); }
};

using Tree = fanleaf::BTree<CountTrait>;
using Finder = fanleaf::LengthFinder<CountTrait>;
using Rope = __gnu_cxx::rope<std::uint32_t>;

constexpr std::size_t kElements = 1'000'000;
constexpr std::size_t kInserts = 100'000;
constexpr std::size_t kRemovals = 100'000;
constexpr std::size_t kQueries = 1'000'000;
// A random insert into a vector of a million moves half of it: measure a few
// thousand and report the per-operation time.
constexpr std::size_t kVectorOps = 2'000;
// The machine may be shared: every figure is the median of a few rounds.
constexpr std::size_t kRounds = 3;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

struct Timing {
  double cpu = 0;
  double wall = 0;
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <class F>
Timing ns_per_op(std::size_t ops, F&& f) {
  const double c0 = thread_cpu_ns();
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  const double c1 = thread_cpu_ns();
  const double n = static_cast<double>(ops);
  return Timing{(c1 - c0) / n, std::chrono::duration<double, std::nano>(t1 - t0).count() / n};
}

void figure(const char* name, double value, const char* unit) {
  std::printf(unit[0] == 'x' ? "%s: %.3f %s\n" : "%s: %.1f %s\n", name, value, unit);
  std::fflush(stdout);
}

std::uint64_t sink = 0;

// The machine's load beside the figures: on a shared machine a random insert
// is bound by memory misses, and other processes' misses slow each of ours.
void print_load(const char* when) {
  char buf[128] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
  }
  buf[std::strcspn(buf, "\n")] = '\0';
  std::printf("# load average %s: %s\n", when, buf[0] != '\0' ? buf : "unknown");
}

// The figures of one round, in ns/op.
struct Round {
  Timing tree_append, rope_append, vector_append;
  Timing tree_insert, rope_insert, vector_insert;
  Timing tree_query, rope_query, vector_query;
  Timing tree_remove, rope_remove, vector_remove;
};

// One round on fresh containers: a million appends, then random inserts,
// position queries and removals at about a million elements.
Round run_round(std::uint64_t seed) {
  Round r{};
  Tree tree;
  Rope rope;
  std::vector<std::uint32_t> vec;

  r.tree_append = ns_per_op(kElements, [&] {
    for (std::size_t i = 0; i < kElements; ++i) tree.push(Item{static_cast<std::uint32_t>(i)});
  });
  r.rope_append = ns_per_op(kElements, [&] {
    for (std::size_t i = 0; i < kElements; ++i) rope.push_back(static_cast<std::uint32_t>(i));
  });
  r.vector_append = ns_per_op(kElements, [&] {
    for (std::size_t i = 0; i < kElements; ++i) vec.push_back(static_cast<std::uint32_t>(i));
  });

  Rng rng{seed};
  r.tree_insert = ns_per_op(kInserts, [&] {
    for (std::size_t i = 0; i < kInserts; ++i) {
      std::size_t pos = rng.below(kElements + i + 1);
      tree.insert<Finder>(pos, Item{static_cast<std::uint32_t>(i)});
    }
  });
  rng = Rng{seed};
  r.rope_insert = ns_per_op(kInserts, [&] {
    for (std::size_t i = 0; i < kInserts; ++i) {
      std::size_t pos = rng.below(kElements + i + 1);
      rope.insert(pos, static_cast<std::uint32_t>(i));
    }
  });
  rng = Rng{seed};
  r.vector_insert = ns_per_op(kVectorOps, [&] {
    for (std::size_t i = 0; i < kVectorOps; ++i) {
      std::size_t pos = rng.below(vec.size() + 1);
      vec.insert(vec.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint32_t>(i));
    }
  });

  const std::size_t tree_len = CountTrait::cache_len(tree.root_cache());
  rng = Rng{seed};
  r.tree_query = ns_per_op(kQueries, [&] {
    for (std::size_t i = 0; i < kQueries; ++i) {
      auto q = tree.query_with_finder_return<Finder>(rng.below(tree_len)).first;
      sink += tree.get_elem(q->cursor.leaf).value;
    }
  });
  rng = Rng{seed};
  r.rope_query = ns_per_op(kQueries, [&] {
    for (std::size_t i = 0; i < kQueries; ++i) sink += rope[rng.below(rope.size())];
  });
  rng = Rng{seed};
  r.vector_query = ns_per_op(kQueries, [&] {
    for (std::size_t i = 0; i < kQueries; ++i) sink += vec[rng.below(vec.size())];
  });

  rng = Rng{seed};
  r.tree_remove = ns_per_op(kRemovals, [&] {
    for (std::size_t i = 0; i < kRemovals; ++i) {
      std::size_t len = CountTrait::cache_len(tree.root_cache());
      auto q = tree.query_with_finder_return<Finder>(rng.below(len)).first;
      sink += tree.remove_leaf(q->cursor.leaf)->value;
    }
  });
  rng = Rng{seed};
  r.rope_remove = ns_per_op(kRemovals, [&] {
    for (std::size_t i = 0; i < kRemovals; ++i) rope.erase(rng.below(rope.size()), 1);
  });
  rng = Rng{seed};
  r.vector_remove = ns_per_op(kVectorOps, [&] {
    for (std::size_t i = 0; i < kVectorOps; ++i) {
      vec.erase(vec.begin() + static_cast<std::ptrdiff_t>(rng.below(vec.size())));
    }
  });

  if (CountTrait::cache_len(tree.root_cache()) != rope.size()) {
    std::fprintf(stderr, "tree and rope lengths differ\n");
    std::exit(1);
  }
  return r;
}

double median(std::vector<Round>& rounds, Timing Round::*field, double Timing::*clock = &Timing::cpu) {
  std::vector<double> v;
  for (const Round& r : rounds) v.push_back(r.*field.*clock);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  print_load("before");
  std::vector<Round> rounds;
  for (std::uint64_t k = 0; k < kRounds; ++k) rounds.push_back(run_round(0x9E3779B97F4A7C15ull + k));

  std::printf("# median of %zu rounds; vector inserts and removals: %zu operations at 1M elements, per operation\n",
              kRounds, kVectorOps);
  const double tree_insert = median(rounds, &Round::tree_insert);
  const double rope_insert = median(rounds, &Round::rope_insert);
  const double vector_insert = median(rounds, &Round::vector_insert);
  figure("fanleaf_append_1m", median(rounds, &Round::tree_append), "ns/op");
  figure("fanleaf_append_1m_wall", median(rounds, &Round::tree_append, &Timing::wall), "ns/op");
  figure("rope_append_1m", median(rounds, &Round::rope_append), "ns/op");
  figure("vector_append_1m", median(rounds, &Round::vector_append), "ns/op");
  figure("fanleaf_random_insert_1m", tree_insert, "ns/op");
  figure("fanleaf_random_insert_1m_wall", median(rounds, &Round::tree_insert, &Timing::wall), "ns/op");
  figure("rope_random_insert_1m", rope_insert, "ns/op");
  figure("vector_random_insert_1m", vector_insert, "ns/op");
  figure("fanleaf_vs_rope_random_insert", tree_insert / rope_insert, "x");
  figure("fanleaf_vs_vector_random_insert", tree_insert / vector_insert, "x");
  figure("fanleaf_position_query_1m", median(rounds, &Round::tree_query), "ns/op");
  figure("rope_position_query_1m", median(rounds, &Round::rope_query), "ns/op");
  figure("vector_position_query_1m", median(rounds, &Round::vector_query), "ns/op");
  figure("fanleaf_random_remove_1m", median(rounds, &Round::tree_remove), "ns/op");
  figure("rope_random_remove_1m", median(rounds, &Round::rope_remove), "ns/op");
  figure("vector_random_remove_1m", median(rounds, &Round::vector_remove), "ns/op");
  print_load("after");
  std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
