/*
 * Builds the codec's error values and renders them as display text, as debug text and as a
 * support::Error with a numeric code. The factories set a kind and the payload member that belongs
 * to it, and message and debug switch on the kind to read that same member. A new kind therefore
 * needs a name, a case in both switches and a matching payload. The numeric code is the kind plus
 * one, an offset that to_error and the category must share.
 */
#include "strevel/error.h"

#include <fmt/format.h>

#include "support/record/record.h"
#include "vesk-common/debug_text.h"

namespace strevel {

namespace {

// The switch has no default, so compilers can warn about an enumerator left out. The return after
// it serves numbers that match no kind, which the category can pass in.
std::string_view kind_name(ColumnarError::Kind kind) {
  using K = ColumnarError::Kind;
  switch (kind) {
    case K::SerializeError: return "SerializeError";
    case K::ColumnarEncodeError: return "ColumnarEncodeError";
    case K::ColumnarDecodeError: return "ColumnarDecodeError";
    case K::RleEncodeError: return "RleEncodeError";
    case K::RleDecodeError: return "RleDecodeError";
    case K::InvalidStrategy: return "InvalidStrategy";
    case K::IOError: return "IOError";
    case K::OverflowError: return "OverflowError";
    case K::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Variant names for debug(); serde_text has the prose that message() uses.
std::string_view serde_name(SerdeKind kind) {
  switch (kind) {
    case SerdeKind::UnexpectedEnd: return "UnexpectedEnd";
    case SerdeKind::BadVarint: return "BadVarint";
    case SerdeKind::SerializeCustom: return "SerializeCustom";
    case SerdeKind::DeserializeCustom: return "DeserializeCustom";
  }
  return "DeserializeCustom";
}

class ColumnarCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "strevel"; }
  std::string message(int code) const override {
    // Takes back the 1 added in to_error. A code carries no payload, so the kind's name is all
    // that can be told here.
    return std::string(kind_name(static_cast<ColumnarError::Kind>(code - 1)));
  }
};

}  // namespace

std::string_view serde_text(SerdeKind kind) {
  switch (kind) {
    case SerdeKind::UnexpectedEnd: return "unexpected end of input";
    case SerdeKind::BadVarint: return "malformed varint";
    case SerdeKind::SerializeCustom: return "custom serialization failure";
    case SerdeKind::DeserializeCustom: return "custom deserialization failure";
  }
  return "custom deserialization failure";
}

const std::error_category& columnar_category() {
  // Error categories compare by address, so all codes must refer to this one object. It is built
  // on first use, and that initialization is thread-safe.
  static const ColumnarCategory category;
  return category;
}

ColumnarError ColumnarError::from_record(const support::Error& error) {
  using support::record::RecordError;
  // Two record errors fold into one kind here, so the result no longer tells which of them
  // occurred.
  if (error.is(RecordError::UnexpectedEnd) || error.is(RecordError::LengthTooLarge)) {
    return Serialize(SerdeKind::UnexpectedEnd);
  }
  if (error.is(RecordError::VarintOverlong) || error.is(RecordError::VarintOverflow)) {
    return Serialize(SerdeKind::BadVarint);
  }
  return Serialize(SerdeKind::DeserializeCustom);
}

// Payloads of other kinds keep their defaults. The defaulted operator== compares all members, so a
// stray payload would make two equal errors differ.
ColumnarError ColumnarError::InvalidStrategy(std::uint8_t code) {
  ColumnarError e(Kind::InvalidStrategy);
  e.strategy_ = code;
  return e;
}

ColumnarError ColumnarError::IO(std::error_code code) {
  ColumnarError e(Kind::IOError);
  e.io_ = code;
  return e;
}

std::string ColumnarError::message() const {
  switch (kind_) {
    case Kind::SerializeError: return fmt::format("record encoding error: {}", serde_text(serde_));
    case Kind::ColumnarEncodeError: return fmt::format("`{}` during columnar encoding", text_);
    case Kind::ColumnarDecodeError: return fmt::format("`{}` during columnar decoding", text_);
    case Kind::RleEncodeError: return fmt::format("`{}` during rle encoding", text_);
    case Kind::RleDecodeError: return fmt::format("`{}` during rle decoding", text_);
    case Kind::InvalidStrategy: return fmt::format("invalid strategy code `{}`", strategy_);
    case Kind::IOError: return fmt::format("io error: {}", io_.message());
    case Kind::OverflowError: return "overflow error";
    case Kind::Unknown: return "unknown data store error";
  }
  return "unknown data store error";
}

// Strategy code 9 gives InvalidStrategy(9) here, while message() gives the sentence with `9` in
// it; fmt prints a std::uint8_t as a number, not as a character.
std::string ColumnarError::debug() const {
  const auto name = kind_name(kind_);
  switch (kind_) {
    case Kind::SerializeError: return fmt::format("{}({})", name, serde_name(serde_));
    case Kind::ColumnarEncodeError:
    case Kind::ColumnarDecodeError:
    case Kind::RleEncodeError:
    case Kind::RleDecodeError: return fmt::format("{}({})", name, vesk_common::quoted(text_));
    case Kind::InvalidStrategy: return fmt::format("{}({})", name, strategy_);
    case Kind::IOError: return fmt::format("{}({})", name, vesk_common::quoted(io_.message()));
    case Kind::OverflowError:
    case Kind::Unknown: return std::string(name);
  }
  return std::string(name);
}

support::Error ColumnarError::to_error() const {
  // An error_code of value 0 tests as no error, so the kind with number 0 must be shifted to 1.
  return support::Error(std::error_code(static_cast<int>(kind_) + 1, columnar_category()), message());
}

}  // namespace strevel
