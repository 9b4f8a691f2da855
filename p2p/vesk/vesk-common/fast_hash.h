// The document engine's fast non-cryptographic hash, for in-memory maps and
// sets only: nothing hashed here is ever stored or sent, so the function may
// change between versions.
//
// `FastHasher` is a streaming multiply-rotate hasher fed field by field, so
// compound keys hash without building a buffer. Plain value type; not shared.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace vesk_common {

class FastHasher {
 public:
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

  std::uint64_t finish() const { return hash_; }

 private:
  static constexpr std::uint64_t kSeed = 0x51'7c'c1'b7'27'22'0a'95ULL;
  void add(std::uint64_t word) { hash_ = (std::rotl(hash_, 5) ^ word) * kSeed; }

  std::uint64_t hash_ = 0;
};

inline std::uint64_t fast_hash_str(std::string_view s) {
  FastHasher h;
  h.write_str(s);
  return h.finish();
}

}  // namespace vesk_common
