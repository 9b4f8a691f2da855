/*
 * Supplies the error category behind EndpointError: its name, its message and its failure kind.
 */
#include "varrow/endpoint/endpoint.h"

namespace varrow::endpoint {
namespace {

class EndpointErrorCategory final : public support::ClassifiedCategory {
 public:
  const char* name() const noexcept override { return "varrow::endpoint::EndpointError"; }
  std::string message(int code) const override {
    if (static_cast<EndpointError>(code) == EndpointError::Closed) return "Endpoint is closed";
    return "unknown EndpointError";
  }
  // The code is ignored: whatever its value, the kind is NotStarted.
  std::optional<support::FailKind> kind_of(int) const override {
    return support::FailKind::NotStarted;
  }
};

}  // namespace

const support::ClassifiedCategory& endpoint_error_category() {
  // One static instance, because std::error_code compares categories by address.
  static const EndpointErrorCategory category;
  return category;
}

}  // namespace varrow::endpoint
