// The op-value codec of change blocks: the payload of every op's value in
// the block's values section, one after the other, with the value's kind
// code kept in the op's row (0 to 15, 16 for a raw tree move, 0x80 + k for
// a kind k newer than this engine). Document values nested in op values
// are a type byte and content; map keys are indices into the block's key
// table; a container value carries only its kind, its id being the op's
// own (or, inside a top-level list, that of the op atom at the element).
//
// Values are decoded into their owned form. Nested values are written and
// read with explicit stacks; every list or map count is checked against
// the remaining bytes and a budget shared by the whole section, so a small
// corrupt block cannot make the reader reserve much. Every read failure is
// DecodeDataCorruptionError. Writer and reader belong to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-common/internal_string.h"
#include "vesk-internal/block/value_register.h"
#include "vesk-internal/op/owned_value.h"

namespace vesk_internal {

using vesk_common::Counter;
using vesk_common::ID;
using vesk_common::InternalString;

// The kind of a code byte: low 7 bits; 0 to 16 as listed, 17 or more a
// future kind.
OwnedValue::Kind value_kind_from_u8(std::uint8_t code);

class ValueWriter {
 public:
  explicit ValueWriter(std::vector<std::uint8_t>& out, ValueRegister<InternalString>& keys) : out_(out), keys_(keys) {}
  // Appends the payload; returns the kind code for the op row.
  std::uint8_t write(const OwnedValue& v);
  void write_value_type_and_content(const vesk_common::VeskValue& v);

 private:
  std::vector<std::uint8_t>& out_;
  ValueRegister<InternalString>& keys_;
};

class ValueReader {
 public:
  ValueReader(std::span<const std::uint8_t> section, std::span<const InternalString> keys)
      : in_(section), budget_(section.size()), keys_(keys) {}
  // One value of the kind given by `code`, owned by the op `op_id`.
  vesk_common::VeskResult<OwnedValue> read(std::uint8_t code, ID op_id);
  vesk_common::VeskResult<vesk_common::VeskValue> read_value_type_and_content(ID op_id);
  std::size_t remaining() const { return in_.size(); }

 private:
  vesk_common::VeskResult<std::uint64_t> uleb();
  vesk_common::VeskResult<std::int64_t> sleb();
  vesk_common::VeskResult<std::uint8_t> byte();
  vesk_common::VeskResult<std::span<const std::uint8_t>> take(std::uint64_t n);

  std::span<const std::uint8_t> in_;
  std::size_t budget_;
  std::span<const InternalString> keys_;
};

}  // namespace vesk_internal
