/*
 * Turns MAP requests and answers into 60-byte messages and back. Both encoders start from a zeroed
 * buffer and write big-endian fields at fixed offsets, so whatever they don't set goes out as
 * zero. The decoders check size, version, opcode and protocol before reading the same offsets
 * back. Requests and answers share the places of the nonce, the ports and the second address, but
 * bytes 8 to 23 hold the client's address in one and start with the epoch in the other.
 */
#include "varrow/portmapper/pcp.h"

#include <algorithm>

namespace varrow::portmapper::pcp {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: as a plain int, 0x80 << 24 would not fit.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put_v4(std::uint8_t* p, const boost::asio::ip::address_v4& a) {
  std::fill(p, p + 10, 0);
  p[10] = p[11] = 0xff;
  auto b = a.to_bytes();
  std::copy(b.begin(), b.end(), p + 12);
}
// Only IPv4-mapped addresses are read (the zero address included).
std::optional<boost::asio::ip::address_v4> get_v4(const std::uint8_t* p) {
  const bool mapped = std::all_of(p, p + 10, [](std::uint8_t c) { return c == 0; }) && p[10] == 0xff && p[11] == 0xff;
  const bool zero = std::all_of(p, p + 16, [](std::uint8_t c) { return c == 0; });
  if (zero) return boost::asio::ip::address_v4();
  if (!mapped) return std::nullopt;
  return boost::asio::ip::address_v4({p[12], p[13], p[14], p[15]});
}

}  // namespace

std::vector<std::uint8_t> encode(const MapRequest& r) {
  std::vector<std::uint8_t> b(kMapSize, 0);
  b[0] = kVersion;
  b[1] = kOpMap;
  put32(&b[4], r.lifetime);
  put_v4(&b[8], r.client);
  std::copy(r.nonce.begin(), r.nonce.end(), b.begin() + 24);
  b[36] = kProtoUdp;
  put16(&b[40], r.internal_port);
  put16(&b[42], r.suggested_port);
  put_v4(&b[44], r.suggested_ip);
  return b;
}

std::vector<std::uint8_t> encode(const MapResponse& r) {
  std::vector<std::uint8_t> b(kMapSize, 0);
  b[0] = kVersion;
  // The top bit marks an answer: 0x81 against a request's 0x01.
  b[1] = 0x80 | kOpMap;
  b[3] = r.result;
  put32(&b[4], r.lifetime);
  put32(&b[8], r.epoch);
  std::copy(r.nonce.begin(), r.nonce.end(), b.begin() + 24);
  b[36] = kProtoUdp;
  put16(&b[40], r.internal_port);
  put16(&b[42], r.external_port);
  put_v4(&b[44], r.external_ip);
  return b;
}

std::optional<MapRequest> decode_request(std::span<const std::uint8_t> b) {
  // The size test comes first because the others index into the span. Bytes past the first 60 are
  // ignored.
  if (b.size() < kMapSize || b[0] != kVersion || b[1] != kOpMap || b[36] != kProtoUdp) return std::nullopt;
  auto client = get_v4(&b[8]);
  auto suggested = get_v4(&b[44]);
  if (!client || !suggested) return std::nullopt;
  MapRequest r;
  r.lifetime = get32(&b[4]);
  r.client = *client;
  std::copy(b.begin() + 24, b.begin() + 36, r.nonce.begin());
  r.internal_port = get16(&b[40]);
  r.suggested_port = get16(&b[42]);
  r.suggested_ip = *suggested;
  return r;
}

std::optional<MapResponse> decode_response(std::span<const std::uint8_t> b) {
  // A nonzero result code still decodes, so the caller must look at `result` before using the
  // address.
  if (b.size() < kMapSize || b[0] != kVersion || b[1] != (0x80 | kOpMap) || b[36] != kProtoUdp) return std::nullopt;
  auto ip = get_v4(&b[44]);
  if (!ip) return std::nullopt;
  MapResponse r;
  r.result = b[3];
  r.lifetime = get32(&b[4]);
  r.epoch = get32(&b[8]);
  std::copy(b.begin() + 24, b.begin() + 36, r.nonce.begin());
  r.internal_port = get16(&b[40]);
  r.external_port = get16(&b[42]);
  r.external_ip = *ip;
  return r;
}

}  // namespace varrow::portmapper::pcp
