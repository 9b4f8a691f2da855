// The Port Control Protocol's MAP request and answer (RFC 6887, version 2,
// opcode MAP, UDP), as our client sends and the test responder answers
// them. IPv4 addresses travel in their IPv4-mapped IPv6 form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace varrow::portmapper::pcp {

inline constexpr std::uint16_t kServerPort = 5351;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kOpMap = 1;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::size_t kMapSize = 60;  // header 24, MAP body 36

using Nonce = std::array<std::uint8_t, 12>;

struct MapRequest {
  std::uint32_t lifetime = 0;  // seconds; 0 deletes the mapping
  boost::asio::ip::address_v4 client;
  Nonce nonce{};
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_port = 0;
  boost::asio::ip::address_v4 suggested_ip;
};

struct MapResponse {
  std::uint8_t result = 0;  // 0: success
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  Nonce nonce{};
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  boost::asio::ip::address_v4 external_ip;
};

std::vector<std::uint8_t> encode(const MapRequest& r);
std::vector<std::uint8_t> encode(const MapResponse& r);
// None for anything that is not a well-formed UDP MAP message of its kind.
std::optional<MapRequest> decode_request(std::span<const std::uint8_t> b);
std::optional<MapResponse> decode_response(std::span<const std::uint8_t> b);

}  // namespace varrow::portmapper::pcp
