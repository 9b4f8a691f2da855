/*
 * Encodes and decodes the boolean run stream and supplies the header checks and error values that
 * the templates in the header call. Each new group or run starts in read_header, which keeps an
 * input that has ended apart from a malformed one. BoolRleDecoder drops that distinction and stops
 * at both, while BoolRleIter turns the malformed case into an error.
 */
#include "strevel/rle.h"

#include <algorithm>

#include <fmt/format.h>

namespace strevel {

namespace detail {

void write_group_header(Bytes& out, std::int64_t count) { support::record::Writer(out).i64(count); }

ColumnarError less_than_n(std::size_t n) {
  return ColumnarError::RleDecode(fmt::format("The elements of decoder is less than n({})", n));
}

ColumnarError too_many_values() {
  return ColumnarError::RleDecode(fmt::format("decoded column is longer than {} values", kMaxDecodedValues));
}

ColumnarError not_convertible(i128 sum) {
  return ColumnarError::RleDecode(fmt::format("{} cannot be safely converted from i128", to_string(sum)));
}

std::optional<std::uint64_t> read_header(support::record::Reader& r, HeaderFail& why) {
  // Tested before the read, because a failed u64 alone would not tell a stream that ended between
  // groups from one cut inside a varint.
  if (r.at_end()) {
    why = HeaderFail::End;
    return std::nullopt;
  }
  auto h = r.u64();
  if (!h) {
    why = HeaderFail::Malformed;
    return std::nullopt;
  }
  return *h;
}

ColumnarResult<std::int64_t> group_count(std::uint64_t header) {
  const std::int64_t c = support::record::unzigzag(header);
  // AnyRleCore keeps the count less one in an unsigned field, so a zero let through here would
  // wrap to a huge remainder.
  if (c == 0) return std::unexpected(ColumnarError::RleDecode("Invalid count"));
  if (c > kMaxRleCount || c < -kMaxRleCount) {
    return std::unexpected(ColumnarError::RleDecode(fmt::format("decode Rle count is too large : {}", c)));
  }
  return c;
}

ColumnarResult<std::optional<bool>> BoolRleCore::next(HeaderFail& why) {
  why = HeaderFail::None;
  if (left_ > 0) {
    --left_;
    return std::optional<bool>(value_);
  }
  for (;;) {
    auto len = read_header(reader_, why);
    if (!len) return std::optional<bool>();
    if (*len > static_cast<std::uint64_t>(kMaxRleCount)) {
      return std::unexpected(ColumnarError::RleDecode(fmt::format("decode Rle count is too large : {}", *len)));
    }
    // Flips for a zero length too, since that is how a stream starts with true: in 00 01 the first
    // length sets false and yields nothing, the second sets true and yields one value.
    value_ = !value_;
    if (*len == 0) continue;
    left_ = *len - 1;
    return std::optional<bool>(value_);
  }
}

}  // namespace detail

void BoolRleEncoder::append(bool b) {
  if (b == value_) {
    ++count_;
    return;
  }
  // If the first value is true, this writes a zero for the empty run of false.
  support::record::Writer(out_).u64(count_);
  value_ = b;
  count_ = 1;
}

Bytes BoolRleEncoder::finish() && {
  if (count_ != 0) support::record::Writer(out_).u64(count_);
  return std::move(out_);
}

ColumnarResult<std::optional<bool>> BoolRleDecoder::try_next() {
  detail::HeaderFail why;
  return core_.next(why);
}

ColumnarResult<std::pair<std::vector<bool>, ByteView>> BoolRleDecoder::take_n_finalize(std::size_t n) && {
  return detail::take_n<bool>(core_, n);
}

ColumnarResult<ByteView> BoolRleDecoder::take_n_into(std::size_t n, std::vector<bool>& out) && {
  return detail::take_n_into<bool>(core_, n, out);
}

ColumnarResult<BoolRleIter> BoolRleIter::deserialize(support::record::Reader& cursor) {
  auto b = cursor.bytes();
  if (!b) return std::unexpected(ColumnarError::from_record(b.error()));
  return BoolRleIter(*b);
}

ColumnarResult<std::optional<bool>> BoolRleIter::next() {
  detail::HeaderFail why;
  auto v = core_.next(why);
  if (v && !*v && why == detail::HeaderFail::Malformed) {
    return std::unexpected(ColumnarError::Serialize(SerdeKind::BadVarint));
  }
  return v;
}

ColumnarResult<std::vector<bool>> BoolRleIter::collect() {
  return detail::drain_all<bool>(core_, [this] { return next(); });
}

}  // namespace strevel
