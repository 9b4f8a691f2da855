/*
 * Maps endpoint ids to server names and back, and vets key bytes as Ed25519 points. decode() sends
 * its 32 bytes through checked_key(), whose table of sixteen recent keys is shared by all threads.
 */
#include "varrow/tls/name.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>

#include "support/encoding.h"

namespace varrow::tls::name {

std::string encode(const EndpointId& id) {
  return support::base32_encode(id.bytes(), support::Base32::HexLower) + std::string(kSuffix);
}

std::optional<EndpointId> decode(std::string_view server_name) {
  auto first_dot = server_name.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  // The whole rest must equal kSuffix, so "a.b.varrow.invalid" fails: its rest is
  // ".b.varrow.invalid".
  if (server_name.substr(first_dot) != kSuffix) return std::nullopt;
  auto label = server_name.substr(0, first_dot);
  auto decoded = support::base32_decode(support::ascii_lower(label), support::Base32::HexLower);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  return checked_key(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

std::optional<EndpointId> checked_key(std::span<const std::uint8_t, 32> bytes) {
  static std::mutex mutex;
  static std::array<std::optional<EndpointId>, 16> recent;
  static std::size_t next = 0;
  {
    std::lock_guard lock(mutex);
    for (const auto& k : recent) {
      if (k && std::memcmp(k->bytes().data(), bytes.data(), 32) == 0) return *k;
    }
  }
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
  auto key = EndpointId::from_bytes(bytes);
  if (!key) return std::nullopt;
  // The lock is not held during the point check, so two threads may store the same key twice; that
  // costs a slot, nothing more.
  std::lock_guard lock(mutex);
  recent[next] = *key;
  next = (next + 1) % recent.size();
  return *key;
}

}  // namespace varrow::tls::name
