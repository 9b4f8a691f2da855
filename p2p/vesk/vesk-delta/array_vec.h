// The value of the list instance of the delta rope: a chunk of one to eight
// list values held inline (`vec`), so that a chunk needs no allocation of its
// own. Two chunks merge, and one is inserted into another, only while together
// they hold at most eight values; breaking that limit is fatal.
//
// Generic over the list value type T (copied when chunks merge or split).
// A plain value; not synchronised.
#pragma once

#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fanleaf/array_vec.h"
#include "vesk-common/debug_text.h"
#include "vesk-delta/debug_form.h"
#include "vesk-delta/delta_item.h"
#include "vesk-delta/fatal.h"

namespace vesk_delta::array_vec {

inline constexpr std::size_t kChunkCapacity = 8;

template <std::copyable T>
class ArrayVec {
 public:
  fanleaf::ArrayVec<T, kChunkCapacity> vec;

  ArrayVec() = default;

  static ArrayVec from(T value) {
    ArrayVec out;
    out.vec.push_back(std::move(value));
    return out;
  }

  // Items of up to eight values each, in order, as plain inserts with the
  // default attributes; built one at a time as the caller asks.
  template <class Attr, std::input_iterator It, std::sentinel_for<It> S>
  class FromMany {
   public:
    using Item = DeltaItem<ArrayVec, Attr>;
    FromMany(It it, S end) : it_(std::move(it)), end_(std::move(end)) {}

    std::optional<Item> next() {
      if (it_ == end_) return std::nullopt;
      ArrayVec chunk;
      while (it_ != end_ && chunk.vec.size() < kChunkCapacity) {
        chunk.push(*it_);
        ++it_;
      }
      return Item::replace(std::move(chunk), Attr{}, 0);
    }

   private:
    It it_;
    S end_;
  };

  template <class Attr, std::ranges::input_range R>
  static auto from_many(R& values) {
    return FromMany<Attr, std::ranges::iterator_t<R>, std::ranges::sentinel_t<R>>(std::ranges::begin(values),
                                                                                 std::ranges::end(values));
  }

  std::size_t size() const { return vec.size(); }
  std::size_t rle_len() const { return vec.size(); }
  const T& operator[](std::size_t i) const { return vec[i]; }

  void push(T value) {
    if (vec.size() >= kChunkCapacity) [[unlikely]]
      detail::fatal_chunk_full(vec.size(), 1);
    vec.push_back(std::move(value));
  }

  // Keeps the first k values and returns a chunk of the rest.
  ArrayVec split(std::size_t k) {
    if (k > vec.size()) [[unlikely]]
      detail::fatal_chunk_split(vec.size(), k);
    ArrayVec right;
    right.vec = vec.split_off(k);
    return right;
  }

  bool can_merge(const ArrayVec& next) const { return vec.size() + next.vec.size() <= kChunkCapacity; }

  void merge_right(const ArrayVec& next) {
    check_room(next.vec.size());
    for (const T& v : next.vec) vec.push_back(v);
  }

  void merge_left(const ArrayVec& prev) {
    check_room(prev.vec.size());
    fanleaf::ArrayVec<T, kChunkCapacity> joined;
    for (const T& v : prev.vec) joined.push_back(v);
    for (T& v : vec) joined.push_back(std::move(v));
    vec = std::move(joined);
  }

  std::expected<void, ArrayVec> try_insert(std::size_t offset, ArrayVec&& other) {
    if (!can_merge(other) || offset > vec.size()) return std::unexpected(std::move(other));
    fanleaf::ArrayVec<T, kChunkCapacity> tail = vec.split_off(offset);
    for (T& v : other.vec) vec.push_back(std::move(v));
    for (T& v : tail) vec.push_back(std::move(v));
    return {};
  }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b)
    requires std::equality_comparable<T>
  {
    return a.vec == b.vec;
  }

 private:
  void check_room(std::size_t adding) const {
    if (vec.size() + adding > kChunkCapacity) [[unlikely]]
      detail::fatal_chunk_full(vec.size(), adding);
  }
};

}  // namespace vesk_delta::array_vec

template <class T>
struct fmt::formatter<vesk_delta::array_vec::ArrayVec<T>> : vesk_common::AlternateSpec {
  template <class Ctx>
  auto format(const vesk_delta::array_vec::ArrayVec<T>& chunk, Ctx& ctx) const {
    std::vector<std::string> values;
    values.reserve(chunk.size());
    for (const T& v : chunk.vec) values.push_back(fmt::format(fmt::runtime(alternate ? "{:#}" : "{}"), v));
    std::string list = vesk_delta::detail::debug_list(values, alternate);
    return fmt::format_to(ctx.out(), "{}", vesk_common::DebugStruct("ArrayVec", alternate).field("vec", list).finish());
  }
};
