#include "varrow/address_lookup/error.h"

#include <fmt/format.h>

namespace varrow::address_lookup {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow.address_lookup"; }
  std::string message(int code) const override {
    switch (static_cast<AddressLookupError>(code)) {
      case AddressLookupError::ServiceFailed: return "Service failed";
      case AddressLookupError::NoServiceConfigured: return "No address lookup configured";
      case AddressLookupError::NoResults: return "All address lookup services failed or produced no results";
      case AddressLookupError::BuilderUser: return "Service error";
      case AddressLookupError::EndpointClosed: return "AddressLookupBuilderError::EndpointClosed";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& address_lookup_category() {
  static const Category category;
  return category;
}

std::string Error::message() const { return fmt::format("Service '{}' failed", provenance_); }

support::Error Error::to_error() const {
  return support::Error(make_error_code(AddressLookupError::ServiceFailed), message()).caused_by(*source_);
}

std::string AddressLookupFailed::message() const {
  if (kind_ == Kind::NoServiceConfigured) return make_error_code(AddressLookupError::NoServiceConfigured).message();
  std::string out = make_error_code(AddressLookupError::NoResults).message();
  for (const auto& e : errors_) {
    out += "\n    ";
    out += e.to_string();
  }
  return out;
}

support::Error AddressLookupFailed::to_error() const {
  auto code = kind_ == Kind::NoServiceConfigured ? AddressLookupError::NoServiceConfigured : AddressLookupError::NoResults;
  return support::Error(make_error_code(code), message());
}

support::Error builder_user_error(std::string_view provenance, support::Error source) {
  return support::Error(make_error_code(AddressLookupError::BuilderUser), fmt::format("Service '{}' error", provenance))
      .caused_by(std::move(source));
}

support::Error builder_endpoint_closed(support::Error source) {
  return support::Error::transparent(make_error_code(AddressLookupError::EndpointClosed), std::move(source));
}

}  // namespace varrow::address_lookup
