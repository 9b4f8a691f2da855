// ICE servers for the WebRTC calls of the local pages and of guests: a fixed
// list from the environment, short-lived TURN logins fetched from the
// outside TURN service (Cloudflare Realtime TURN) by the device that holds
// its key, and a time-limited login for a TURN server of the owner's own,
// computed here from a shared secret (the TURN REST API's scheme: the user
// name is an expiry time, a colon and a name; the password is the Base64
// of an HMAC-SHA1 of the user name under the secret).
//
// `Ice` owns the settings (read once, from the environment) and the cache
// of the service's list. Devices without the service's key borrow the
// list from an own device that holds it ("brannoc/ice/1"); what they
// borrow goes into the same cache and is never passed on.
//
// Thread-safety: every operation may run at once from any task; the cache
// sits behind an asynchronous mutex, held across a whole fetch when this
// device holds the service's key so that at most one request is in flight,
// and so taken with no other lock of the page side held (hall.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/mutex.h"

namespace varrow::dns {
class DnsResolver;
}

namespace qiv_p2p::host {

// The TURN service's API when QIV_P2P_CF_TURN_API is not set.
inline constexpr std::string_view kDefaultTurnApi = "https://rtc.live.cloudflare.com";

struct TurnServer {
  std::string urls;    // QIV_P2P_TURN as it is
  std::string secret;  // the secret file's bytes without white space around them
};

struct TurnService {
  std::string key_id;
  std::string token;  // the bearer token; never logged
};

struct IceSettings {
  nlohmann::json static_ice = nlohmann::json::array();
  std::optional<TurnServer> turn_server;
  std::optional<TurnService> turn_service;
  std::string policy = "all";

  // From QIV_P2P_ICE, QIV_P2P_TURN, QIV_P2P_TURN_SECRET_FILE,
  // QIV_P2P_CF_TURN_KEY_ID, QIV_P2P_CF_TURN_TOKEN_FILE and
  // QIV_P2P_ICE_POLICY. A secret or token file that cannot be read, or
  // holds only white space, is logged and leaves its source out.
  static IceSettings from_env();
};

// The login for the owner's TURN server: (user name, credential), expiring
// `lifetime` seconds after `now_unix` (seconds since the Unix epoch).
std::pair<std::string, std::string> turn_login_at(std::string_view secret, std::string_view name,
                                                  std::uint64_t lifetime, std::int64_t now_unix);
// The same at the wall clock's time (an expiry of `lifetime` when the clock
// reads before the epoch).
std::pair<std::string, std::string> turn_login(std::string_view secret, std::string_view name,
                                               std::uint64_t lifetime);

class Ice {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `resolver` resolves the TURN service's host (may be null when its
  // address is an IP literal). `clock` is the monotonic clock of the
  // cache's ages; tests give their own.
  Ice(IceSettings settings, std::shared_ptr<varrow::dns::DnsResolver> resolver, Clock clock = {});

  const IceSettings& settings() const { return settings_; }
  bool holds_service() const { return settings_.turn_service.has_value(); }

  // The service's list: fetched by this device when it holds the key (a
  // success is kept 12 hours, a failure gives the last good list for 5
  // minutes), else the list borrowed from an own device (kept 20 hours).
  // Never fails; failures are logged.
  boost::asio::awaitable<std::vector<nlohmann::json>> cf_servers();

  // {"policy", "servers"}: the static servers, the service's, then a login
  // for the owner's TURN server under `name` for an hour.
  boost::asio::awaitable<nlohmann::json> ice_for(std::string_view name);

  // What this device hands an own device that asks: the service's list
  // when it holds the key, else an empty list (borrowed lists are never
  // passed on).
  boost::asio::awaitable<std::vector<nlohmann::json>> shared_list();

  // Whether this device should borrow a list: it holds no key and its
  // cache is empty, empty-listed or at least six hours old.
  boost::asio::awaitable<bool> wants_turn();
  // Keeps a borrowed, non-empty list (ignored when this device holds the
  // key).
  boost::asio::awaitable<void> take_turn(std::vector<nlohmann::json> list);

 private:
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::vector<nlohmann::json> list;
  };

  boost::asio::awaitable<std::vector<nlohmann::json>> fetch_locked();

  const IceSettings settings_;
  const std::shared_ptr<varrow::dns::DnsResolver> resolver_;
  const Clock clock_;
  support::async::Mutex cache_lock_;
  std::optional<Cached> cache_;  // guarded by cache_lock_
};

}  // namespace qiv_p2p::host
