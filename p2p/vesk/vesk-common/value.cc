/*
 * Builds, compares, hashes, prints and frees nested values whose bodies are shared by reference
 * count. Walks over nested lists and maps keep their pending work in vectors instead of recursing.
 * When a list or map value gives up the last reference, its destructor takes the contents out and
 * passes them to drop_values, which flattens them level by level. Equality and hashing agree on
 * doubles, and hashing and printing sort map entries by key, so the table's own order never shows.
 */
#include "vesk-common/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vesk-common/debug_text.h"

namespace vesk_common {
namespace {

// Default-built lists copy this one handle instead of allocating a body. The handle is never
// deleted, so lists destroyed during program exit can still release their reference, and the extra
// count from immortal means release_take never sees the last one.
const detail::Shared<std::vector<VeskValue>>& empty_list_body() {
  static const auto* body = new detail::Shared<std::vector<VeskValue>>(
      detail::Shared<std::vector<VeskValue>>::immortal({}));
  return *body;
}

const detail::Shared<VeskMap>& empty_map_body() {
  static const auto* body = new detail::Shared<VeskMap>(detail::Shared<VeskMap>::immortal({}));
  return *body;
}

// One canonical pattern for every NaN and for both zeros, so that values
// that compare equal hash equally.
std::uint64_t canonical_bits(double d) {
  if (std::isnan(d)) return 0x7FF8000000000000ULL;
  if (d == 0.0) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// Shortest round-trip text: decimal with at least one fractional digit
// between 1e-4 and 1e16, exponential ("1e16", "1.5e-7") outside.
std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Enough for both forms: scientific needs at most 24 characters, such as
  // -1.2345678901234567e-308, and fixed is used only where the magnitude keeps the text short.
  char buf[64];
  double a = std::fabs(d);
  // Zero is below 1e-4 too, and without the first test would print as 0e0 instead of 0.0.
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t e = s.find('e');
    std::string out(s.substr(0, e));
    out.push_back('e');
    std::string_view exp = s.substr(e + 1);
    // to_chars writes the exponent with a sign and at least two digits. The plus and leading zeros
    // are dropped, so 1e+16 becomes 1e16 and 1.5e-07 becomes 1.5e-7.
    if (exp[0] == '-') {
      out.push_back('-');
      exp.remove_prefix(1);
    } else if (exp[0] == '+') {
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return out;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // A whole number such as 3 comes out without a point and becomes 3.0; 1.5 stays as it is.
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

}  // namespace

// ---- wrappers

std::string VeskStringValue::unwrap() && {
  // With a count of one there is no other holder to copy from, so release_take is bound to yield
  // the string and the dereference is valid.
  if (rc_.unique()) return *std::move(rc_).release_take();
  std::string copy(rc_.get());
  // The copy above needs the body, so the reference goes only now: the local takes the handle and
  // releases it on return, leaving rc_ without a body.
  detail::Shared<std::string> gone(std::move(rc_));
  return copy;
}

VeskListValue::VeskListValue() : rc_(empty_list_body()) {}
VeskListValue::VeskListValue(std::vector<VeskValue> items) : rc_(std::move(items)) {}
VeskListValue::~VeskListValue() {
  // Letting the vector destroy its elements would nest one destructor call per level of the value.
  // A moved-from list has no body, so release_take returns nothing and this does no work.
  if (auto items = rc_.release_take(); items && !items->empty()) value::drop_values(std::move(*items));
}
const std::vector<VeskValue>& VeskListValue::items() const { return rc_.get(); }
std::size_t VeskListValue::size() const { return rc_.get().size(); }
// There is no bounds check: i must be below size().
const VeskValue& VeskListValue::operator[](std::size_t i) const { return rc_.get()[i]; }

VeskMapValue::VeskMapValue() : rc_(empty_map_body()) {}
VeskMapValue::VeskMapValue(VeskMap entries) : rc_(std::move(entries)) {}
VeskMapValue VeskMapValue::from_iter(std::vector<std::pair<std::string, VeskValue>> pairs) {
  VeskMap map;
  map.reserve(pairs.size());
  for (auto& [k, v] : pairs) map.insert_or_assign(std::move(k), std::move(v));
  return VeskMapValue(std::move(map));
}
VeskMapValue::~VeskMapValue() {
  // The same scheme as for lists, but the values must first be moved out of the map, because
  // drop_values takes a vector.
  if (auto map = rc_.release_take(); map && !map->empty()) {
    std::vector<VeskValue> values;
    values.reserve(map->size());
    for (auto& [k, v] : *map) values.push_back(std::move(v));
    // The nodes now hold keys and moved-from values without nested bodies, so they can be freed
    // here, before the nested contents are worked through.
    map.reset();
    value::drop_values(std::move(values));
  }
}
const VeskMap& VeskMapValue::entries() const { return rc_.get(); }
std::size_t VeskMapValue::size() const { return rc_.get().size(); }
const VeskValue* VeskMapValue::find(std::string_view key) const {
  // The transparent hash and equality look up the string_view without building a std::string. The
  // returned pointer leads into the shared body and is valid only while some holder keeps that
  // body alive.
  auto it = rc_.get().find(key);
  return it == rc_.get().end() ? nullptr : &it->second;
}

// ---- freeing

// Moves the nested values of `v` into `into` when `v` held the last
// reference to its list or map body; `v` then holds nothing nested.
void drop_values_take(VeskValue& v, std::vector<VeskValue>& into) {
  if (auto* list = std::get_if<VeskListValue>(&v.v_)) {
    // An empty body has nothing to hand over, so it stays with v and is released by v's
    // destructor. The test reads the body, so v must not be moved-from.
    if (list->empty()) return;
    // If copies remain elsewhere, only this reference is given up and the contents stay with the
    // other holders.
    if (auto items = list->rc_.release_take()) {
      into.insert(into.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    }
  } else if (auto* map = std::get_if<VeskMapValue>(&v.v_)) {
    if (map->empty()) return;
    if (auto entries = map->rc_.release_take()) {
      for (auto& [k, value] : *entries) into.push_back(std::move(value));
    }
  }
}

namespace value {

// For the single value [1, [2]], the first round takes out 1 and [2] and pops the outer list; the
// next takes 2 out of [2] and pops that. What remains are plain values, popped one by one.
void drop_values(std::vector<VeskValue> values) {
  std::vector<VeskValue> taken;
  while (!values.empty()) {
    // The taken-out contents go back on the same list; the popped value then
    // holds nothing nested and frees in constant stack.
    drop_values_take(values.back(), taken);
    values.pop_back();
    // One child is the shape of a long chain of nested lists, and a plain push_back serves it. An
    // empty taken goes to the other branch, which then adds nothing.
    if (taken.size() == 1) {
      values.push_back(std::move(taken.back()));
    } else {
      values.insert(values.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }
    // Destroys the moved-from leftovers but keeps the capacity for the next round.
    taken.clear();
  }
}

// Pairs still to be compared wait on the stack. The first difference ends the search, and the
// values are equal once the stack runs empty.
bool values_eq(const VeskValue& left, const VeskValue& right) {
  std::vector<std::pair<const VeskValue*, const VeskValue*>> stack;
  stack.emplace_back(&left, &right);
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    // Matching kinds make the dereferences in each case below valid. It also means that I64 1 and
    // Double 1.0 are different values.
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case VeskValue::Kind::Null: break;
      case VeskValue::Kind::Bool:
        if (*a->as_bool() != *b->as_bool()) return false;
        break;
      case VeskValue::Kind::I64:
        if (*a->as_i64() != *b->as_i64()) return false;
        break;
      case VeskValue::Kind::Double: {
        double x = *a->as_double(), y = *b->as_double();
        // Treating NaN as equal to itself keeps this in step with the shared-body shortcut, by
        // which a list holding NaN equals its own copy.
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
        break;
      }
      case VeskValue::Kind::Binary: {
        const auto &x = *a->as_binary(), &y = *b->as_binary();
        if (!x.same_body(y) && !std::ranges::equal(x.bytes(), y.bytes())) return false;
        break;
      }
      case VeskValue::Kind::String: {
        const auto &x = *a->as_string(), &y = *b->as_string();
        if (!x.same_body(y) && x.as_str() != y.as_str()) return false;
        break;
      }
      case VeskValue::Kind::List: {
        const auto &x = *a->as_list(), &y = *b->as_list();
        if (x.same_body(y)) break;
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) stack.emplace_back(&x[i], &y[i]);
        break;
      }
      case VeskValue::Kind::Map: {
        const auto &x = *a->as_map(), &y = *b->as_map();
        if (x.same_body(y)) break;
        // Keys are unique, so equal sizes plus each key of x being found in y prove that the key
        // sets match.
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x.entries()) {
          const VeskValue* w = y.find(k);
          if (w == nullptr) return false;
          stack.emplace_back(&v, w);
        }
        break;
      }
      case VeskValue::Kind::Container:
        if (!(*a->as_container() == *b->as_container())) return false;
        break;
    }
  }
  return true;
}

}  // namespace value

// ---- VeskValue

std::optional<bool> VeskValue::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
std::optional<double> VeskValue::as_double() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}
std::optional<std::int64_t> VeskValue::as_i64() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

bool operator==(const VeskValue& a, const VeskValue& b) { return value::values_eq(a, b); }

// Feeds one hasher in pre-order: kind, then size or content, then children. The sizes keep nesting
// apart: [[1], 2] and [[1, 2]] hold the same numbers but feed 2, 1 and 1, 2 as their list sizes.
std::uint64_t VeskValue::hash() const {
  FastHasher h;
  struct Item {
    const std::string* key;
    const VeskValue* value;
  };
  std::vector<Item> stack{{nullptr, this}};
  std::vector<std::pair<const std::string*, const VeskValue*>> entries;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const VeskValue& v = *item.value;
    // Only map entries carry a key; it goes in directly before its value. The root and list
    // elements have none.
    if (item.key != nullptr) h.write_str(*item.key);
    h.write_u8(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case Kind::Null: break;
      case Kind::Bool: h.write_u8(*v.as_bool() ? 1 : 0); break;
      case Kind::I64: h.write_i64(*v.as_i64()); break;
      case Kind::Double: h.write_u64(canonical_bits(*v.as_double())); break;
      case Kind::Binary:
        h.write_u64(v.as_binary()->size());
        h.write_bytes(v.as_binary()->bytes());
        break;
      case Kind::String: h.write_str(v.as_string()->as_str()); break;
      case Kind::List: {
        const auto& items = v.as_list()->items();
        h.write_u64(items.size());
        // Pushed back to front so that the first element is popped, and hashed, first.
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({nullptr, &*it});
        break;
      }
      case Kind::Map: {
        const auto& map = v.as_map()->entries();
        h.write_u64(map.size());
        entries.clear();
        for (const auto& [k, value] : map) entries.emplace_back(&k, &value);
        // Equal maps may iterate in different orders, so the entries are sorted. The order is
        // descending because the last one pushed, the smallest key, is popped first.
        std::ranges::sort(entries, [](const auto& x, const auto& y) { return *x.first > *y.first; });
        for (const auto& [k, value] : entries) stack.push_back({k, value});
        break;
      }
      case Kind::Container: v.as_container()->hash_into(h); break;
    }
  }
  return h.finish();
}

std::string VeskValue::debug() const {
  // Tasks run from the back: a value to print, or text to emit.
  struct Task {
    const VeskValue* value;
    std::string text;
  };
  std::string out;
  std::vector<Task> stack;
  stack.push_back({this, {}});
  std::vector<std::pair<const std::string*, const VeskValue*>> entries;
  while (!stack.empty()) {
    Task task = std::move(stack.back());
    stack.pop_back();
    // A null value pointer marks a task that only emits its text.
    if (task.value == nullptr) {
      out += task.text;
      continue;
    }
    const VeskValue& v = *task.value;
    switch (v.kind()) {
      case Kind::Null: out += "Null"; break;
      case Kind::Bool: out += *v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
      case Kind::I64: out += fmt::format("I64({})", *v.as_i64()); break;
      case Kind::Double: out += "Double(" + double_text(*v.as_double()) + ")"; break;
      case Kind::Binary: out += fmt::format("Binary(VeskBinaryValue([{}]))", fmt::join(v.as_binary()->bytes(), ", ")); break;
      case Kind::String: out += "String(VeskStringValue(" + quoted(v.as_string()->as_str()) + "))"; break;
      case Kind::Container: out += "Container(" + v.as_container()->debug() + ")"; break;
      case Kind::List: {
        out += "List(VeskListValue([";
        // The closing text goes below the items on the stack, so it comes out after everything
        // nested in them.
        stack.push_back({nullptr, "]))"});
        const auto& items = v.as_list()->items();
        // For [a, b] this pushes b, the comma, then a, which pop as a, comma, b.
        for (std::size_t i = items.size(); i-- > 0;) {
          stack.push_back({&items[i], {}});
          if (i > 0) stack.push_back({nullptr, ", "});
        }
        break;
      }
      case Kind::Map: {
        // Keys in byte order, so that the text does not depend on the hash.
        out += "Map(VeskMapValue({";
        stack.push_back({nullptr, "}))"});
        entries.clear();
        for (const auto& [k, value] : v.as_map()->entries()) entries.emplace_back(&k, &value);
        std::ranges::sort(entries, [](const auto& x, const auto& y) { return *x.first > *y.first; });
        // Within an entry the value is pushed before its key text, so the key prints first. The
        // last entry handled has the smallest key and prints first, so it gets no comma before it.
        for (std::size_t i = 0; i < entries.size(); ++i) {
          stack.push_back({entries[i].second, {}});
          stack.push_back({nullptr, quoted(*entries[i].first) + ": "});
          if (i + 1 < entries.size()) stack.push_back({nullptr, ", "});
        }
        break;
      }
    }
  }
  return out;
}

// ---- empty values of container kinds

VeskValue ContainerType::default_value() const {
  // The three list-like kinds share the empty list, and Counter starts as the double 0.0, not an
  // I64. An unknown kind has no known shape and falls through to Null.
  switch (kind_) {
    case Kind::Text: return VeskValue(VeskStringValue());
    case Kind::Map: return VeskValue(VeskMapValue());
    case Kind::List:
    case Kind::MovableList:
    case Kind::Tree: return VeskValue(VeskListValue());
    case Kind::Counter: return VeskValue(0.0);
    case Kind::Unknown: break;
  }
  return VeskValue();
}

}  // namespace vesk_common
