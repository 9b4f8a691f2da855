/*
 * Converts endpoint data to attribute texts and back, and carries those texts in signed packets.
 * Writing goes from the address set to texts, then to records that share one name; reading picks
 * the records with that name and hands their texts to the parser. Both directions derive the name
 * from the key, so records under another key's name are left out. The DNS lookup uses the same
 * parser on texts from a resolver.
 */
#include "varrow/address_lookup/endpoint_info_records.h"

#include <fmt/format.h>

#include "support/encoding.h"
#include "support/utf8.h"
#include "varrow/address_lookup/pkarr_error.h"

namespace varrow::address_lookup {

std::string z32_id(const EndpointId& id) {
  return support::base32_encode(id.bytes(), support::Base32::ZBase32);
}

std::string signed_record_name(const EndpointId& id) {
  return fmt::format("{}.{}", kRecordLabel, z32_id(id));
}

std::string dns_record_name(const EndpointId& id, std::string_view origin_domain) {
  std::string name = fmt::format("{}.{}.{}", kRecordLabel, z32_id(id), origin_domain);
  // An origin with or without its final dot gives the same name: "dns.example" and "dns.example."
  // both end in ".dns.example.".
  if (name.back() != '.') name.push_back('.');
  return name;
}

std::vector<std::string> to_txt_texts(const EndpointData& data) {
  std::vector<std::string> out;
  for (const auto& a : data.addrs) {
    switch (a.kind()) {
      case TransportAddr::Kind::Relay:
        out.push_back(fmt::format("{}={}", kRelayKey, a.relay().as_str()));
        break;
      case TransportAddr::Kind::Ip:
        out.push_back(fmt::format("{}={}", kAddrKey, a.ip().to_string()));
        break;
      // Custom addresses share the key of IP addresses; the reader tells them apart by trying the
      // IP form first.
      case TransportAddr::Kind::Custom:
        out.push_back(fmt::format("{}={}", kAddrKey, a.custom().to_string()));
        break;
    }
  }
  if (data.user_data) out.push_back(fmt::format("{}={}", kUserDataKey, *data.user_data));
  return out;
}

support::Result<EndpointData> endpoint_data_from_texts(std::span<const std::string> texts) {
  // Values are sorted by key first and parsed after the loop, so a bad text anywhere fails the
  // call before any value is parsed. The views point into `texts`, which must stay unchanged until
  // the end.
  std::vector<std::string_view> relays, addrs, user_data;
  for (const auto& text : texts) {
    auto eq = text.find('=');
    if (eq == std::string::npos) {
      return support::fail(
          fmt::format("invalid endpoint info record {}: no \"=\"", support::debug_quoted(text)));
    }
    std::string_view key = std::string_view(text).substr(0, eq);
    std::string_view value = std::string_view(text).substr(eq + 1);
    if (key == kRelayKey) {
      relays.push_back(value);
    } else if (key == kAddrKey) {
      addrs.push_back(value);
    } else if (key == kUserDataKey) {
      user_data.push_back(value);
    } else {
      return support::fail(
          fmt::format("invalid endpoint info record: unknown key {}", support::debug_quoted(key)));
    }
  }
  EndpointData data;
  for (auto v : relays) {
    if (auto url = RelayUrl::parse(v)) data.addrs.insert(TransportAddr(std::move(*url)));
  }
  for (auto v : addrs) {
    if (auto ip = SocketAddr::parse(v)) {
      data.addrs.insert(TransportAddr(*ip));
    } else if (auto custom = CustomAddr::parse(v)) {
      data.addrs.insert(TransportAddr(std::move(*custom)));
    }
  }
  // Only the first user data counts: when it is too long, a later, shorter one does not take its
  // place.
  if (!user_data.empty() && user_data.front().size() <= kMaxUserDataLength) {
    data.user_data = std::string(user_data.front());
  }
  return data;
}

support::Result<SignedPacket> to_signed_packet(const EndpointData& data, const SecretKey& key,
                                               std::uint32_t ttl) {
  std::vector<dns::TxtRecord> records;
  std::string name = signed_record_name(key.public_key());
  for (auto& text : to_txt_texts(data))
    records.push_back(dns::TxtRecord{name, ttl, std::move(text)});
  auto packet = SignedPacket::sign(key, records, now_timestamp_us());
  if (!packet) return support::fail(pkarr_error(PkarrError::Encoding, std::move(packet).error()));
  return packet;
}

support::Result<EndpointInfo> endpoint_info_from_signed_packet(const SignedPacket& packet) {
  std::string name = signed_record_name(packet.public_key());
  std::vector<std::string> texts;
  for (const auto& r : packet.records()) {
    // With no matching record the list stays empty, which parses to empty data and not to an
    // error.
    if (dns::same_name(r.name, name)) texts.push_back(r.text);
  }
  QIV_TRY(auto data, endpoint_data_from_texts(texts));
  return EndpointInfo{packet.public_key(), std::move(data)};
}

}  // namespace varrow::address_lookup
