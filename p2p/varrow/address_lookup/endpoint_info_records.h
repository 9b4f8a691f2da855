// Endpoint information as DNS TXT records, both ways: the texts
// "relay=URL", "addr=SOCKET ADDRESS" (or a custom address) and
// "user-data=TEXT", under the record name `_varrow` in the zone of the
// endpoint's key (signed endpoint records) or `_varrow.<z-base-32 id>.`
// under a DNS origin domain.
//
// Reading: a text is split at its first "="; its value runs to the end of
// the text (URLs and user data may hold "="). A text without "=" or with
// any other key fails the whole answer; values that do not parse are
// skipped.
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "varrow/address_lookup/endpoint_data.h"
#include "varrow/address_lookup/signed_packet.h"
#include "varrow/key.h"

namespace varrow::address_lookup {

inline constexpr std::string_view kRecordLabel = "_varrow";
inline constexpr std::string_view kRelayKey = "relay";
inline constexpr std::string_view kAddrKey = "addr";
inline constexpr std::string_view kUserDataKey = "user-data";
// A longer "user-data" value reads back as no user data.
inline constexpr std::size_t kMaxUserDataLength = 245;

// The z-base-32 form of the id's 32 key bytes (52 characters).
std::string z32_id(const EndpointId& id);
// "_varrow.<z32 id>": the record name inside a signed endpoint record.
std::string signed_record_name(const EndpointId& id);
// "_varrow.<z32 id>.<origin>", fully qualified with a final dot.
std::string dns_record_name(const EndpointId& id, std::string_view origin_domain);

// One text per attribute: relay URLs, then IP and custom addresses, in the
// data's order, then the user data.
std::vector<std::string> to_txt_texts(const EndpointData& data);

// Errors: a text without "=", or with a key that is none of the three.
support::Result<EndpointData> endpoint_data_from_texts(std::span<const std::string> texts);

// The signed endpoint record of `data` under `key`, each record with `ttl`
// seconds, stamped now. Errors: PkarrError::Encoding (too much to fit).
support::Result<SignedPacket> to_signed_packet(const EndpointData& data, const SecretKey& key,
                                               std::uint32_t ttl);
// The endpoint info of a verified record: its key's id, with the data of
// its `_varrow` records (other names are ignored). Errors: as
// endpoint_data_from_texts.
support::Result<EndpointInfo> endpoint_info_from_signed_packet(const SignedPacket& packet);

}  // namespace varrow::address_lookup
