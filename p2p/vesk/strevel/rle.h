// The run-length strategies of the columnar codec.
//
// AnyRle writes groups: a zig-zagged signed count, +n for a run of n equal
// values followed by the value once, -k for k literal values that follow.
// DeltaRle is AnyRle over the signed 128-bit differences of neighbouring
// values. BoolRle writes alternating run lengths, false first. A stream has
// no length or terminator of its own: it ends where the caller's bytes end,
// or where a counted decoder has its count.
//
// Encoders never fail. Eager decoders (`decode`, `take_n_finalize`) refuse
// to produce more than kMaxDecodedValues values, since a few bytes of runs
// can otherwise claim gigabytes; the lazy iterators decode one value per
// call and hold nothing but their position. Every type here is a plain value
// used by one caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "strevel/error.h"
#include "strevel/int128.h"
#include "support/record/record.h"

namespace strevel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The largest group count a stream may hold, either sign.
inline constexpr std::int64_t kMaxRleCount = 1'000'000'000;
// The most values one eager decode hands out.
inline constexpr std::size_t kMaxDecodedValues = std::size_t{1} << 24;

// How one element is written inside a stream.
template <class T>
struct RleElement;

template <>
struct RleElement<std::uint8_t> {
  static void write(support::record::Writer& w, std::uint8_t v) { w.u8(v); }
  static support::Result<std::uint8_t> read(support::record::Reader& r) { return r.u8(); }
};
template <>
struct RleElement<std::uint32_t> {
  static void write(support::record::Writer& w, std::uint32_t v) { w.u32(v); }
  static support::Result<std::uint32_t> read(support::record::Reader& r) { return r.u32(); }
};
template <>
struct RleElement<std::uint64_t> {
  static void write(support::record::Writer& w, std::uint64_t v) { w.u64(v); }
  static support::Result<std::uint64_t> read(support::record::Reader& r) { return r.u64(); }
};
template <>
struct RleElement<i128> {
  static void write(support::record::Writer& w, i128 v) { w.i128(v); }
  static support::Result<i128> read(support::record::Reader& r) { return r.i128(); }
};

namespace detail {

void write_group_header(Bytes& out, std::int64_t count);
ColumnarError less_than_n(std::size_t n);
ColumnarError too_many_values();

// Why a group header or run length could not be read.
enum class HeaderFail { None, End, Malformed };

// Reads one group header (AnyRle) or run length (BoolRle). On failure `why`
// tells an input that ended before it from a malformed one.
std::optional<std::uint64_t> read_header(support::record::Reader& r, HeaderFail& why);

// The checks of a group header read as unsigned; its signed count.
ColumnarResult<std::int64_t> group_count(std::uint64_t header);

// The value walk that every AnyRle decoder shares.
template <class T>
class AnyRleCore {
 public:
  explicit AnyRleCore(ByteView in) : reader_(in) {}

  // The next value, or nothing with `why` set when no header could be read.
  ColumnarResult<std::optional<T>> next(HeaderFail& why) {
    why = HeaderFail::None;
    if (left_ > 0) {
      --left_;
      if (!literal_) return std::optional<T>(*run_value_);
      return read_value();
    }
    auto header = read_header(reader_, why);
    if (!header) return std::optional<T>();
    auto count = group_count(*header);
    if (!count) return std::unexpected(std::move(count).error());
    if (*count > 0) {
      literal_ = false;
      auto v = read_value();
      if (!v) return v;
      run_value_ = **v;
      left_ = static_cast<std::uint64_t>(*count - 1);
      return v;
    }
    literal_ = true;
    left_ = static_cast<std::uint64_t>(-*count - 1);
    return read_value();
  }

  ByteView rest() const { return reader_.rest(); }

  // The repeats of the current run not yet handed out, so that eager
  // decoders can take them in bulk.
  std::uint64_t run_left() const { return literal_ ? 0 : left_; }
  const T& run_value() const { return *run_value_; }
  void skip_run(std::uint64_t k) { left_ -= k; }

 private:
  ColumnarResult<std::optional<T>> read_value() {
    auto v = RleElement<T>::read(reader_);
    if (!v) return std::unexpected(ColumnarError::from_record(v.error()));
    return std::optional<T>(*v);
  }

  support::record::Reader reader_;
  std::uint64_t left_ = 0;
  bool literal_ = false;
  std::optional<T> run_value_;
};

// Every value `next` hands out until it gives nothing, the repeats of each
// run taken from `core` in bulk. `next` is the caller's own step so that an
// iterator can still turn a malformed header into an error.
template <class T, class Core, class Next>
ColumnarResult<std::vector<T>> drain_all(Core& core, Next&& next) {
  std::vector<T> out;
  for (;;) {
    auto v = next();
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v) return out;
    if (out.size() == kMaxDecodedValues) return std::unexpected(too_many_values());
    out.push_back(**v);
    if (const auto k = core.run_left(); k > 0) {
      if (k > kMaxDecodedValues - out.size()) return std::unexpected(too_many_values());
      out.insert(out.end(), static_cast<std::size_t>(k), core.run_value());
      core.skip_run(k);
    }
  }
}

// Exactly n values from `core` into `out` (emptied first, its room kept)
// and the input after the last byte read.
template <class T, class Core>
ColumnarResult<ByteView> take_n_into(Core& core, std::size_t n, std::vector<T>& out) {
  out.clear();
  if (n > kMaxDecodedValues) return std::unexpected(too_many_values());
  // n comes from the bytes being read, so it only guides the first room.
  out.reserve(std::min<std::size_t>(n, 4096));
  while (out.size() < n) {
    HeaderFail why;
    auto v = core.next(why);
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v) return std::unexpected(less_than_n(n));
    out.push_back(**v);
    if (const auto k = std::min<std::uint64_t>(core.run_left(), n - out.size()); k > 0) {
      out.insert(out.end(), static_cast<std::size_t>(k), core.run_value());
      core.skip_run(k);
    }
  }
  return core.rest();
}

// Exactly n values from `core` and the input after the last byte read.
template <class T, class Core>
ColumnarResult<std::pair<std::vector<T>, ByteView>> take_n(Core& core, std::size_t n) {
  std::vector<T> out;
  auto rest = take_n_into(core, n, out);
  if (!rest) return std::unexpected(std::move(rest).error());
  return std::pair{std::move(out), *rest};
}

}  // namespace detail

template <class T>
class AnyRleEncoder {
 public:
  void append_value(const T& v) {
    switch (state_) {
      case State::Empty:
        value_ = v;
        state_ = State::Single;
        break;
      case State::Single:
        if (v == value_) {
          count_ = 2;
          state_ = State::Run;
        } else {
          literal_.reserve(2);
          literal_.push_back(value_);
          value_ = v;
          state_ = State::Literal;
        }
        break;
      case State::Run:
        if (v == value_) {
          ++count_;
        } else {
          flush_run(value_, count_);
          value_ = v;
          state_ = State::Single;
        }
        break;
      case State::Literal:
        // value_ is the pending last value of the literal group.
        if (v == value_) {
          flush_lit_run(literal_);
          literal_.clear();
          count_ = 2;
          state_ = State::Run;
        } else {
          literal_.push_back(value_);
          value_ = v;
        }
        break;
    }
  }

  Bytes finish() && {
    switch (state_) {
      case State::Empty: break;
      case State::Single: flush_lit_run(std::span<const T>(&value_, 1)); break;
      case State::Run: flush_run(value_, count_); break;
      case State::Literal:
        literal_.push_back(value_);
        flush_lit_run(literal_);
        break;
    }
    return std::move(out_);
  }

  void flush_run(const T& value, std::uint64_t count) {
    detail::write_group_header(out_, static_cast<std::int64_t>(count));
    support::record::Writer w(out_);
    RleElement<T>::write(w, value);
  }

  void flush_lit_run(std::span<const T> values) {
    detail::write_group_header(out_, -static_cast<std::int64_t>(values.size()));
    support::record::Writer w(out_);
    for (const auto& v : values) RleElement<T>::write(w, v);
  }

 private:
  enum class State { Empty, Single, Run, Literal };
  Bytes out_;
  State state_ = State::Empty;
  T value_{};
  std::uint64_t count_ = 0;
  std::vector<T> literal_;
};

template <class T>
class AnyRleDecoder {
 public:
  explicit AnyRleDecoder(ByteView in) : core_(in) {}

  // Every value until a header can no longer be read.
  ColumnarResult<std::vector<T>> decode() {
    return detail::drain_all<T>(core_, [this] {
      detail::HeaderFail why;
      return core_.next(why);
    });
  }

  // The next value, or nothing at the end (a header that cannot be read ends
  // the stream too).
  ColumnarResult<std::optional<T>> try_next() {
    detail::HeaderFail why;
    return core_.next(why);
  }

  // Exactly n values and the input after the last byte read.
  ColumnarResult<std::pair<std::vector<T>, ByteView>> take_n_finalize(std::size_t n) && {
    return detail::take_n<T>(core_, n);
  }
  // The same into `out`, whose room a caller decoding many streams keeps.
  ColumnarResult<ByteView> take_n_into(std::size_t n, std::vector<T>& out) && {
    return detail::take_n_into<T>(core_, n, out);
  }

  detail::AnyRleCore<T>& core() { return core_; }

 private:
  detail::AnyRleCore<T> core_;
};

// Lazy reader of one stream; a malformed header is an error, not the end.
template <class T>
class AnyRleIter {
 public:
  explicit AnyRleIter(ByteView stream) : core_(stream) {}

  // A length-prefixed stream (varint length, then the bytes, borrowed).
  static ColumnarResult<AnyRleIter> deserialize(support::record::Reader& cursor) {
    auto b = cursor.bytes();
    if (!b) return std::unexpected(ColumnarError::from_record(b.error()));
    return AnyRleIter(*b);
  }

  ColumnarResult<std::optional<T>> try_next() {
    detail::HeaderFail why;
    auto v = core_.next(why);
    if (v && !*v && why == detail::HeaderFail::Malformed) {
      return std::unexpected(ColumnarError::Serialize(SerdeKind::BadVarint));
    }
    return v;
  }

 private:
  detail::AnyRleCore<T> core_;
};

class DeltaRleEncoder {
 public:
  void append(i128 v) {
    inner_.append_value(saturating_sub(v, prev_));
    prev_ = v;
  }
  Bytes finish() && { return std::move(inner_).finish(); }

 private:
  AnyRleEncoder<i128> inner_;
  i128 prev_ = 0;
};

namespace detail {
ColumnarError not_convertible(i128 sum);
}

// The running sum of a delta stream, narrowed to T.
template <class T>
class DeltaSum {
 public:
  ColumnarResult<T> add(i128 delta) {
    sum_ = saturating_add(sum_, delta);
    auto v = narrow<T>(sum_);
    if (!v) return std::unexpected(detail::not_convertible(sum_));
    return *v;
  }

 private:
  i128 sum_ = 0;
};

template <class T>
class DeltaRleDecoder {
 public:
  explicit DeltaRleDecoder(ByteView in) : inner_(in) {}

  ColumnarResult<std::vector<T>> decode() {
    std::vector<T> out;
    for (;;) {
      auto d = inner_.try_next();
      if (!d) return std::unexpected(std::move(d).error());
      if (!*d) return out;
      if (auto s = push(out, **d); !s) return std::unexpected(std::move(s).error());
      // A run of equal deltas is summed without a step per value.
      if (const auto k = inner_.core().run_left(); k > 0) {
        if (k > kMaxDecodedValues - out.size()) return std::unexpected(detail::too_many_values());
        const i128 delta = inner_.core().run_value();
        for (std::uint64_t i = 0; i < k; ++i) {
          if (auto s = push(out, delta); !s) return std::unexpected(std::move(s).error());
        }
        inner_.core().skip_run(k);
      }
    }
  }

 private:
  ColumnarResult<void> push(std::vector<T>& out, i128 delta) {
    auto v = sum_.add(delta);
    if (!v) return std::unexpected(std::move(v).error());
    if (out.size() == kMaxDecodedValues) return std::unexpected(detail::too_many_values());
    out.push_back(*v);
    return {};
  }

  AnyRleDecoder<i128> inner_;
  DeltaSum<T> sum_;
};

// Lazy reader of a delta stream.
template <class T>
class DeltaRleIter {
 public:
  explicit DeltaRleIter(ByteView stream) : inner_(stream) {}

  ColumnarResult<std::optional<T>> try_next() {
    auto d = inner_.try_next();
    if (!d) return std::unexpected(std::move(d).error());
    if (!*d) return std::optional<T>();
    auto v = sum_.add(**d);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>(*v);
  }

 private:
  AnyRleIter<i128> inner_;
  DeltaSum<T> sum_;
};

class BoolRleEncoder {
 public:
  void append(bool b);
  Bytes finish() &&;

 private:
  Bytes out_;
  bool value_ = false;
  std::uint64_t count_ = 0;
};

namespace detail {

class BoolRleCore {
 public:
  explicit BoolRleCore(ByteView in) : reader_(in) {}
  ColumnarResult<std::optional<bool>> next(HeaderFail& why);
  ByteView rest() const { return reader_.rest(); }
  std::uint64_t run_left() const { return left_; }
  bool run_value() const { return value_; }
  void skip_run(std::uint64_t k) { left_ -= k; }

 private:
  support::record::Reader reader_;
  // Starts true so that the first length read switches it to false.
  bool value_ = true;
  std::uint64_t left_ = 0;
};

}  // namespace detail

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(ByteView in) : core_(in) {}
  // The next boolean, or nothing once no length can be read.
  ColumnarResult<std::optional<bool>> try_next();
  ColumnarResult<std::pair<std::vector<bool>, ByteView>> take_n_finalize(std::size_t n) &&;
  ColumnarResult<ByteView> take_n_into(std::size_t n, std::vector<bool>& out) &&;

 private:
  detail::BoolRleCore core_;
};

class BoolRleIter {
 public:
  explicit BoolRleIter(ByteView stream) : core_(stream) {}
  static ColumnarResult<BoolRleIter> deserialize(support::record::Reader& cursor);
  // The end when the input ends; a malformed length is an error.
  ColumnarResult<std::optional<bool>> next();
  // Every remaining value, for eager column reads.
  ColumnarResult<std::vector<bool>> collect();

 private:
  detail::BoolRleCore core_;
};

}  // namespace strevel
