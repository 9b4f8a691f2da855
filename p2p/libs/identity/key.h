// Device keys: `Key`, an Ed25519 public key that names a device everywhere
// (records, passes, caller lines, and the peer endpoint's id), and `Secret`,
// the signing key made from a 32-byte seed.
//
// Every `Key` that exists is a valid compressed Edwards25519 point. Both types
// are plain values, safe to share between threads for reading.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "identity/error.h"
#include "support/error.h"

namespace qiv_identity {

using Signature = std::array<std::uint8_t, 64>;

class Key {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // Malformed("not an ed25519 public key") when the bytes decode to no point.
  static support::Result<Key> from_bytes(std::span<const std::uint8_t, 32> bytes);
  // 64 hex characters of either case. Malformed with the length, "a key is
  // hex", or the point check, in that order.
  static support::Result<Key> from_str(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;   // 64 lower-case hex characters
  std::string short_form() const;  // the first 8 of them

  // Strict Ed25519: canonical S, no small-order R or key, cofactorless
  // equation. Any failure is BadSignature.
  support::Status verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  auto operator<=>(const Key&) const = default;

 private:
  explicit Key(const Bytes& b) : bytes_(b) {}
  Bytes bytes_;
};

class Secret {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  static Secret from_bytes(const Seed& seed);
  static Secret generate();  // from the system's random source

  Secret(const Secret&);
  Secret& operator=(const Secret&);
  ~Secret();  // the seed is overwritten with zeros

  const Key& public_key() const { return public_; }
  const Seed& seed() const { return seed_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Secret(const Seed& seed, const Key& pub) : seed_(seed), public_(pub) {}
  Seed seed_;
  Key public_;
};

}  // namespace qiv_identity

template <>
struct std::hash<qiv_identity::Key> {
  std::size_t operator()(const qiv_identity::Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.bytes().data(), sizeof h);
    return h;
  }
};

template <>
struct fmt::formatter<qiv_identity::Key> : fmt::formatter<std::string_view> {
  auto format(const qiv_identity::Key& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};
