// LEB128 varints, the one reader and writer of them: seven bits a byte,
// lowest group first, the high bit set on every byte but the last. Signed
// values are sign-extended from the last group's top bit (the change-block
// value form); the record encoding zig-zags them into unsigned ones instead.
//
// Readers differ in one policy, chosen where each format is read:
// `Length::Minimal` refuses a value written with more bytes than it needs,
// so each value has one encoding (the record encoding); `Length::Any` takes
// zero groups after the last (change blocks and their snapshots allow them).
// Either way a value must fit its type: the byte that reaches the type's
// width may carry only the bits still free and no continuation.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace support::leb128 {

enum class Length : std::uint8_t { Minimal, Any };

enum class Fault : std::uint8_t {
  End,       // the input ends inside a value
  Overflow,  // the value is wider than its type
  Overlong,  // zero groups after the value's last, where the reader is minimal
};

using u128 = unsigned __int128;

template <class U>
concept Unsigned = std::unsigned_integral<U> || std::same_as<U, u128>;

template <Unsigned U>
inline constexpr unsigned kWidth = std::same_as<U, u128> ? 128u : unsigned{sizeof(U) * 8};

// Takes a value one byte at a time, for readers that cannot see the bytes
// ahead (a stream read byte by byte). `bits` may be narrower than U (a u16
// read into a u64).
template <Unsigned U>
class Assembler {
 public:
  explicit Assembler(Length length, unsigned bits = kWidth<U>)
      : length_(length), last_byte_((bits + 6) / 7 - 1), last_room_(bits - 7 * last_byte_) {}

  // True once `b` ended the value; a fault ends it too.
  std::expected<bool, Fault> push(std::uint8_t b) {
    if (i_ == last_byte_ && b >= (1u << last_room_)) return std::unexpected(Fault::Overflow);
    value_ |= U{b & 0x7fu} << (7 * i_);
    if ((b & 0x80) == 0) {
      if (length_ == Length::Minimal && b == 0 && i_ > 0) return std::unexpected(Fault::Overlong);
      return true;
    }
    ++i_;
    return false;
  }

  U value() const { return value_; }

 private:
  Length length_;
  unsigned last_byte_;
  unsigned last_room_;
  unsigned i_ = 0;
  U value_ = 0;
};

// Reads one value from the front of `in` and advances `in` past it; `in` is
// left as it was on a fault.
template <Unsigned U>
std::expected<U, Fault> read_unsigned(std::span<const std::uint8_t>& in, Length length,
                                      unsigned bits = kWidth<U>) {
  // Most values the formats hold take one byte.
  if (bits >= 7 && !in.empty() && in[0] < 0x80) {
    const U v = in[0];
    in = in.subspan(1);
    return v;
  }
  Assembler<U> value(length, bits);
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto done = value.push(in[i]);
    if (!done) return std::unexpected(done.error());
    if (*done) {
      in = in.subspan(i + 1);
      return value.value();
    }
  }
  return std::unexpected(Fault::End);
}

// A sign-extended 64-bit value of any length; its tenth byte, which holds
// only bit 63, must be 0x00 or 0x7f.
std::expected<std::int64_t, Fault> read_signed64(std::span<const std::uint8_t>& in);

// Bytes the minimal form of `v` takes.
std::size_t size_of(std::uint64_t v);

// Appends the minimal form of `v` to any byte container with push_back.
template <class Out, Unsigned U>
void append_unsigned(Out& out, U v) {
  using Byte = typename Out::value_type;
  while (v >= 0x80) {
    out.push_back(static_cast<Byte>(static_cast<std::uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<Byte>(static_cast<std::uint8_t>(v)));
}

template <class Out>
void append_signed(Out& out, std::int64_t v) {
  using Byte = typename Out::value_type;
  for (;;) {
    const auto b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(static_cast<Byte>(b));
      return;
    }
    out.push_back(static_cast<Byte>(b | 0x80));
  }
}

}  // namespace support::leb128
