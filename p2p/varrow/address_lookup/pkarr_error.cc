/*
 * Builds the error chain of the relay services and reads an HTTP status back out of it. The status
 * has no field of its own: it travels as text in the message of the link below HttpRequest, so the
 * writer and the parser have to share one prefix.
 */
#include "varrow/address_lookup/pkarr_error.h"

#include <fmt/format.h>

#include <charconv>

namespace varrow::address_lookup {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "varrow.pkarr"; }
  std::string message(int code) const override {
    switch (static_cast<PkarrError>(code)) {
      case PkarrError::PublicKey:
        return "Invalid public key";
      case PkarrError::Verify:
        return "Packet failed to verify";
      case PkarrError::InvalidRelayUrl:
        return "Invalid relay URL";
      case PkarrError::HttpSend:
        return "Error sending http request";
      case PkarrError::HttpRequest:
        return "Error resolving http request";
      case PkarrError::HttpPayload:
        return "Http payload error";
      case PkarrError::Encoding:
        return "EncodingError";
    }
    return "unknown error";
  }
};

constexpr std::string_view kStatusPrefix = "HTTP status ";

}  // namespace

const std::error_category& pkarr_error_category() {
  // One instance for the whole program, because error codes compare their categories by address.
  static const Category category;
  return category;
}

support::Error pkarr_error(PkarrError kind, support::Error cause) {
  return support::Error(make_error_code(kind)).caused_by(std::move(cause));
}

support::Error pkarr_status_error(unsigned status) {
  return pkarr_error(PkarrError::HttpRequest,
                     support::Error(fmt::format("{}{}", kStatusPrefix, status)));
}

std::optional<unsigned> pkarr_http_status(const support::Error& e) {
  auto chain = e.chain();
  // Stops one link early, as the status is read from the link after the match; an empty chain
  // skips the loop.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (chain[i].code != make_error_code(PkarrError::HttpRequest)) continue;
    std::string_view text = chain[i + 1].message;
    if (!text.starts_with(kStatusPrefix)) return std::nullopt;
    text.remove_prefix(kStatusPrefix.size());
    unsigned status = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    // Digits must fill the rest: "HTTP status 404" gives 404, "HTTP status 404x" gives nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return status;
  }
  return std::nullopt;
}

}  // namespace varrow::address_lookup
