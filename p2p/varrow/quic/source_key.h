// Who sent a datagram, for the shares of the endpoint's handshake places
// and Retries that one source may take: an IPv4 address, or an IPv6
// address's /64 (what one site is given, and so the least a host can have
// many of). A mapped address (a remote reached through a relay, one per
// relay and endpoint id, or a custom transport's address) is a source of its
// own by its whole address: they all lie under one /64 here, so keying them
// by it would make every relayed dial share one stranger's share.
// Plain values.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>

#include "varrow/quic/net_path.h"

namespace varrow::quic {

struct SourceKey {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const SourceKey&) const = default;
};

SourceKey source_key(const UdpAddr& from);

}  // namespace varrow::quic

template <>
struct std::hash<varrow::quic::SourceKey> {
  std::size_t operator()(const varrow::quic::SourceKey& k) const noexcept {
    std::size_t h = 0;
    for (auto b : k.bytes) h = h * 131 + b;
    return h;
  }
};
