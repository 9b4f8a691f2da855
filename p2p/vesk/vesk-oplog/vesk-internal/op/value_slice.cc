/*
 * Builds, joins and cuts runs of values, held either as one inline value or as a 32-bit range over
 * a shared list. Slices of a range share its list, so the list's use count decides whether `merge`
 * may grow it. Values are read through `for_each`, which stops the program on a pending range,
 * while `len`, `slice` and the pending form of `debug` need only the bounds.
 */
#include "vesk-internal/op/value_slice.h"

#include <limits>

#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

std::uint32_t checked_len(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) vesk_common::panic("too many values in one list op");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

ValueSlice ValueSlice::make(std::vector<VeskValue> values) {
  if (values.size() == 1) return ValueSlice(std::move(values[0]));
  // Counted first, because the next line moves `values` away.
  const auto n = checked_len(values.size());
  return ValueSlice(Range{std::make_shared<List>(std::move(values)), 0, n});
}

std::size_t ValueSlice::len() const {
  if (as_single()) return 1;
  const auto& r = std::get<Range>(v_);
  return r.end - r.start;
}

bool ValueSlice::is_pending() const {
  const auto* r = as_range();
  return r && r->end > r->list->size();
}

std::vector<VeskValue> ValueSlice::to_vec() const {
  std::vector<VeskValue> out;
  out.reserve(len());
  for_each([&](const VeskValue& v) { out.push_back(v); });
  return out;
}

bool ValueSlice::can_take(const ValueSlice& next) const {
  if (as_single()) return true;
  const auto& r = std::get<Range>(v_);
  // With a second holder, or values behind this range's end, appending would change or misplace
  // what a slice sees.
  if (r.end == r.list->size() && r.list.use_count() == 1) return true;
  const auto* n = next.as_range();
  return n && n->list == r.list && r.end == n->start;
}

void ValueSlice::merge(const ValueSlice& other) {
  if (auto* r = std::get_if<Range>(&v_)) {
    // Adjacent ranges need no copying: 0..3 and 3..5 of one list become 0..5.
    if (const auto* o = other.as_range(); o && o->list == r->list && r->end == o->start) {
      r->end = o->end;
      return;
    }
    if (r->end == r->list->size() && r->list.use_count() == 1) {
      other.for_each([&](const VeskValue& v) { r->list->push_back(v); });
      // A range 2..5 of five values that takes three more becomes 2..8.
      r->end = checked_len(r->list->size());
      return;
    }
  }
  std::vector<VeskValue> joined;
  // Joining two or more values leaves a solely owned, fully covered list, so later merges can
  // append in place; the minimum of four gives them room.
  joined.reserve(std::max<std::size_t>(4, len() + other.len()));
  for_each([&](const VeskValue& v) { joined.push_back(v); });
  other.for_each([&](const VeskValue& v) { joined.push_back(v); });
  *this = make(std::move(joined));
}

ValueSlice ValueSlice::slice(std::size_t from, std::size_t to) const {
  if (from > to || to > len()) vesk_common::panic("assertion failed: from <= to && to <= self.len()");
  if (const auto* one = as_single()) {
    if (from == 0 && to == 1) return ValueSlice(*one);
    return make({});
  }
  const auto& r = std::get<Range>(v_);
  // The bounds count from this slice's start: slice(1, 3) of the range 4..9 is 5..7.
  return ValueSlice(Range{r.list, r.start + static_cast<std::uint32_t>(from), r.start + static_cast<std::uint32_t>(to)});
}

std::string ValueSlice::debug() const {
  if (is_pending()) {
    const auto& r = std::get<Range>(v_);
    return fmt::format("ValueSlice {{ pending: {}..{} }}", r.start, r.end);
  }
  std::string out = "ValueSlice([";
  bool first = true;
  for_each([&](const VeskValue& v) {
    if (!first) out += ", ";
    first = false;
    out += v.debug();
  });
  return out + "])";
}

}  // namespace vesk_internal
