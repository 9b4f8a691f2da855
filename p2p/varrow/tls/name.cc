#include "varrow/tls/name.h"

#include <sodium.h>

#include "support/encoding.h"

namespace varrow::tls::name {

std::string encode(const EndpointId& id) {
  return support::base32_encode(id.bytes(), support::Base32::HexLower) + std::string(kSuffix);
}

std::optional<EndpointId> decode(std::string_view server_name) {
  auto first_dot = server_name.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  if (server_name.substr(first_dot) != kSuffix) return std::nullopt;
  auto label = server_name.substr(0, first_dot);
  auto decoded = support::base32_decode(support::ascii_lower(label), support::Base32::HexLower);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  if (crypto_core_ed25519_is_valid_point(decoded->data()) != 1) return std::nullopt;
  auto key = EndpointId::from_bytes(std::span<const std::uint8_t, 32>(decoded->data(), 32));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace varrow::tls::name
