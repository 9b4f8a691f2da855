// Signed endpoint records (pkarr): a DNS packet of TXT answers signed with
// an endpoint's Ed25519 key. Byte form: the 32-byte public key, the 64-byte
// signature, the 8-byte timestamp (microseconds since the Unix epoch, big
// endian) and the DNS packet (at most 1000 bytes). The signature covers
// "3:seqi<timestamp>e1:v<packet length>:" followed by the packet, the
// mutable-item form of BEP 44.
//
// A record relay stores the form without the leading key (the relay
// payload); the key travels in the URL.
//
// Plain values; safe to share between threads for reading.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/error.h"
#include "varrow/dns/message.h"
#include "varrow/key.h"

namespace varrow::address_lookup {

inline constexpr std::size_t kMaxSignedPacketDns = 1000;
inline constexpr std::size_t kSignedPacketHeader = 32 + 64 + 8;
// The largest relay payload: the header without the key, plus the packet.
inline constexpr std::size_t kMaxRelayPayload = kSignedPacketHeader - 32 + kMaxSignedPacketDns;

class SignedPacket {
 public:
  // Errors: the packet does not encode, or is over 1000 bytes.
  static support::Result<SignedPacket> sign(const SecretKey& key,
                                            std::span<const dns::TxtRecord> records,
                                            std::uint64_t timestamp_us);
  // Errors: a length out of bounds, a key that is no curve point, a bad
  // signature, or a DNS packet that does not decode.
  static support::Result<SignedPacket> from_bytes(std::span<const std::uint8_t> bytes);
  // The key followed by `payload`, read as above.
  static support::Result<SignedPacket> from_relay_payload(const PublicKey& key,
                                                          std::span<const std::uint8_t> payload);

  const PublicKey& public_key() const { return key_; }
  std::uint64_t timestamp_us() const { return timestamp_us_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::span<const std::uint8_t> relay_payload() const { return std::span(bytes_).subspan(32); }
  const std::vector<dns::TxtRecord>& records() const { return records_; }

 private:
  SignedPacket(PublicKey key, std::uint64_t ts, std::vector<std::uint8_t> bytes,
               std::vector<dns::TxtRecord> records)
      : key_(key), timestamp_us_(ts), bytes_(std::move(bytes)), records_(std::move(records)) {}
  PublicKey key_;
  std::uint64_t timestamp_us_;
  std::vector<std::uint8_t> bytes_;
  std::vector<dns::TxtRecord> records_;
};

// Microseconds since the Unix epoch, now.
std::uint64_t now_timestamp_us();

}  // namespace varrow::address_lookup
