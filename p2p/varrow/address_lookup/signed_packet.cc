/*
 * Builds signed packets from TXT records and reads them back from bytes. Both directions rebuild
 * the signed text with the same helper, so a byte of difference there makes verification fail.
 * Relay payloads get the key put back in front and then take the same path as full packets.
 */
#include "varrow/address_lookup/signed_packet.h"

#include <fmt/format.h>

#include <chrono>

namespace varrow::address_lookup {
namespace {

// The timestamp goes in as decimal text here but as eight binary bytes in the byte form. Timestamp
// 5 with a 3-byte packet gives "3:seqi5e1:v3:" and then the 3 bytes.
std::vector<std::uint8_t> signable(std::uint64_t ts, std::span<const std::uint8_t> packet) {
  std::string prefix = fmt::format("3:seqi{}e1:v{}:", ts, packet.size());
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

}  // namespace

std::uint64_t now_timestamp_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

support::Result<SignedPacket> SignedPacket::sign(const SecretKey& key,
                                                 std::span<const dns::TxtRecord> records,
                                                 std::uint64_t timestamp_us) {
  QIV_TRY(auto packet, dns::encode_txt_answers(records));
  if (packet.size() > kMaxSignedPacketDns) {
    return support::fail(
        fmt::format("DNS packet of {} bytes, more than {}", packet.size(), kMaxSignedPacketDns));
  }
  auto signature = key.sign(signable(timestamp_us, packet));
  std::vector<std::uint8_t> bytes(key.public_key().bytes().begin(), key.public_key().bytes().end());
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  // Highest byte first: 258 becomes six zero bytes, then 1 and 2. `shift` is signed so that the
  // loop can end below zero.
  for (int shift = 56; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<std::uint8_t>(timestamp_us >> shift));
  bytes.insert(bytes.end(), packet.begin(), packet.end());
  return SignedPacket(key.public_key(), timestamp_us, std::move(bytes),
                      std::vector<dns::TxtRecord>(records.begin(), records.end()));
}

support::Result<SignedPacket> SignedPacket::from_bytes(std::span<const std::uint8_t> bytes) {
  // Allows 104 to 1104 bytes. The lower bound is what makes the fixed offsets below valid; at
  // exactly 104 the DNS packet is empty and still goes through verification.
  if (bytes.size() < kSignedPacketHeader ||
      bytes.size() > kSignedPacketHeader + kMaxSignedPacketDns) {
    return support::fail(fmt::format("signed packet of {} bytes, outside {} to {}", bytes.size(),
                                     kSignedPacketHeader,
                                     kSignedPacketHeader + kMaxSignedPacketDns));
  }
  QIV_TRY(auto key, PublicKey::from_bytes(bytes.first<32>()));
  auto signature = bytes.subspan<32, 64>();
  std::uint64_t ts = 0;
  for (std::size_t i = 96; i < 104; ++i) ts = (ts << 8) | bytes[i];
  auto packet = bytes.subspan(kSignedPacketHeader);
  // Verified before decoding, so the DNS decoder sees bytes the key has signed.
  if (!key.verify(signable(ts, packet), signature)) return support::fail("invalid signature");
  QIV_TRY(auto records, dns::decode_txt_answers(packet));
  return SignedPacket(key, ts, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                      std::move(records));
}

support::Result<SignedPacket> SignedPacket::from_relay_payload(
    const PublicKey& key, std::span<const std::uint8_t> payload) {
  // With 32 key bytes added, a payload of 72 to 1072 bytes passes the length check.
  std::vector<std::uint8_t> bytes(key.bytes().begin(), key.bytes().end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return from_bytes(bytes);
}

}  // namespace varrow::address_lookup
