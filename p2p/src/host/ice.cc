/*
 * Builds the ICE server list for a caller from three sources: a fixed list, the TURN service's
 * list and a login computed on the spot. `IceSettings::from_env` decides which sources exist, and
 * a source with bad input is left out without stopping the others. Fetched and borrowed lists
 * share one cache, whose entry is judged by its age and by whether this device holds the service's
 * key. `cf_servers` takes the cache lock and calls `fetch_locked` under it, so tasks arriving
 * during a fetch wait and then find its result.
 */
#include "host/ice.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/stamp.h"
#include "base/store.h"
#include "base/white_space.h"
#include "support/base64.h"
#include "support/utf8.h"
#include "varrow/net_report/http_client.h"
#include "varrow/socket/transports/relay/client.h"

namespace qiv_p2p::host {

namespace {

using nlohmann::json;
using std::chrono::seconds;

// A service list fetched here is good for 12 hours; one borrowed from an own
// device for 20; a device borrows again once its list is 6 hours old.
constexpr auto kFetchedFresh = seconds(43'200);
// Longer than `kBorrowAgain` on purpose: between 6 and 20 hours the old list is still served while
// `wants_turn` already asks for a new one, so a lender that is away for a while leaves no gap.
constexpr auto kBorrowedFresh = seconds(72'000);
constexpr auto kBorrowAgain = seconds(21'600);
// After a failed fetch the last list counts as fresh for another 5 minutes.
constexpr auto kRetryAfter = seconds(300);
constexpr auto kFetchTimeout = std::chrono::milliseconds(5000);
constexpr std::size_t kAnswerLimit = 1 << 20;
// Asks for logins that last 24 hours. A list fetched here is served for at most 12 hours after a
// success, so its logins then still have about half their life left for a call.
constexpr std::string_view kTtlBody = R"({"ttl": 86400})";

using qiv_p2p_base::stamp::say;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Returns the bytes as they are and sets `why` only on failure. An empty file gives an empty
// string, not an error, so callers test for emptiness themselves.
std::optional<std::string> read_file(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = support::Error::from_errno(errno).to_string();
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    why = "read failed";
    return std::nullopt;
  }
  return std::move(out).str();
}

bool has_controls(std::string_view text) {
  // The cast matters where `char` is signed: bytes from 0x80 up would be negative, compare below
  // 0x20 and make any non-ASCII text count as controls.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A key id goes into the request's path as it is, so only the characters a
// path segment carries unescaped may be in it.
bool path_safe(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  });
}

// The service's "iceServers": an array's elements, one other value as a
// list of one, nothing for null, a missing member or an answer that is not
// an object.
std::vector<json> servers_of(const json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("iceServers");
  if (it == answer.end() || it->is_null()) return {};
  if (it->is_array()) return std::vector<json>(it->begin(), it->end());
  return {*it};
}

// Roots the TURN client trusts: the system's, plus (for tests only) the
// certificate authority named by QIV_P2P_TEST_TURN_CA.
support::Result<std::shared_ptr<const varrow::socket::transports::relay::RelayTlsConfig>> turn_tls() {
  auto tls = std::make_shared<varrow::socket::transports::relay::RelayTlsConfig>();
  // Looked up again for each fetch. A named file that can't be read fails the fetch instead of
  // falling back to the system's roots alone.
  if (auto path = qiv_p2p_base::store::env_text("QIV_P2P_TEST_TURN_CA")) {
    std::string why;
    auto pem = read_file(*path, why);
    if (!pem) return support::fail(fmt::format("can't read {}: {}", *path, why));
    tls->extra_ca_pem = std::move(*pem);
  }
  return tls;
}

// POST {"ttl": 86400} with the bearer token.
varrow::net_report::HttpRequest credentials_request(varrow::RelayUrl url, const std::string& token) {
  return varrow::net_report::HttpRequest{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}},
      .body = std::vector<std::uint8_t>(kTtlBody.begin(), kTtlBody.end()),
  };
}

}  // namespace

IceSettings IceSettings::from_env() {
  namespace store = qiv_p2p_base::store;
  IceSettings s;
  if (auto text = store::env_text("QIV_P2P_ICE")) {
    try {
      s.static_ice = json::parse(*text);
    } catch (const json::exception&) {
      // Text that isn't JSON counts as no fixed servers. JSON of another kind than an array is
      // kept here and skipped later by `ice_for`.
      s.static_ice = json::array();
    }
  }
  // Both variables are needed: an address without a secret file leaves `turn_server` unset, with
  // nothing logged.
  if (auto url = store::env_text("QIV_P2P_TURN")) {
    if (auto path = store::env_text("QIV_P2P_TURN_SECRET_FILE")) {
      std::string why;
      if (auto bytes = read_file(*path, why)) {
        std::string secret = trim_ascii(*bytes);
        // An empty key would make logins anyone can compute.
        if (secret.empty()) {
          say(fmt::format("no TURN: {} holds no secret", *path));
        } else {
          s.turn_server = TurnServer{*url, std::move(secret)};
        }
      } else {
        say(fmt::format("no TURN: can't read {}: {}", *path, why));
      }
    }
  }
  if (auto key_id = store::env_text("QIV_P2P_CF_TURN_KEY_ID")) {
    if (auto path = store::env_text("QIV_P2P_CF_TURN_TOKEN_FILE")) {
      std::string why;
      auto text = read_file(*path, why);
      std::string token;
      // Unreadable or non-UTF-8 text leaves `token` empty, so the one test below catches these
      // cases together with a blank file.
      if (text && support::is_utf8(*text)) token = std::string(qiv_p2p_base::trim_white_space(*text));
      // A token goes into a request header: control characters there could
      // split the head.
      if (token.empty() || has_controls(token)) {
        say(fmt::format("no Cloudflare TURN: can't read {}", *path));
      } else {
        // The key id is only trimmed here; `fetch_locked` checks its characters before each
        // request. Until then `holds_service` is true, and this device won't borrow a list.
        s.turn_service = TurnService{std::string(qiv_p2p_base::trim_white_space(*key_id)), std::move(token)};
      }
    }
  }
  // Any other value, or none, keeps the default "all".
  if (store::env_text("QIV_P2P_ICE_POLICY") == std::optional<std::string>("relay")) s.policy = "relay";
  return s;
}

std::pair<std::string, std::string> turn_login_at(std::string_view secret, std::string_view name,
                                                  std::uint64_t lifetime, std::int64_t now_unix) {
  // A negative time counts as zero, which avoids a huge number from the cast to unsigned. With
  // `now_unix` 1000, `lifetime` 3600 and the name "host", the user name becomes "4600:host".
  const std::uint64_t expiry = now_unix < 0 ? lifetime : static_cast<std::uint64_t>(now_unix) + lifetime;
  std::string user = fmt::format("{}:{}", expiry, name);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // Signs exactly the user name that is returned, since the TURN server recomputes the HMAC from
  // the name it receives. The raw 20-byte digest is encoded, not its hex form.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &mac_len);
  std::string credential = support::base64_encode(support::ByteView(mac, mac_len));
  return {std::move(user), std::move(credential)};
}

std::pair<std::string, std::string> turn_login(std::string_view secret, std::string_view name,
                                               std::uint64_t lifetime) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return turn_login_at(secret, name, lifetime, std::chrono::duration_cast<seconds>(now).count());
}

Ice::Ice(IceSettings settings, std::shared_ptr<varrow::dns::DnsResolver> resolver, Clock clock)
    : settings_(std::move(settings)),
      resolver_(std::move(resolver)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

boost::asio::awaitable<std::vector<json>> Ice::cf_servers() {
  auto guard = co_await cache_lock_.lock();
  if (!guard) co_return std::vector<json>{};
  // Read after the lock is obtained, since the wait may have lasted a whole fetch and the cache
  // may be newer than this call.
  const auto now = clock_();
  // Without the key no request is made: a borrowed list is served below 20 hours of age, and from
  // then on the result is empty.
  if (!settings_.turn_service) {
    if (cache_ && now - cache_->at < kBorrowedFresh) co_return cache_->list;
    co_return std::vector<json>{};
  }
  if (cache_ && now - cache_->at < kFetchedFresh) co_return cache_->list;
  auto fetched = co_await fetch_locked();
  co_return fetched;
}

// The caller must hold `cache_lock_` and have checked that `turn_service` is set; both the cache
// and the optional are used here without a further test.
boost::asio::awaitable<std::vector<json>> Ice::fetch_locked() {
  using varrow::net_report::HttpClient;
  const auto& service = *settings_.turn_service;
  // A coroutine of its own, so that each early failure ends up in the one logging and fallback
  // path below.
  auto attempt = [&]() -> boost::asio::awaitable<support::Result<std::vector<json>>> {
    std::string base(kDefaultTurnApi);
    if (auto set = qiv_p2p_base::store::env_text("QIV_P2P_CF_TURN_API")) base = *set;
    if (!path_safe(service.key_id)) co_return support::fail("the TURN key id isn't a plain word");
    const std::string address =
        fmt::format("{}/v1/turn/keys/{}/credentials/generate-ice-servers", base, service.key_id);
    auto url = varrow::RelayUrl::parse(address);
    // The bearer token must never travel in the clear.
    if (!url || url->scheme() != "https")
      co_return support::fail(fmt::format("the TURN service's address isn't https: {}", address));
    QIV_CO_TRY(auto tls, turn_tls());
    QIV_CO_TRY(auto client, HttpClient::create(resolver_, std::move(tls), std::nullopt));
    auto request = credentials_request(std::move(*url), service.token);
    // Waits at most 5 seconds and limits the body to 1 MiB; tasks queued on the cache lock wait
    // along with this request.
    QIV_CO_TRY(auto response, co_await client.send(std::move(request), kFetchTimeout,
                                                   varrow::net_report::ReadBody::UpTo, kAnswerLimit));
    if (response.status < 200 || response.status > 299) {
      auto reason = varrow::net_report::reason_phrase(response.status);
      co_return support::fail(fmt::format("Cloudflare said {} {}", response.status,
                                          reason ? std::string(*reason) : std::string()));
    }
    json answer;
    try {
      answer = json::parse(response.body.begin(), response.body.end());
    } catch (const json::exception& e) {
      co_return support::fail(fmt::format("the answer isn't JSON: {}", e.what()));
    }
    // An answer without servers is still a success, so its empty list is cached for the full 12
    // hours.
    co_return servers_of(answer);
  };
  auto list = co_await attempt();
  if (list) {
    cache_ = Cached{clock_(), *list};
    co_return std::move(*list);
  }
  say(fmt::format("Cloudflare TURN: {}", list.error().to_string()));
  std::vector<json> last = cache_ ? cache_->list : std::vector<json>{};
  // Backdates the entry so the 12-hour test in `cf_servers` runs out soon: 43200 - 300 puts it
  // 42900 seconds in the past, leaving 300 seconds of freshness. With no earlier list an empty one
  // is stored, which spaces out retries just the same.
  cache_ = Cached{clock_() - (kFetchedFresh - kRetryAfter), last};
  co_return last;
}

// `name` is a view that is read after a wait, so the caller must keep its text alive until the
// coroutine finishes.
boost::asio::awaitable<json> Ice::ice_for(std::string_view name) {
  json servers = json::array();
  if (settings_.static_ice.is_array()) {
    for (const auto& s : settings_.static_ice) servers.push_back(s);
  }
  auto service = co_await cf_servers();
  for (auto& s : service) servers.push_back(std::move(s));
  if (settings_.turn_server) {
    // Made anew on each call and never cached, because the expiry counts from now and the user
    // name carries the caller's `name`.
    auto login = turn_login(settings_.turn_server->secret, name, 3600);
    servers.push_back(
        json{{"credential", login.second}, {"urls", settings_.turn_server->urls}, {"username", login.first}});
  }
  co_return json{{"policy", settings_.policy}, {"servers", std::move(servers)}};
}

boost::asio::awaitable<std::vector<json>> Ice::shared_list() {
  // Tested before `cf_servers`, which would otherwise return a borrowed list on a device without
  // the key.
  if (!holds_service()) co_return std::vector<json>{};
  co_return co_await cf_servers();
}

boost::asio::awaitable<bool> Ice::wants_turn() {
  if (holds_service()) co_return false;
  auto guard = co_await cache_lock_.lock();
  if (!guard) co_return false;
  // The order guards the access: `cache_` is read only once it is known to hold a value. At
  // exactly 6 hours the answer is already true.
  co_return !cache_ || cache_->list.empty() || clock_() - cache_->at >= kBorrowAgain;
}

boost::asio::awaitable<void> Ice::take_turn(std::vector<json> list) {
  // An empty list is dropped so that it can't replace a usable one. On a device with the key, a
  // borrowed entry would look fresh to `cf_servers` and put off its own fetch.
  if (holds_service() || list.empty()) co_return;
  auto guard = co_await cache_lock_.lock();
  if (!guard) co_return;
  // The age counts from the arrival here, which restarts both the 6-hour and the 20-hour limit.
  cache_ = Cached{clock_(), std::move(list)};
}

}  // namespace qiv_p2p::host
