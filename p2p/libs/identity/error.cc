/*
 * Defines the error category, the functions that build each identity error, and the debug form
 * that takes such an error apart again. Errors with a payload carry it inside their message behind
 * a fixed prefix; the others carry a bare code, whose text comes from the category. debug_form
 * recovers the payload by cutting the prefix off, so builder and reader must share the same
 * constants.
 */
#include "identity/error.h"

#include <fmt/format.h>

namespace qiv_identity {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qiv_identity"; }
  std::string message(int code) const override {
    switch (static_cast<ErrorCode>(code)) {
      case ErrorCode::Malformed: return "malformed";
      case ErrorCode::BadSignature: return "the signature doesn't match";
      case ErrorCode::Expired: return "expired";
      case ErrorCode::WrongAudience: return "for another relay";
      case ErrorCode::BadLine: return "bad identity line";
      case ErrorCode::NotKnown: return "signed by someone this computer doesn't know";
    }
    // Reached when the number matches no enumerator, since an error_code can hold any int.
    return "unknown identity error";
  }
};

// Used both to write and to cut messages; debug_form relies on their exact lengths.
constexpr std::string_view kMalformedPrefix = "malformed: ";
constexpr std::string_view kAudiencePrefix = "for another relay (";
constexpr std::string_view kBadLinePrefix = "bad identity line: ";

}  // namespace

const std::error_category& error_category() {
  // Categories are compared by address, so there must be a single object; the local static is
  // created once, on first use, even with several threads.
  static const Category category;
  return category;
}

support::Error malformed(std::string_view what) {
  return support::Error(ErrorCode::Malformed, fmt::format("{}{}", kMalformedPrefix, what));
}
support::Error bad_signature() { return support::Error(std::error_code(ErrorCode::BadSignature)); }
support::Error expired() { return support::Error(std::error_code(ErrorCode::Expired)); }
support::Error wrong_audience(std::string_view audience) {
  return support::Error(ErrorCode::WrongAudience, fmt::format("{}{})", kAudiencePrefix, audience));
}
support::Error bad_line(std::string_view what) {
  return support::Error(ErrorCode::BadLine, fmt::format("{}{}", kBadLinePrefix, what));
}
support::Error not_known() { return support::Error(std::error_code(ErrorCode::NotKnown)); }

std::string debug_form(const support::Error& e) {
  // An error that carries no identity code has no variant name, so its ordinary text is returned.
  const auto* link = e.find(error_category());
  if (link == nullptr) return e.to_string();
  std::string_view m = link->message;
  switch (static_cast<ErrorCode>(link->code.value())) {
    case ErrorCode::Malformed:
      // For example "malformed: a key is hex" loses its first 11 characters and becomes
      // Malformed("a key is hex"), with {:?} adding quotes and escapes.
      return fmt::format("Malformed({:?})", m.substr(kMalformedPrefix.size()));
    case ErrorCode::BadSignature: return "BadSignature";
    case ErrorCode::Expired: return "Expired";
    case ErrorCode::WrongAudience:
      // The payload sits between the prefix and one closing parenthesis: "for another relay (x)"
      // leaves x.
      m.remove_prefix(kAudiencePrefix.size());
      m.remove_suffix(1);
      return fmt::format("WrongAudience({:?})", m);
    case ErrorCode::BadLine: return fmt::format("BadLine({:?})", m.substr(kBadLinePrefix.size()));
    case ErrorCode::NotKnown: return "NotKnown";
  }
  return e.to_string();
}

}  // namespace qiv_identity
