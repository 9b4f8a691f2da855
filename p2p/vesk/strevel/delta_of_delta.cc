/*
 * Turns a sequence of signed 64-bit values into a bit-packed stream of second differences and
 * reads it back. The encoder keeps the first value aside, packs one code per later value into
 * 64-bit words through write_bits, and finish lays out head, bits byte and words as bytes. The
 * reader takes the same parts in the same order: read_code turns bits into second differences and
 * two running sums rebuild the values. Both directions share kRows, so a changed row changes what
 * is written and what can be read at once.
 */
#include "strevel/delta_of_delta.h"

#include <limits>

#include "support/record/record.h"

namespace strevel {

namespace {

// bias equals -low and the range holds exactly 2^payload_bits values, so dod + bias fills the
// payload without a sign. In the first row -63 becomes 0 and 64 becomes 127, the 7-bit maximum.
struct CodeRow {
  std::int64_t low;   // smallest dod the row holds
  std::int64_t high;  // largest
  // One 1 bit per row down to this one, then a closing 0; read_code finds the row by counting the
  // ones.
  std::uint64_t prefix;
  unsigned prefix_bits;
  unsigned payload_bits;
  std::int64_t bias;
};

// Tried from the top; the first row whose range holds the dod is used.
constexpr CodeRow kRows[] = {
    {-63, 64, 0b10, 2, 7, 63},
    {-255, 256, 0b110, 3, 9, 255},
    {-2047, 2048, 0b1110, 4, 12, 2047},
    {-1048575, 1048576, 0b11110, 5, 21, 1048575},
};

}  // namespace

// The first value goes into head_ and produces no code. Both subtractions finish before a member
// is assigned, which is what keeps a refused value from changing the state.
ColumnarResult<void> DeltaOfDeltaEncoder::append(std::int64_t v) {
  if (!head_) {
    head_ = v;
    prev_value_ = v;
    return {};
  }
  std::int64_t delta;
  if (__builtin_sub_overflow(v, prev_value_, &delta)) {
    return std::unexpected(ColumnarError::RleEncode("delta overflow 64 bits"));
  }
  std::int64_t dod;
  if (__builtin_sub_overflow(delta, prev_delta_, &dod)) {
    return std::unexpected(ColumnarError::RleEncode("delta of delta overflow 64 bits"));
  }
  // Marked only once bits follow, so that a refused value leaves a stream
  // that still reads back.
  bits_written_ = true;
  prev_value_ = v;
  prev_delta_ = delta;
  if (dod == 0) {
    write_bits(0, 1);
    return {};
  }
  // For 10 followed by 20 the dod is 10: the first row matches and 10 + 63 = 73 follows the
  // prefix, giving bits 10 1001001.
  for (const auto& row : kRows) {
    if (dod >= row.low && dod <= row.high) {
      write_bits(row.prefix, row.prefix_bits);
      write_bits(static_cast<std::uint64_t>(dod + row.bias), row.payload_bits);
      return {};
    }
  }
  // No row holds the dod, so five ones without a closing 0 announce its raw 64 bits, 69 bits in
  // all.
  write_bits(0b11111, 5);
  write_bits(static_cast<std::uint64_t>(dod), 64);
  return {};
}

// used_ counts the filled bits of the last word, from the top. A full word stays last until the
// next write, so a new word is not started before there are bits for it.
void DeltaOfDeltaEncoder::write_bits(std::uint64_t value, unsigned k) {
  // Shifting a 64-bit value by 64 is undefined, and a full-width value needs no mask.
  if (k < 64) value &= (std::uint64_t{1} << k) - 1;
  if (used_ == 64) {
    words_.push_back(value << (64 - k));
    used_ = k;
  } else if (64 - used_ >= k) {
    words_.back() |= value << (64 - used_ - k);
    used_ += k;
  } else {
    // r bits do not fit in the last word. With used_ = 60 and k = 5, r is 1: four bits end this
    // word and one starts the next.
    const unsigned r = k - (64 - used_);
    words_.back() |= value >> r;
    words_.push_back(value << (64 - r));
    used_ = r;
  }
}

std::vector<std::uint8_t> DeltaOfDeltaEncoder::finish() && {
  std::vector<std::uint8_t> out;
  out.reserve(words_.size() * 8 + 9);
  support::record::Writer w(out);
  w.option_tag(head_.has_value());
  if (head_) w.i64(*head_);
  if (!bits_written_) {
    w.u8(0);
  } else {
    // A full last byte is written as 8, because 0 already means no codes: 12 used bits give 4, 16
    // give 8.
    w.u8(static_cast<std::uint8_t>(used_ % 8 == 0 ? 8 : used_ % 8));
  }
  for (std::size_t i = 0; i + 1 < words_.size(); ++i) {
    for (int b = 7; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(words_[i] >> (8 * b)));
  }
  // Only bytes that hold code bits go out: 12 used bits give two bytes, and with no codes the
  // initial zero word gives none.
  const unsigned last_bytes = (used_ + 7) / 8;
  for (unsigned b = 0; b < last_bytes; ++b) out.push_back(static_cast<std::uint8_t>(words_.back() >> (56 - 8 * b)));
  return out;
}

namespace {

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> read(unsigned k) {
    // A read that asks for too much fails before pos_ moves, so pos_ stays within the input and
    // the subtraction cannot wrap.
    if (k > bytes_.size() * 8 - pos_) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < k; ++i, ++pos_) {
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return v;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The dod of one code, or nothing when the bits run out.
std::optional<std::int64_t> read_code(BitReader& bits) {
  auto first = bits.read(1);
  if (!first) return std::nullopt;
  if (*first == 0) return 0;
  // A 0 selects the current row and a 1 moves on, so 110 leads to the second row and its 9 payload
  // bits. Five ones run past the table to the raw form.
  for (const auto& row : kRows) {
    auto bit = bits.read(1);
    if (!bit) return std::nullopt;
    if (*bit == 0) {
      auto payload = bits.read(row.payload_bits);
      if (!payload) return std::nullopt;
      return static_cast<std::int64_t>(*payload) - row.bias;
    }
  }
  auto payload = bits.read(64);
  if (!payload) return std::nullopt;
  return static_cast<std::int64_t>(*payload);
}

template <class T>
bool fits(std::int64_t v) {
  return v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
         (std::is_same_v<T, std::int64_t> || v <= static_cast<std::int64_t>(std::numeric_limits<T>::max()));
}

}  // namespace

// After a failure `out` may hold the values decoded up to that point.
template <class T>
vesk_common::VeskResult<std::span<const std::uint8_t>> decode_delta_of_delta_into(std::span<const std::uint8_t> in,
                                                                                  std::size_t n, std::vector<T>& out) {
  out.clear();
  using vesk_common::VeskError;
  const auto corrupt = [] { return std::unexpected(VeskError::DecodeDataCorruptionError()); };
  support::record::Reader r(in);
  auto tag = r.option_tag();
  if (!tag) return corrupt();
  std::int64_t head = 0;
  if (*tag) {
    auto h = r.i64();
    if (!h) return corrupt();
    head = *h;
  }
  auto used = r.u8();
  if (!used || *used > 8 || *tag != (n > 0)) return corrupt();
  auto stream = r.rest();
  // Each value after the first takes at least one bit, so a count the stream cannot hold is
  // refused before decoding starts.
  if (n > 0 && stream.size() * 8 < n - 1) return corrupt();

  // n comes from the caller, not from the stream, so the room taken up front is capped and the
  // vector grows as values really arrive.
  out.reserve(std::min<std::size_t>(n + 1, 4096));
  if (n <= 1) {
    if (*used != 0) return corrupt();
    if (n == 1) {
      if (!fits<T>(head)) return corrupt();
      out.push_back(static_cast<T>(head));
    }
    return stream;
  }
  if (stream.empty() || !fits<T>(head)) return corrupt();
  out.push_back(static_cast<T>(head));
  BitReader bits(stream);
  std::int64_t value = head;
  std::int64_t delta = 0;
  for (std::size_t i = 1; i < n; ++i) {
    auto dod = read_code(bits);
    if (!dod) return corrupt();
    // Undoes the two differences in order: dods 10 and 0 after head 10 give deltas 10 and 10,
    // hence 20 and 30.
    if (__builtin_add_overflow(delta, *dod, &delta)) return corrupt();
    if (__builtin_add_overflow(value, delta, &value)) return corrupt();
    if (!fits<T>(value)) return corrupt();
    out.push_back(static_cast<T>(value));
  }
  const std::size_t b = bits.consumed();
  // n is at least 2 here, so b is at least 1. For b = 12 the last byte has 4 used bits and the
  // rest starts after 2 bytes.
  if ((b - 1) % 8 + 1 != *used) return corrupt();
  return stream.subspan((b + 7) / 8);
}

// The returned span points into `in`, so it must not outlive those bytes.
template <class T>
vesk_common::VeskResult<std::pair<std::vector<T>, std::span<const std::uint8_t>>> decode_delta_of_delta(
    std::span<const std::uint8_t> in, std::size_t n) {
  std::vector<T> out;
  auto rest = decode_delta_of_delta_into(in, n, out);
  if (!rest) return std::unexpected(std::move(rest).error());
  return std::pair{std::move(out), *rest};
}

// The template bodies live here, so another T needs an instantiation below and its extern
// declaration in the header.
template vesk_common::VeskResult<std::pair<std::vector<std::int64_t>, std::span<const std::uint8_t>>>
decode_delta_of_delta<std::int64_t>(std::span<const std::uint8_t>, std::size_t);
template vesk_common::VeskResult<std::pair<std::vector<std::uint32_t>, std::span<const std::uint8_t>>>
decode_delta_of_delta<std::uint32_t>(std::span<const std::uint8_t>, std::size_t);

template vesk_common::VeskResult<std::span<const std::uint8_t>> decode_delta_of_delta_into<std::int64_t>(
    std::span<const std::uint8_t>, std::size_t, std::vector<std::int64_t>&);
template vesk_common::VeskResult<std::span<const std::uint8_t>> decode_delta_of_delta_into<std::uint32_t>(
    std::span<const std::uint8_t>, std::size_t, std::vector<std::uint32_t>&);

}  // namespace strevel
