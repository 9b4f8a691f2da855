// The errors of address lookup: one service's failure (`Error`), the final
// outcome of a resolution that found nothing (`AddressLookupFailed`), and
// the failures of turning a builder into a service.
//
// Each converts to a support::Error carrying a code of
// address_lookup_category(), so callers can tell the cases apart after
// wrapping. Plain values; safe to copy between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/error.h"

namespace varrow::address_lookup {

enum class AddressLookupError {
  ServiceFailed = 1,    // "Service '{}' failed"
  NoServiceConfigured,  // "No address lookup configured"
  NoResults,            // "All address lookup services failed or produced no results"
  BuilderUser,          // "Service '{}' error"
  EndpointClosed,       // "AddressLookupBuilderError::EndpointClosed" (transparent)
};
const std::error_category& address_lookup_category();
inline std::error_code make_error_code(AddressLookupError e) {
  return {static_cast<int>(e), address_lookup_category()};
}

// One service failed. Non-fatal to a resolution: more items may follow.
class Error {
 public:
  // `provenance` names the service and must outlive the error (a literal).
  Error(std::string_view provenance, support::Error source)
      : provenance_(provenance), source_(std::make_shared<const support::Error>(std::move(source))) {}

  std::string_view provenance() const { return provenance_; }
  const support::Error& source() const { return *source_; }
  // "Service 'pkarr' failed"
  std::string message() const;
  // The message with the source beneath it, coded ServiceFailed.
  support::Error to_error() const;
  // The message followed by its chain of causes.
  std::string to_string() const { return to_error().to_string(); }

 private:
  std::string_view provenance_;
  std::shared_ptr<const support::Error> source_;
};

// The final outcome of a resolution that yielded no item.
class AddressLookupFailed {
 public:
  enum class Kind : std::uint8_t { NoServiceConfigured, NoResults };

  static AddressLookupFailed no_service_configured() { return AddressLookupFailed(Kind::NoServiceConfigured, {}); }
  static AddressLookupFailed no_results(std::vector<Error> errors) {
    return AddressLookupFailed(Kind::NoResults, std::move(errors));
  }

  Kind kind() const { return kind_; }
  // The service errors a NoResults outcome collected, in arrival order.
  const std::vector<Error>& errors() const { return errors_; }
  // The fixed message; for NoResults with errors, each error on a line of
  // its own, indented by four blanks.
  std::string message() const;
  support::Error to_error() const;

 private:
  AddressLookupFailed(Kind k, std::vector<Error> errors) : kind_(k), errors_(std::move(errors)) {}
  Kind kind_;
  std::vector<Error> errors_;
};

// The failures of a builder's `into_address_lookup`.
// A service's own refusal: "Service '{provenance}' error", caused by `source`.
support::Error builder_user_error(std::string_view provenance, support::Error source);
// The endpoint closed while the service was being made; shows as `source`.
support::Error builder_endpoint_closed(support::Error source);

}  // namespace varrow::address_lookup

template <>
struct std::is_error_code_enum<varrow::address_lookup::AddressLookupError> : std::true_type {};
