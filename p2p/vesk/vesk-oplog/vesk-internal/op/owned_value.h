// `OwnedValue`: one op value as a change block stores it (its kind and its
// payload), with owned, shared data. Ops of container kinds this engine
// does not know keep their value in this form, so that they can be stored
// and exported again unchanged; the known-history check compares values in
// this form.
//
// A value type; copies share the text, byte and future data by count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vesk-common/internal_string.h"
#include "vesk-common/value.h"

namespace vesk_internal {

struct MarkStart {
  std::uint32_t len = 0;
  vesk_common::InternalString key;
  vesk_common::VeskValue value;
  std::uint8_t info = 0;
};

struct EncodedTreeMove {
  std::size_t target_idx = 0;
  bool is_parent_null = false;
  std::size_t parent_idx = 0;
  std::size_t position = 0;
  friend bool operator==(const EncodedTreeMove&, const EncodedTreeMove&) = default;
};

struct RawTreeMove {
  std::size_t subject_peer_idx = 0;
  std::int32_t subject_cnt = 0;
  bool is_parent_null = false;
  std::size_t parent_peer_idx = 0;
  std::int32_t parent_cnt = 0;
  std::size_t position_idx = 0;
  friend bool operator==(const RawTreeMove&, const RawTreeMove&) = default;
};

struct ListMoveValue {
  std::size_t from = 0;
  std::size_t from_idx = 0;
  std::size_t lamport = 0;
  friend bool operator==(const ListMoveValue&, const ListMoveValue&) = default;
};

struct ListSetValue {
  std::size_t peer_idx = 0;
  std::uint32_t lamport = 0;
  vesk_common::VeskValue value;
};

// A value of a kind newer than this engine: its kind (without the high bit)
// and its bytes.
struct OwnedFutureValue {
  std::uint8_t kind = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
};

class OwnedValue {
 public:
  // In kind-code order: Null is 0, ..., ListSet 15, RawTreeMove 16; a future
  // kind k has the code 0x80 + k.
  enum class Kind : std::uint8_t {
    Null, True, False, I64, F64, Str, Binary, ContainerIdx, DeleteOnce, DeleteSeq, DeltaInt,
    VeskValue, MarkStart, TreeMove, ListMove, ListSet, RawTreeMove, Future,
  };

  OwnedValue() = default;  // Null
  static OwnedValue of_kind(Kind k);  // the kinds without payload
  static OwnedValue I64(std::int64_t v) { return {Kind::I64, v}; }
  static OwnedValue F64(double v) { return {Kind::F64, v}; }
  static OwnedValue Str(std::string s) { return {Kind::Str, std::make_shared<const std::string>(std::move(s))}; }
  static OwnedValue Binary(std::vector<std::uint8_t> b) {
    return {Kind::Binary, std::make_shared<const std::vector<std::uint8_t>>(std::move(b))};
  }
  static OwnedValue ContainerIdx(std::size_t i) { return {Kind::ContainerIdx, i}; }
  static OwnedValue DeltaInt(std::int32_t v) { return {Kind::DeltaInt, v}; }
  static OwnedValue Value(vesk_common::VeskValue v) { return {Kind::VeskValue, std::move(v)}; }
  static OwnedValue Mark(MarkStart m) { return {Kind::MarkStart, std::move(m)}; }
  static OwnedValue TreeMove(EncodedTreeMove m) { return {Kind::TreeMove, m}; }
  static OwnedValue RawTree(RawTreeMove m) { return {Kind::RawTreeMove, m}; }
  static OwnedValue ListMove(ListMoveValue m) { return {Kind::ListMove, m}; }
  static OwnedValue ListSet(ListSetValue s) { return {Kind::ListSet, std::move(s)}; }
  static OwnedValue Future(std::uint8_t kind, std::vector<std::uint8_t> data) {
    return {Kind::Future, OwnedFutureValue{kind, std::make_shared<const std::vector<std::uint8_t>>(std::move(data))}};
  }

  Kind kind() const { return kind_; }
  // The code stored in an op row.
  std::uint8_t kind_code() const;
  template <class T>
  const T& get() const {
    return std::get<T>(payload_);
  }

  // Field by field; F64 by floating-point equality (NaN never equal), text,
  // bytes and future data by their bytes, document values by values_eq.
  friend bool operator==(const OwnedValue& a, const OwnedValue& b);

  std::string debug() const;

 private:
  using Payload = std::variant<std::monostate, std::int64_t, double, std::shared_ptr<const std::string>,
                               std::shared_ptr<const std::vector<std::uint8_t>>, std::size_t, std::int32_t,
                               vesk_common::VeskValue, MarkStart, EncodedTreeMove, RawTreeMove, ListMoveValue,
                               ListSetValue, OwnedFutureValue>;
  OwnedValue(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_ = Kind::Null;
  Payload payload_;
};

}  // namespace vesk_internal
