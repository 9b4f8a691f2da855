// `InnerListOp`: the list, movable-list and text op in the form the op log
// keeps: inserted values as a `ValueSlice`, inserted text as a slice of the
// shared text arena, deletions as a run of deletes with the id of the first
// deleted element. With its length, slicing and the rule by which the next
// op of a change continues it (so that both become one op).
//
// Value types; copies share the value lists and text buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"
#include "vesk-internal/arena/str_arena.h"
#include "vesk-internal/op/value_slice.h"

namespace vesk_internal {

using vesk_common::Counter;
using vesk_common::ID;
using vesk_common::IdLp;
using vesk_common::PeerID;
using vesk_common::InternalString;

// A run of deletes made at one place: forward (like the delete key,
// signed_len > 0) or backward (like backspace, signed_len < 0).
struct DeleteSpan {
  std::int64_t pos = 0;
  std::int64_t signed_len = 0;

  std::size_t len() const { return static_cast<std::size_t>(signed_len < 0 ? -signed_len : signed_len); }
  bool is_forward() const { return signed_len > 0; }
  std::int64_t start() const { return signed_len > 0 ? pos : pos + signed_len + 1; }
  std::int64_t next_pos() const { return signed_len > 0 ? pos : pos + signed_len; }
  std::int64_t prev_pos() const { return signed_len > 0 ? pos : pos + 1; }
  void merge(const DeleteSpan& next);
  friend bool operator==(const DeleteSpan&, const DeleteSpan&) = default;
};

struct DeleteSpanWithId {
  ID id_start;  // the deleted element at the lowest position
  DeleteSpan span;
  bool is_mergable(const DeleteSpanWithId& next) const;
  friend bool operator==(const DeleteSpanWithId&, const DeleteSpanWithId&) = default;
};

struct ListInsert {
  ValueSlice slice;
  std::size_t pos = 0;
};
struct ListInsertText {
  BytesSlice slice;
  std::uint32_t unicode_len = 0;
  std::uint32_t pos = 0;
};
struct ListMove {
  std::uint32_t from = 0;
  IdLp elem_id;
  std::uint32_t to = 0;
};
struct ListSet {
  IdLp elem_id;
  VeskValue value;
};
struct StyleStart {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  InternalString key;
  VeskValue value;
  std::uint8_t info = 0;
};
struct StyleEnd {};

class InnerListOp {
 public:
  using Variant = std::variant<ListInsert, ListInsertText, DeleteSpanWithId, ListMove, ListSet, StyleStart, StyleEnd>;

  InnerListOp(Variant v) : v_(std::move(v)) {}  // NOLINT: each variant is a list op
  // Built in place, without the moves of the variant on the way.
  template <class T>
  InnerListOp(std::in_place_type_t<T> t, T&& op) : v_(t, std::move(op)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  // Atoms covered: inserted values or characters, deleted elements, else 1.
  std::size_t atom_len() const;
  // Whether `next` (the following op of the same change) continues this op.
  bool is_mergable(const InnerListOp& next) const;
  // Joins `next`; only after is_mergable said yes.
  void merge(const InnerListOp& next);
  // Atoms [from, to).
  InnerListOp slice(std::size_t from, std::size_t to) const;

  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace vesk_internal
