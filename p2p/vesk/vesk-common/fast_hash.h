// The document engine's fast non-cryptographic hash, for in-memory maps and
// sets only: nothing hashed here is ever stored or sent, so the function may
// change between versions, and no encoder may let it decide the order of
// what it writes.
//
// `FastHasher` is a streaming multiply-rotate hasher fed field by field, so
// compound keys hash without building a buffer. Plain value type; not shared.
//
// Keys come from peers (peer ids, container names, map keys), so the hash
// starts from a seed drawn at random once per process: a peer cannot choose
// keys that all land in one bucket of our maps. `set_fast_hash_seed` lets a
// test or a fuzzing run fix the seed, before any engine map holds entries
// (a map filled under one seed cannot find its keys under another). The
// seed is read and written atomically.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace vesk_common {

namespace detail {
std::uint64_t random_fast_hash_seed();
// One cell for the whole program (an inline function's static).
inline std::atomic<std::uint64_t>& fast_hash_seed_cell() {
  static std::atomic<std::uint64_t> cell{random_fast_hash_seed()};
  return cell;
}
}  // namespace detail

inline std::uint64_t fast_hash_seed() {
  return detail::fast_hash_seed_cell().load(std::memory_order_relaxed);
}
inline void set_fast_hash_seed(std::uint64_t seed) {
  detail::fast_hash_seed_cell().store(seed, std::memory_order_relaxed);
}

class FastHasher {
 public:
  FastHasher() = default;
  // For a map that must keep working when the process's seed is changed.
  explicit FastHasher(std::uint64_t seed) : hash_(seed) {}

  void write_u8(std::uint8_t v) { add(v); }
  void write_u32(std::uint32_t v) { add(v); }
  void write_u64(std::uint64_t v) { add(v); }
  void write_i32(std::int32_t v) { add(static_cast<std::uint32_t>(v)); }
  void write_i64(std::int64_t v) { add(static_cast<std::uint64_t>(v)); }

  void write_bytes(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      add(w);
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      add(w);
      p += 4;
      n -= 4;
    }
    while (n > 0) {
      add(*p++);
      --n;
    }
  }

  // A text is followed by a byte that UTF-8 never contains, so that ("ab",
  // "c") and ("a", "bc") feed different streams.
  void write_str(std::string_view s) {
    write_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    add(0xFF);
  }

  // The state's high bits depend on every input bit but its low bits only
  // on the low bits of the words; the final mix spreads both.
  std::uint64_t finish() const {
    std::uint64_t h = hash_;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 29;
    return h;
  }

 private:
  static constexpr std::uint64_t kMultiplier = 0x51'7c'c1'b7'27'22'0a'95ULL;
  void add(std::uint64_t word) { hash_ = (std::rotl(hash_, 5) ^ word) * kMultiplier; }

  std::uint64_t hash_ = fast_hash_seed();
};

inline std::uint64_t fast_hash_str(std::string_view s, std::uint64_t seed = fast_hash_seed()) {
  FastHasher h(seed);
  h.write_str(s);
  return h.finish();
}

}  // namespace vesk_common
