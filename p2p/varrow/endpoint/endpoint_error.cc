#include "varrow/endpoint/endpoint.h"

namespace varrow::endpoint {
namespace {

class EndpointErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow::endpoint::EndpointError"; }
  std::string message(int code) const override {
    if (static_cast<EndpointError>(code) == EndpointError::Closed) return "Endpoint is closed";
    return "unknown EndpointError";
  }
};

}  // namespace

const std::error_category& endpoint_error_category() {
  static const EndpointErrorCategory category;
  return category;
}

}  // namespace varrow::endpoint
