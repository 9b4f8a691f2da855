/*
 * Builds values that need no payload, gives the code of a kind, and compares and prints owned
 * values. A value is a kind tag plus a payload, and the tag decides which payload type is read, so
 * the two must match. Equality and debug text both switch on the tag; a new kind with a payload
 * needs a case in each. Strings, byte blocks and future data sit behind pointers and are compared
 * by content.
 */
#include "vesk-internal/op/owned_value.h"

#include <algorithm>

#include "vesk-common/debug_text.h"
#include "vesk-common/panic.h"

namespace vesk_internal {

namespace {

using vesk_common::DebugStruct;
using vesk_common::value::values_eq;

// Bytes print as decimal numbers: 1, 2 and 255 give "[1, 2, 255]", and an empty block gives "[]".
std::string bytes_debug(const std::vector<std::uint8_t>& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", b[i]);
  return out + "]";
}

}  // namespace

// Only for kinds that are complete without data. Any other kind stops the program, as its tag
// would promise a payload that is not there.
OwnedValue OwnedValue::of_kind(Kind k) {
  switch (k) {
    case Kind::Null:
    case Kind::True:
    case Kind::False:
    case Kind::DeleteOnce:
    case Kind::DeleteSeq: return {k, std::monostate{}};
    default: vesk_common::panic("InternalError: this value kind carries a payload");
  }
}

std::uint8_t OwnedValue::kind_code() const {
  // A future value reports the kind stored in its payload with the high bit set, not the Future
  // tag itself: a stored kind of 5 gives 0x85. A stored kind that already has the bit is returned
  // unchanged.
  if (kind_ == Kind::Future) return static_cast<std::uint8_t>(0x80 | get<OwnedFutureValue>().kind);
  return static_cast<std::uint8_t>(kind_);
}

bool operator==(const OwnedValue& a, const OwnedValue& b) {
  // Must come first: the cases below read both payloads by the kind of `a`, which is right for `b`
  // only when the tags are equal.
  if (a.kind_ != b.kind_) return false;
  using K = OwnedValue::Kind;
  switch (a.kind_) {
    case K::I64: return a.get<std::int64_t>() == b.get<std::int64_t>();
    // Plain floating-point comparison: NaN differs from itself, and 0.0 equals -0.0.
    case K::F64: return a.get<double>() == b.get<double>();
    case K::Str: {
      const auto& x = a.get<std::shared_ptr<const std::string>>();
      const auto& y = b.get<std::shared_ptr<const std::string>>();
      // Values sharing one string are equal without reading it. With different pointers both are
      // dereferenced, so neither may be null.
      return x == y || *x == *y;
    }
    case K::Binary: {
      const auto& x = a.get<std::shared_ptr<const std::vector<std::uint8_t>>>();
      const auto& y = b.get<std::shared_ptr<const std::vector<std::uint8_t>>>();
      return x == y || *x == *y;
    }
    case K::ContainerIdx: return a.get<std::size_t>() == b.get<std::size_t>();
    case K::DeltaInt: return a.get<std::int32_t>() == b.get<std::int32_t>();
    case K::VeskValue: return values_eq(a.get<vesk_common::VeskValue>(), b.get<vesk_common::VeskValue>());
    case K::MarkStart: {
      const auto& x = a.get<MarkStart>();
      const auto& y = b.get<MarkStart>();
      // The plain fields are compared before the value, so a difference in them spares the call to
      // values_eq.
      return x.len == y.len && x.info == y.info && x.key == y.key && values_eq(x.value, y.value);
    }
    case K::TreeMove: return a.get<EncodedTreeMove>() == b.get<EncodedTreeMove>();
    case K::RawTreeMove: return a.get<RawTreeMove>() == b.get<RawTreeMove>();
    case K::ListMove: return a.get<ListMoveValue>() == b.get<ListMoveValue>();
    case K::ListSet: {
      const auto& x = a.get<ListSetValue>();
      const auto& y = b.get<ListSetValue>();
      return x.peer_idx == y.peer_idx && x.lamport == y.lamport && values_eq(x.value, y.value);
    }
    case K::Future: {
      const auto& x = a.get<OwnedFutureValue>();
      const auto& y = b.get<OwnedFutureValue>();
      // The kind is part of the comparison, so equal bytes under different kinds are not equal.
      return x.kind == y.kind && (x.data == y.data || *x.data == *y.data);
    }
    // The tags were found equal above, so nothing is left to compare. A payload kind without its
    // own case would also end here and compare equal whatever it holds.
    default: return true;  // the kinds without payload
  }
}

// Kinds without payload print as their bare name, and simple payloads are wrapped in it, as in
// "I64(2)".
std::string OwnedValue::debug() const {
  using K = Kind;
  switch (kind_) {
    case K::Null: return "Null";
    case K::True: return "True";
    case K::False: return "False";
    case K::DeleteOnce: return "DeleteOnce";
    case K::DeleteSeq: return "DeleteSeq";
    case K::I64: return fmt::format("I64({})", get<std::int64_t>());
    case K::F64: return fmt::format("F64({})", get<double>());
    case K::Str: return fmt::format("Str({})", vesk_common::quoted(*get<std::shared_ptr<const std::string>>()));
    case K::Binary: return fmt::format("Binary({})", bytes_debug(*get<std::shared_ptr<const std::vector<std::uint8_t>>>()));
    case K::ContainerIdx: return fmt::format("ContainerIdx({})", get<std::size_t>());
    case K::DeltaInt: return fmt::format("DeltaInt({})", get<std::int32_t>());
    case K::VeskValue: return fmt::format("VeskValue({})", get<vesk_common::VeskValue>().debug());
    case K::MarkStart: {
      const auto& m = get<MarkStart>();
      DebugStruct s("MarkStart", false);
      s.field("len", fmt::to_string(m.len)).field("key", vesk_common::quoted(m.key.as_str()));
      s.field("value", m.value.debug()).field("info", fmt::to_string(m.info));
      return fmt::format("MarkStart({})", s.finish());
    }
    case K::TreeMove: {
      const auto& m = get<EncodedTreeMove>();
      DebugStruct s("EncodedTreeMove", false);
      // parent_idx is printed even when is_parent_null is true, so the text shows the fields as
      // stored.
      s.field("target_idx", fmt::to_string(m.target_idx)).field("is_parent_null", m.is_parent_null ? "true" : "false");
      s.field("parent_idx", fmt::to_string(m.parent_idx)).field("position", fmt::to_string(m.position));
      return fmt::format("TreeMove({})", s.finish());
    }
    case K::RawTreeMove: {
      const auto& m = get<RawTreeMove>();
      DebugStruct s("RawTreeMove", false);
      s.field("subject_peer_idx", fmt::to_string(m.subject_peer_idx)).field("subject_cnt", fmt::to_string(m.subject_cnt));
      s.field("is_parent_null", m.is_parent_null ? "true" : "false");
      s.field("parent_peer_idx", fmt::to_string(m.parent_peer_idx)).field("parent_cnt", fmt::to_string(m.parent_cnt));
      s.field("position_idx", fmt::to_string(m.position_idx));
      return fmt::format("RawTreeMove({})", s.finish());
    }
    // Unlike the mark and tree cases, this one and ListSet print the struct alone, with no outer
    // "ListMove(...)" around it.
    case K::ListMove: {
      const auto& m = get<ListMoveValue>();
      DebugStruct s("ListMove", false);
      s.field("from", fmt::to_string(m.from)).field("from_idx", fmt::to_string(m.from_idx));
      s.field("lamport", fmt::to_string(m.lamport));
      return s.finish();
    }
    case K::ListSet: {
      const auto& m = get<ListSetValue>();
      DebugStruct s("ListSet", false);
      s.field("peer_idx", fmt::to_string(m.peer_idx)).field("lamport", fmt::to_string(m.lamport));
      s.field("value", m.value.debug());
      return s.finish();
    }
    case K::Future: {
      const auto& f = get<OwnedFutureValue>();
      DebugStruct s("Unknown", false);
      // Prints the stored kind without the high bit that kind_code() adds: kind 5 with bytes 1 and
      // 2 gives "Future(Unknown { kind: 5, data: [1, 2] })".
      s.field("kind", fmt::to_string(f.kind)).field("data", bytes_debug(*f.data));
      return fmt::format("Future({})", s.finish());
    }
  }
  // A tag that no case above handles prints the same text as Null.
  return "Null";
}

}  // namespace vesk_internal
