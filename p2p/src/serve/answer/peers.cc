#include "serve/answer/peers.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/devices.h"
#include "base/people.h"
#include "base/store.h"
#include "base/white_space.h"
#include "home/house.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {

namespace {

// The away filter's look for a house path: this many runs, this far apart,
// so a peer reached only from outside is refused about 6 s after its
// handshake (paths within the house may open a moment after it).
constexpr int kHouseLooks = 30;
constexpr std::chrono::milliseconds kHouseLookGap{200};

constexpr std::chrono::milliseconds kPathPoll{50};

bool house_path(Service& node, const varrow::endpoint::Connection& connection) {
  auto snapshot = connection.path_snapshot();
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const auto& remote = snapshot[i].remote();
    if (!remote.is_ip()) continue;
    const auto& ip = remote.ip().ip();
    if (in_house(ip) || same_prefix(node.endpoint, ip)) return true;
  }
  return false;
}

}  // namespace

Task<bool> known(Service& node, std::string_view peer) {
  if (qiv_p2p_base::store::is_own_device(peer)) co_return true;
  if (qiv_p2p_base::people::is_person(peer)) co_return true;
  auto guard = co_await node.circle_lock.lock();
  if (!guard || !node.circle) co_return false;
  co_return node.circle->state().members.contains(std::string(peer));
}

nlohmann::json path(const varrow::endpoint::Connection& connection) {
  auto snapshot = connection.path_snapshot();
  auto selected = snapshot.selected();
  if (!selected) return nullptr;
  const auto& remote = selected->remote();
  nlohmann::json rtt = nullptr;
  if (auto measured = selected->rtt()) rtt = static_cast<double>(measured->count()) / 1e6;
  return nlohmann::json{{"addr", remote.to_string()},
                        {"rtt_ms", rtt},
                        {"via", remote.is_relay() ? "relay" : "direct"}};
}

// The path of a connection just dialed. The remote's state actor records
// the selected path a moment after the dial returns, so it is waited for,
// briefly; a connection without one after that is described as null.
Task<nlohmann::json> dialed_path(const varrow::endpoint::Connection& connection) {
  for (int tries = 0; tries < 20; ++tries) {
    nlohmann::json described = path(connection);
    if (!described.is_null()) co_return described;
    // Polled as well as awaited: a change just before the wait would not
    // wake it.
    auto changed = co_await support::async::timeout(kPathPoll, connection.paths().changed());
    (void)changed;
  }
  co_return path(connection);
}

bool in_house(const varrow::IpAddr& addr) {
  return qiv_home::house::in_house(addr);
}

bool same_prefix(const std::vector<varrow::SocketAddr>& own, const varrow::IpAddr& addr) {
  if (!addr.is_v6()) return false;
  const auto& mine = addr.v6_octets();
  return std::any_of(own.begin(), own.end(), [&](const varrow::SocketAddr& s) {
    return s.is_v6() && std::equal(mine.begin(), mine.begin() + 8, s.ip().v6_octets().begin());
  });
}

bool same_prefix(const varrow::endpoint::Endpoint& endpoint, const varrow::IpAddr& addr) {
  if (!addr.is_v6()) return false;
  return same_prefix(endpoint.addr().ip_addrs(), addr);
}

std::filesystem::path circle_path() {
  return qiv_p2p_base::store::home() / "circle.log";
}

std::optional<std::vector<std::string>> away_list() {
  auto text = qiv_p2p_base::store::env_text("QIV_P2P_AWAY_ONLY");
  if (!text) return std::nullopt;
  std::vector<std::string> entries;
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    entries.emplace_back(qiv_p2p_base::trim_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return entries;
}

bool away_entry_admits(const std::vector<std::string>& entries, std::string_view peer) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return e.size() >= 8 && peer.starts_with(e); });
}

Task<bool> away_allows(Service& node, const varrow::endpoint::Connection& connection,
                       std::string_view peer) {
  auto entries = away_list();
  if (!entries) co_return true;
  if (std::find(entries->begin(), entries->end(), "devices") != entries->end() &&
      qiv_p2p_base::store::is_own_device(peer))
    co_return true;
  if (away_entry_admits(*entries, peer)) co_return true;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (int look = 0; look < kHouseLooks; ++look) {
    if (house_path(node, connection)) co_return true;
    timer.expires_after(kHouseLookGap);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return false;
}

}  // namespace qiv_p2p::serve
