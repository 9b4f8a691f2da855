// The relay servers an endpoint may use: `RelayConfig` (a relay server's
// URL, its optional QUIC address-discovery port and optional access token)
// and `RelayMap`, a map from relay URL to shared configuration ordered by
// URL. The relay transport and the endpoint's relay operations act on one
// map, so a map is a shared handle: copies refer to the same entries.
// `deep_copy` makes an independent map.
//
// Thread-safety: every RelayMap operation may be called from any thread
// (one read-write lock per map); configurations are immutable once shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/addr/relay_url.h"

namespace varrow {

struct RelayConfig {
  RelayUrl url;
  // The UDP port on which the relay answers QUIC address discovery.
  std::optional<std::uint16_t> quic_port;
  // Presented to relays that admit only known clients; never printed.
  std::optional<std::string> access_token;

  bool operator==(const RelayConfig&) const = default;
  // "RelayConfig { url: .., quic_port: .., access_token: .. }" with the
  // token shown as "<redacted>".
  std::string debug() const;
};

using SharedRelayConfig = std::shared_ptr<const RelayConfig>;

// The longest access token the relay protocol carries.
inline constexpr std::size_t kMaxRelayAccessTokenLen = 4096;
// Whether `token` can be presented to a relay: "access token of N bytes is
// longer than the 4096 a relay takes" otherwise. Checked wherever a token
// enters, so that a dial never meets one it cannot send.
support::Status check_relay_access_token(std::string_view token);

class RelayMap {
 public:
  RelayMap();  // a new empty map
  static RelayMap from_configs(std::vector<RelayConfig> configs);

  // A new map holding the same entries.
  RelayMap deep_copy() const;

  // Stores `config` under `url`; returns the configuration it replaced.
  std::optional<SharedRelayConfig> insert(const RelayUrl& url, SharedRelayConfig config);
  std::optional<SharedRelayConfig> remove(const RelayUrl& url);
  std::optional<SharedRelayConfig> get(const RelayUrl& url) const;
  bool contains(const RelayUrl& url) const;

  // Snapshots, in URL order.
  std::vector<RelayUrl> urls() const;
  std::vector<SharedRelayConfig> relays() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Whether both handles refer to the same map.
  bool same_map(const RelayMap& other) const { return state_ == other.state_; }

 private:
  struct State {
    mutable std::shared_mutex mutex;
    std::map<RelayUrl, SharedRelayConfig> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace varrow
