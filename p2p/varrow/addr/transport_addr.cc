/*
 * Turns transport addresses into text and reads the custom form back, so that a custom address
 * survives a round trip through its hex text.
 */
#include "varrow/addr/transport_addr.h"

#include "support/encoding.h"

namespace varrow {

std::string CustomAddr::to_string() const { return fmt::format("{:x}_{}", id, support::hex_encode(data)); }

std::optional<CustomAddr> CustomAddr::parse(std::string_view text) {
  auto sep = text.find('_');
  // With at most 16 hex digits the shifts below cannot push a bit out of the 64-bit id.
  // "2a_0102ff" gives 2 * 16 + 10 = 42 and three bytes.
  if (sep == std::string_view::npos || sep == 0 || sep > 16) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text.substr(0, sep)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    id = id << 4 | static_cast<std::uint64_t>(d);
  }
  auto data = support::hex_decode(text.substr(sep + 1), true);
  if (!data) return std::nullopt;
  return CustomAddr{id, std::move(*data)};
}

std::string TransportAddr::to_string() const {
  switch (kind()) {
    case Kind::Relay: return fmt::format("Relay({})", relay().as_str());
    case Kind::Ip: return fmt::format("Ip({})", ip().to_string());
    case Kind::Custom: return fmt::format("Custom({})", custom().to_string());
  }
  return {};
}

}  // namespace varrow
