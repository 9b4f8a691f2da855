// The errors of the signed-record (pkarr) relay client, publisher and
// resolver. Each converts to a support::Error whose outer link carries a
// code of pkarr_error_category() with the fixed message below, and the
// failure beneath it.
//
// Plain values; safe from any thread.
#pragma once

#include <string_view>
#include <system_error>

#include "support/error.h"

namespace varrow::address_lookup {

// The provenance of the signed-record services' items and errors.
inline constexpr std::string_view kPkarrProvenance = "pkarr";

enum class PkarrError {
  PublicKey = 1,    // "Invalid public key"
  Verify,           // "Packet failed to verify"
  InvalidRelayUrl,  // "Invalid relay URL"
  HttpSend,         // "Error sending http request"
  HttpRequest,      // "Error resolving http request" (its cause names the status)
  HttpPayload,      // "Http payload error"
  Encoding,         // "EncodingError"
};
const std::error_category& pkarr_error_category();
inline std::error_code make_error_code(PkarrError e) {
  return {static_cast<int>(e), pkarr_error_category()};
}

support::Error pkarr_error(PkarrError kind, support::Error cause);
// HttpRequest for a status outside 200 to 299.
support::Error pkarr_status_error(unsigned status);
// The HTTP status of an HttpRequest error (possibly beneath outer links).
std::optional<unsigned> pkarr_http_status(const support::Error& e);

}  // namespace varrow::address_lookup

template <>
struct std::is_error_code_enum<varrow::address_lookup::PkarrError> : std::true_type {};
