// The identity package's one error enumeration. Every failure of keys,
// relay passes and caller lines is one of these, carried inside a
// support::Error whose message is the variant's text (with its payload).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "support/error.h"

namespace qiv_identity {

enum class ErrorCode {
  Malformed = 1,
  BadSignature,
  Expired,
  WrongAudience,
  BadLine,
  NotKnown,
};

const std::error_category& error_category();
inline std::error_code make_error_code(ErrorCode e) { return {static_cast<int>(e), error_category()}; }

// "malformed: {}"
support::Error malformed(std::string_view what);
// "the signature doesn't match"
support::Error bad_signature();
// "expired"
support::Error expired();
// "for another relay ({})"
support::Error wrong_audience(std::string_view audience);
// "bad identity line: {}"
support::Error bad_line(std::string_view what);
// "signed by someone this computer doesn't know"
support::Error not_known();

// The debug form: the variant name, and for payload variants the payload quoted.
std::string debug_form(const support::Error& e);

}  // namespace qiv_identity

template <>
struct std::is_error_code_enum<qiv_identity::ErrorCode> : std::true_type {};
