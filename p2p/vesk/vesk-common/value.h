// `VeskValue` (module `vesk_common::value`): the one value type of the
// document engine: what a map entry, a list element, a text attribute, a
// counter or a whole container's content is when read out of a document.
//
// Values are immutable once built and cheap to copy: binary, string, list
// and map values each hold one reference-counted body, shared by copies. A
// container value holds a `ContainerID`, a reference to the child, not its
// content. Comparing, hashing, printing and freeing use explicit work lists,
// so nesting depth is limited by memory, never by the call stack.
//
// Thread-safety: values may be shared between threads (atomic counts); a
// body is never changed while shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vesk-common/container_id.h"
#include "vesk-common/fast_hash.h"

namespace vesk_common {

class VeskValue;

namespace detail {

// One intrusive reference count per body, so that the last holder can take
// the contents out of a body it frees.
template <class T>
class Shared {
 public:
  explicit Shared(T data) : body_(new Body{{1}, std::move(data)}) {}
  Shared(const Shared& o) noexcept : body_(o.body_) {
    if (body_) body_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Shared(Shared&& o) noexcept : body_(std::exchange(o.body_, nullptr)) {}
  Shared& operator=(Shared o) noexcept {
    std::swap(body_, o.body_);
    return *this;
  }
  ~Shared() {
    if (body_ && body_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete body_;
  }

  const T& get() const { return body_->data; }
  bool same_body(const Shared& o) const { return body_ == o.body_; }
  bool unique() const { return body_->refs.load(std::memory_order_acquire) == 1; }

  // Gives up this reference; when it was the last, the contents come out of
  // the freed body.
  std::optional<T> release_take() {
    Body* b = std::exchange(body_, nullptr);
    if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return std::nullopt;
    std::optional<T> out(std::move(b->data));
    delete b;
    return out;
  }

  // A body that is never freed: one reference is kept for ever.
  static Shared immortal(T data) {
    Shared s(std::move(data));
    s.body_->refs.fetch_add(1, std::memory_order_relaxed);
    return s;
  }

 private:
  struct Body {
    std::atomic<std::uint32_t> refs;
    T data;
  };
  Body* body_;
};

struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return fast_hash_str(s); }
};

}  // namespace detail

using VeskMap = std::unordered_map<std::string, VeskValue, detail::StringKeyHash, std::equal_to<>>;

class VeskBinaryValue {
 public:
  VeskBinaryValue() : rc_(std::vector<std::uint8_t>{}) {}
  explicit VeskBinaryValue(std::vector<std::uint8_t> bytes) : rc_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const { return rc_.get(); }
  std::size_t size() const { return rc_.get().size(); }
  bool same_body(const VeskBinaryValue& o) const { return rc_.same_body(o.rc_); }

 private:
  detail::Shared<std::vector<std::uint8_t>> rc_;
};

class VeskStringValue {
 public:
  VeskStringValue() : rc_(std::string{}) {}
  // Wraps the string without copying it.
  explicit VeskStringValue(std::string text) : rc_(std::move(text)) {}
  std::string_view as_str() const { return rc_.get(); }
  std::size_t size() const { return rc_.get().size(); }
  bool same_body(const VeskStringValue& o) const { return rc_.same_body(o.rc_); }
  // The owned string: moved out when this is the only reference, copied
  // otherwise; this reference is released either way.
  std::string unwrap() &&;

 private:
  detail::Shared<std::string> rc_;
};

class VeskListValue {
 public:
  VeskListValue();  // shares the process-wide empty list
  explicit VeskListValue(std::vector<VeskValue> items);
  VeskListValue(const VeskListValue&) = default;
  VeskListValue(VeskListValue&&) noexcept = default;
  VeskListValue& operator=(const VeskListValue&) = default;
  VeskListValue& operator=(VeskListValue&&) noexcept = default;
  ~VeskListValue();

  const std::vector<VeskValue>& items() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const VeskValue& operator[](std::size_t i) const;
  bool same_body(const VeskListValue& o) const { return rc_.same_body(o.rc_); }

 private:
  friend void drop_values_take(VeskValue& v, std::vector<VeskValue>& into);
  detail::Shared<std::vector<VeskValue>> rc_;
};

class VeskMapValue {
 public:
  VeskMapValue();  // shares the process-wide empty map
  explicit VeskMapValue(VeskMap entries);
  // A later pair replaces an earlier one with the same key.
  static VeskMapValue from_iter(std::vector<std::pair<std::string, VeskValue>> pairs);
  VeskMapValue(const VeskMapValue&) = default;
  VeskMapValue(VeskMapValue&&) noexcept = default;
  VeskMapValue& operator=(const VeskMapValue&) = default;
  VeskMapValue& operator=(VeskMapValue&&) noexcept = default;
  ~VeskMapValue();

  const VeskMap& entries() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const VeskValue* find(std::string_view key) const;
  bool same_body(const VeskMapValue& o) const { return rc_.same_body(o.rc_); }

 private:
  friend void drop_values_take(VeskValue& v, std::vector<VeskValue>& into);
  detail::Shared<VeskMap> rc_;
};

class VeskValue {
 public:
  // In declaration order; the index is part of the hash.
  enum class Kind : std::uint8_t { Null, Bool, Double, I64, Binary, String, List, Map, Container };

  VeskValue() = default;  // Null
  static VeskValue Null() { return VeskValue(); }
  static VeskValue Bool(bool b) { return VeskValue(b); }
  static VeskValue Double(double d) { return VeskValue(d); }
  static VeskValue I64(std::int64_t i) { return VeskValue(i); }
  static VeskValue Binary(std::vector<std::uint8_t> bytes) { return VeskValue(VeskBinaryValue(std::move(bytes))); }
  static VeskValue String(std::string text) { return VeskValue(VeskStringValue(std::move(text))); }
  static VeskValue List(std::vector<VeskValue> items) { return VeskValue(VeskListValue(std::move(items))); }
  static VeskValue Map(VeskMap entries) { return VeskValue(VeskMapValue(std::move(entries))); }
  static VeskValue Container(ContainerID id) { return VeskValue(std::move(id)); }

  // The conversions callers use: a string slice (copied), a vector of values
  // (owned), a hash map of strings to values.
  static VeskValue from(std::string_view text) { return String(std::string(text)); }
  static VeskValue from(std::vector<VeskValue> items) { return List(std::move(items)); }
  static VeskValue from(VeskMap entries) { return Map(std::move(entries)); }

  explicit VeskValue(bool b) : v_(b) {}
  explicit VeskValue(double d) : v_(d) {}
  explicit VeskValue(std::int64_t i) : v_(i) {}
  explicit VeskValue(VeskBinaryValue b) : v_(std::move(b)) {}
  explicit VeskValue(VeskStringValue s) : v_(std::move(s)) {}
  explicit VeskValue(VeskListValue l) : v_(std::move(l)) {}
  explicit VeskValue(VeskMapValue m) : v_(std::move(m)) {}
  explicit VeskValue(ContainerID id) : v_(std::move(id)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  std::optional<bool> as_bool() const;
  std::optional<double> as_double() const;
  std::optional<std::int64_t> as_i64() const;
  const VeskBinaryValue* as_binary() const { return std::get_if<VeskBinaryValue>(&v_); }
  const VeskStringValue* as_string() const { return std::get_if<VeskStringValue>(&v_); }
  const VeskListValue* as_list() const { return std::get_if<VeskListValue>(&v_); }
  const VeskMapValue* as_map() const { return std::get_if<VeskMapValue>(&v_); }
  const ContainerID* as_container() const { return std::get_if<ContainerID>(&v_); }

  // values_eq.
  friend bool operator==(const VeskValue& a, const VeskValue& b);

  std::uint64_t hash() const;
  // Bool(true), Double(1.5), String(VeskStringValue("a")), List(...), ...
  std::string debug() const;

 private:
  friend void drop_values_take(VeskValue& v, std::vector<VeskValue>& into);
  std::variant<std::monostate, bool, double, std::int64_t, VeskBinaryValue, VeskStringValue, VeskListValue,
               VeskMapValue, ContainerID>
      v_;
};

namespace value {

// Deep equality: doubles equal when they compare equal or are both NaN;
// binary never equals string; lists by element, maps by key set and values;
// shared bodies are equal at once.
bool values_eq(const VeskValue& a, const VeskValue& b);

// Frees `values` and everything nested in them whose last reference they
// hold, without recursion.
void drop_values(std::vector<VeskValue> values);

}  // namespace value

}  // namespace vesk_common

template <>
struct std::hash<vesk_common::VeskValue> {
  std::size_t operator()(const vesk_common::VeskValue& v) const noexcept { return v.hash(); }
};

template <>
struct fmt::formatter<vesk_common::VeskValue> : fmt::formatter<std::string_view> {
  auto format(const vesk_common::VeskValue& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.debug(), ctx);
  }
};
