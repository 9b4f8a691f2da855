// The connection layer's keys: `PublicKey` (an endpoint's id, 32 bytes of a
// compressed Ed25519 point) and `SecretKey` (32 secret bytes plus the derived
// public key). Plain values, safe to read from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/error.h"

namespace varrow {

enum class KeyParseError {
  Length = 1,  // "invalid length"
  Encoding,    // "invalid encoding"
  NotAPoint,   // "invalid public key"
};
const std::error_category& key_error_category();
inline std::error_code make_error_code(KeyParseError e) { return {static_cast<int>(e), key_error_category()}; }

using Signature = std::array<std::uint8_t, 64>;

class PublicKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // Refuses bytes that decompress to no curve point.
  static support::Result<PublicKey> from_bytes(std::span<const std::uint8_t, 32> bytes);
  // 64 hex characters (either case) or the 52-character base32 form (RFC 4648
  // alphabet, no padding, either case).
  static support::Result<PublicKey> from_str(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;   // 64 lower-case hex characters
  std::string fmt_short() const;   // the first 10 hex characters, for logs
  std::string to_base32() const;   // 52 lower-case base32 characters

  // Strict Ed25519 verification.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature) const;

  auto operator<=>(const PublicKey&) const = default;

 private:
  explicit PublicKey(const Bytes& b) : bytes_(b) {}
  Bytes bytes_;
};

using EndpointId = PublicKey;

class SecretKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  static SecretKey from_bytes(const Bytes& secret);
  static SecretKey generate();

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();  // the secret bytes are overwritten first

  const PublicKey& public_key() const { return public_; }
  const Bytes& to_bytes() const { return secret_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SecretKey(const Bytes& s, const PublicKey& p) : secret_(s), public_(p) {}
  Bytes secret_;
  PublicKey public_;
};

}  // namespace varrow

template <>
struct std::is_error_code_enum<varrow::KeyParseError> : std::true_type {};

template <>
struct std::hash<varrow::PublicKey> {
  std::size_t operator()(const varrow::PublicKey& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.bytes().data(), sizeof h);
    return h;
  }
};

template <>
struct fmt::formatter<varrow::PublicKey> : fmt::formatter<std::string_view> {
  auto format(const varrow::PublicKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};
