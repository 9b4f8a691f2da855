// The error of the columnar record codec and its column strategies.
//
// A `ColumnarError` is one of the codec's kinds (vesk_common's
// ColumnarErrorKind, in the codec's order) with its payload: the record
// encoding's error kind, a text, a strategy code or a system error. message()
// is the text callers show and embed in the engine's decode errors; debug()
// is the variant name with its payload, written to standard error when a
// column fails to read. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "support/error.h"
#include "vesk-common/error.h"

namespace strevel {

// The record encoding's error kinds that reach the codec's callers.
enum class SerdeKind : std::uint8_t {
  UnexpectedEnd,      // "unexpected end of input"
  BadVarint,          // "malformed varint"
  SerializeCustom,    // "custom serialization failure"
  DeserializeCustom,  // "custom deserialization failure"
};

class ColumnarError {
 public:
  using Kind = vesk_common::ColumnarErrorKind;

  static ColumnarError Serialize(SerdeKind kind) { return ColumnarError(Kind::SerializeError, kind); }
  // The kind of a support::record reader error: truncation and lengths past
  // the input are an unexpected end, bad varints are malformed, anything
  // else a failed deserialization.
  static ColumnarError from_record(const support::Error& error);
  static ColumnarError ColumnarEncode(std::string text) { return {Kind::ColumnarEncodeError, std::move(text)}; }
  static ColumnarError ColumnarDecode(std::string text) { return {Kind::ColumnarDecodeError, std::move(text)}; }
  static ColumnarError RleEncode(std::string text) { return {Kind::RleEncodeError, std::move(text)}; }
  static ColumnarError RleDecode(std::string text) { return {Kind::RleDecodeError, std::move(text)}; }
  static ColumnarError InvalidStrategy(std::uint8_t code);
  static ColumnarError IO(std::error_code code);
  static ColumnarError Overflow() { return ColumnarError(Kind::OverflowError); }
  static ColumnarError Unknown() { return ColumnarError(Kind::Unknown); }

  Kind kind() const { return kind_; }
  SerdeKind serde_kind() const { return serde_; }     // SerializeError
  const std::string& text() const { return text_; }   // the text kinds
  std::uint8_t strategy() const { return strategy_; }  // InvalidStrategy
  std::error_code io_code() const { return io_; }      // IOError

  std::string message() const;
  std::string debug() const;
  // As a support::Error carrying the kind as a code of the "strevel" category.
  support::Error to_error() const;
  // As the engine's error.
  vesk_common::VeskError to_vesk() const { return vesk_common::VeskError::from_columnar(kind_, message()); }

  friend bool operator==(const ColumnarError&, const ColumnarError&) = default;

 private:
  explicit ColumnarError(Kind kind) : kind_(kind) {}
  ColumnarError(Kind kind, SerdeKind serde) : kind_(kind), serde_(serde) {}
  ColumnarError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  SerdeKind serde_ = SerdeKind::DeserializeCustom;
  std::string text_;
  std::uint8_t strategy_ = 0;
  std::error_code io_;
};

template <class T>
using ColumnarResult = std::expected<T, ColumnarError>;

std::string_view serde_text(SerdeKind kind);
const std::error_category& columnar_category();

}  // namespace strevel
