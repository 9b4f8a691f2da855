// `ValueSlice`: the values one list insert holds: a single value inline,
// or a range of a shared list of values, so that consecutive inserts of one
// change share one list and merging them only moves a range end.
//
// A value type; the shared list is grown in place only while nothing else
// holds it, so copies never see their values change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vesk-common/panic.h"
#include "vesk-common/value.h"

namespace vesk_internal {

using vesk_common::VeskValue;

class ValueSlice {
 public:
  using List = std::vector<VeskValue>;
  struct Range {
    std::shared_ptr<List> list;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };

  // One value inline, otherwise (zero values too) a new shared list and
  // its whole range. More than 4294967295 values stop the program.
  static ValueSlice make(std::vector<VeskValue> values);
  static ValueSlice single(VeskValue value) { return ValueSlice(std::move(value)); }
  static ValueSlice range(std::shared_ptr<List> list, std::uint32_t start, std::uint32_t end) {
    return ValueSlice(Range{std::move(list), start, end});
  }

  std::size_t len() const;
  const VeskValue* as_single() const { return std::get_if<VeskValue>(&v_); }
  const Range* as_range() const { return std::get_if<Range>(&v_); }
  // A range that reaches beyond its list's current length.
  bool is_pending() const;
  // The values in order; a pending range stops the program.
  std::vector<VeskValue> to_vec() const;
  template <class F>
  void for_each(F&& f) const {
    if (const auto* one = as_single()) {
      f(*one);
      return;
    }
    const auto& r = std::get<Range>(v_);
    if (r.end > r.list->size()) vesk_common::panic("InternalError: value slice reaches beyond its list");
    for (std::uint32_t i = r.start; i < r.end; ++i) f((*r.list)[i]);
  }

  // Whether `next` can be appended by `merge` without copying `*this`'s
  // values: one inline value, a uniquely held list ending at this range, or
  // two adjacent ranges of one list.
  bool can_take(const ValueSlice& next) const;
  void merge(const ValueSlice& other);
  // Values [from, to): a sub-range of the same list, or for one inline value
  // a copy for (0, 1) and an empty slice otherwise.
  ValueSlice slice(std::size_t from, std::size_t to) const;

  // "ValueSlice([...])", or "ValueSlice { pending: 0..3 }" for a pending range.
  std::string debug() const;

 private:
  explicit ValueSlice(VeskValue v) : v_(std::move(v)) {}
  explicit ValueSlice(Range r) : v_(std::move(r)) {}
  std::variant<Range, VeskValue> v_;
};

}  // namespace vesk_internal
