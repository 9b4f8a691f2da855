// One item of a delta (`DeltaItem`): keep the next `len` elements of the old
// sequence, applying `attr` to them (`Retain`), or at this point delete the
// next `delete_` old elements and insert `value`, whose elements carry `attr`
// (`Replace`).
//
// An item has three lengths. Its value length counts the elements of a
// Replace's value (a Retain has none); its output length is what it adds to
// the new sequence (len, or the value length); its item length (`rle_len`) is
// len, or value length plus delete_. Inside a Replace the offsets below the
// value length are the inserted elements and the following delete_ offsets the
// deleted ones; every split follows this layout.
//
// The hooks below are the element operations the B-tree calls (fanleaf/rle.h).
// A plain value; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vesk-common/debug_text.h"
#include "vesk-delta/delta_trait.h"
#include "vesk-delta/fatal.h"

namespace vesk_delta {

template <class Attr>
struct Retain {
  std::size_t len = 0;
  Attr attr{};

  friend bool operator==(const Retain&, const Retain&) = default;
};

template <class V, class Attr>
struct Replace {
  V value{};
  Attr attr{};
  // `delete` in the item's text form.
  std::size_t delete_ = 0;

  friend bool operator==(const Replace& a, const Replace& b)
    requires std::equality_comparable<V>
  {
    return a.value == b.value && a.attr == b.attr && a.delete_ == b.delete_;
  }
};

template <delta_trait::DeltaValue V, delta_trait::DeltaAttr Attr>
class DeltaItem {
 public:
  using RetainT = Retain<Attr>;
  using ReplaceT = Replace<V, Attr>;

  DeltaItem(RetainT r) : kind_(std::move(r)) {}
  DeltaItem(ReplaceT r) : kind_(std::move(r)) {}

  static DeltaItem retain(std::size_t len, Attr attr = {}) { return DeltaItem(RetainT{len, std::move(attr)}); }
  static DeltaItem replace(V value, Attr attr, std::size_t del) {
    return DeltaItem(ReplaceT{std::move(value), std::move(attr), del});
  }
  // A plain delete: the empty value with default attributes.
  static DeltaItem deletion(std::size_t del) { return DeltaItem(ReplaceT{V{}, Attr{}, del}); }

  bool is_retain() const { return std::holds_alternative<RetainT>(kind_); }
  bool is_replace() const { return std::holds_alternative<ReplaceT>(kind_); }
  RetainT* as_retain() { return std::get_if<RetainT>(&kind_); }
  const RetainT* as_retain() const { return std::get_if<RetainT>(&kind_); }
  ReplaceT* as_replace() { return std::get_if<ReplaceT>(&kind_); }
  const ReplaceT* as_replace() const { return std::get_if<ReplaceT>(&kind_); }

  const Attr& attr() const {
    return std::visit([](const auto& k) -> const Attr& { return k.attr; }, kind_);
  }
  Attr& attr() {
    return std::visit([](auto& k) -> Attr& { return k.attr; }, kind_);
  }

  std::size_t value_len() const {
    const ReplaceT* r = as_replace();
    return r ? static_cast<std::size_t>(r->value.rle_len()) : 0;
  }
  std::size_t data_len() const {
    if (const RetainT* r = as_retain()) return r->len;
    return value_len();
  }
  std::size_t rle_len() const {
    if (const RetainT* r = as_retain()) return r->len;
    const ReplaceT& r = std::get<ReplaceT>(kind_);
    return static_cast<std::size_t>(r.value.rle_len()) + r.delete_;
  }

  // --- B-tree element hooks ----------------------------------------------------

  // Keeps [0, k) and returns [k, rle_len).
  DeltaItem split(std::size_t k) {
    const std::size_t len = rle_len();
    if (k > len) [[unlikely]]
      detail::fatal_item_split(len, k);
    if (RetainT* r = as_retain()) {
      DeltaItem right = retain(r->len - k, r->attr);
      r->len = k;
      return right;
    }
    ReplaceT& r = std::get<ReplaceT>(kind_);
    const std::size_t vl = static_cast<std::size_t>(r.value.rle_len());
    if (k < vl) {
      V right_value = r.value.split(k);
      DeltaItem right = replace(std::move(right_value), r.attr, r.delete_);
      r.delete_ = 0;
      return right;
    }
    r.delete_ = k - vl;
    return deletion(len - k);
  }

  DeltaItem _slice(std::size_t from, std::size_t to) const {
    DeltaItem out = *this;
    if (to < out.rle_len()) (void)out.split(to);
    if (from == 0) return out;
    return out.split(from);
  }

  // The delete counts play no part: two replaces at one point delete and insert
  // the same elements in either grouping.
  bool can_merge(const DeltaItem& next) const {
    if (const RetainT* a = as_retain()) {
      const RetainT* b = next.as_retain();
      return b != nullptr && a->attr == b->attr;
    }
    const ReplaceT& a = std::get<ReplaceT>(kind_);
    const ReplaceT* b = next.as_replace();
    return b != nullptr && a.attr == b->attr && a.value.can_merge(b->value);
  }

  void merge_right(const DeltaItem& next) {
    if (RetainT* a = as_retain()) {
      const RetainT* b = next.as_retain();
      if (b == nullptr) [[unlikely]]
        detail::fatal_merge_kinds();
      a->len += b->len;
      return;
    }
    ReplaceT& a = std::get<ReplaceT>(kind_);
    const ReplaceT* b = next.as_replace();
    if (b == nullptr) [[unlikely]]
      detail::fatal_merge_kinds();
    a.value.merge_right(b->value);
    a.delete_ += b->delete_;
  }

  void merge_left(const DeltaItem& prev) {
    if (RetainT* a = as_retain()) {
      const RetainT* b = prev.as_retain();
      if (b == nullptr) [[unlikely]]
        detail::fatal_merge_kinds();
      a->len += b->len;
      return;
    }
    ReplaceT& a = std::get<ReplaceT>(kind_);
    const ReplaceT* b = prev.as_replace();
    if (b == nullptr) [[unlikely]]
      detail::fatal_merge_kinds();
    a.value.merge_left(b->value);
    a.delete_ += b->delete_;
  }

  std::expected<void, DeltaItem> try_insert(std::size_t offset, DeltaItem&& other) {
    if (RetainT* a = as_retain()) {
      RetainT* b = other.as_retain();
      if (b == nullptr || !(a->attr == b->attr)) return std::unexpected(std::move(other));
      a->len += b->len;
      return {};
    }
    ReplaceT& a = std::get<ReplaceT>(kind_);
    ReplaceT* b = other.as_replace();
    if (b == nullptr) return std::unexpected(std::move(other));
    const std::size_t vl = static_cast<std::size_t>(a.value.rle_len());
    if (vl == 0 && b->value.rle_len() == 0) {
      a.delete_ += b->delete_;
      return {};
    }
    // An offset among the deleted elements is no place inside the value.
    if (!(a.attr == b->attr) || offset > vl) return std::unexpected(std::move(other));
    std::expected<void, V> inserted = a.value.try_insert(offset, std::move(b->value));
    if (!inserted) {
      b->value = std::move(inserted.error());
      return std::unexpected(std::move(other));
    }
    a.delete_ += b->delete_;
    return {};
  }

  bool can_remove() const {
    if (const RetainT* r = as_retain()) return r->len == 0;
    const ReplaceT& r = std::get<ReplaceT>(kind_);
    return r.value.rle_len() == 0 && r.delete_ == 0;
  }

  // Applies `change(DeltaItem&)` to the offsets [start, end) of this item and
  // returns up to two items that follow it, in order.
  template <class F>
  std::pair<std::optional<DeltaItem>, std::optional<DeltaItem>> update_with_split(std::size_t start, std::size_t end,
                                                                                  F&& change) {
    const std::size_t len = rle_len();
    if (start == 0 && end == len) {
      change(*this);
      return {};
    }
    if (start == 0) {
      DeltaItem right = split(end);
      change(*this);
      if (can_merge(right)) {
        merge_right(right);
        return {};
      }
      return {std::move(right), std::nullopt};
    }
    if (end == len) {
      DeltaItem middle = split(start);
      change(middle);
      if (can_merge(middle)) {
        merge_right(middle);
        return {};
      }
      return {std::move(middle), std::nullopt};
    }
    DeltaItem right = split(end);
    DeltaItem middle = split(start);
    change(middle);
    if (middle.can_remove()) {
      if (can_merge(right)) {
        merge_right(right);
        return {};
      }
      return {std::move(right), std::nullopt};
    }
    if (middle.can_merge(right)) {
      middle.merge_right(right);
      if (can_merge(middle)) {
        merge_right(middle);
        return {};
      }
      return {std::move(middle), std::nullopt};
    }
    if (can_merge(middle)) {
      merge_right(middle);
      return {std::move(right), std::nullopt};
    }
    return {std::move(middle), std::move(right)};
  }

  friend bool operator==(const DeltaItem& a, const DeltaItem& b)
    requires std::equality_comparable<V>
  {
    return a.kind_ == b.kind_;
  }

  std::string debug_text(bool pretty) const {
    const char* f = pretty ? "{:#}" : "{}";
    if (const RetainT* r = as_retain()) {
      return vesk_common::DebugStruct("Retain", pretty)
          .field("len", fmt::to_string(r->len))
          .field("attr", fmt::format(fmt::runtime(f), r->attr))
          .finish();
    }
    const ReplaceT& r = std::get<ReplaceT>(kind_);
    return vesk_common::DebugStruct("Replace", pretty)
        .field("value", fmt::format(fmt::runtime(f), r.value))
        .field("attr", fmt::format(fmt::runtime(f), r.attr))
        .field("delete", fmt::to_string(r.delete_))
        .finish();
  }

 private:
  std::variant<RetainT, ReplaceT> kind_;
};

}  // namespace vesk_delta

template <class V, class Attr>
struct fmt::formatter<vesk_delta::DeltaItem<V, Attr>> : vesk_common::AlternateSpec {
  template <class Ctx>
  auto format(const vesk_delta::DeltaItem<V, Attr>& item, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", item.debug_text(alternate));
  }
};
