#include "serve/tasks/presence.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "base/devices.h"
#include "base/people.h"
#include "serve/answer/peers.h"
#include "serve/features/outbox.h"
#include "serve/protocols.h"
#include "serve/tasks/catch_up.h"
#include "serve/tasks/dial.h"
#include "serve/tasks/introductions.h"
#include "serve/tasks/relayed.h"
#include "serve/times.h"
#include "support/async/pause.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {

namespace {

using qiv_p2p_base::store::Device;
using namespace std::chrono_literals;

// Network bounds of the presence dials; they measure the network, not the
// user, so the test setting leaves them alone.
constexpr auto kFirstDial = 15s;
constexpr auto kRedial = 10s;
// The pause between losing the last connection and the one redial.
constexpr std::chrono::seconds kRedialPause{2};

// "via" and "addr" of a stored path; none where it has no such member.
struct Where {
  std::optional<nlohmann::json> via;
  std::optional<nlohmann::json> addr;
  bool operator==(const Where&) const = default;
};

Where where_of(const nlohmann::json& path) {
  Where where;
  if (!path.is_object()) return where;
  if (auto it = path.find("via"); it != path.end()) where.via = *it;
  if (auto it = path.find("addr"); it != path.end()) where.addr = *it;
  return where;
}

Task<void> reach_task(std::shared_ptr<Service> node, Device device) {
  auto connection =
      co_await support::async::timeout(kFirstDial, dial(node->endpoint, device, alpn::kHere));
  if (!connection) co_return;
  if (qiv_p2p_base::store::is_own_device(device.id)) meet_later(node, device);
  co_await hold(std::move(node), std::move(*connection), device.id);
}

}  // namespace

void reach(const std::shared_ptr<Service>& node, Device device) {
  node->spawn("presence", reach_task(node, std::move(device)));
}

Task<bool> mark(Service& node, const std::string& id, nlohmann::json path, std::int32_t delta) {
  std::uint32_t old_holds = 0;
  std::uint32_t new_holds = 0;
  bool changed = false;
  {
    auto guard = co_await node.paths_lock.lock();
    if (!guard) co_return false;
    PathEntry& entry = node.paths[id];
    old_holds = entry.holds;
    Where before = where_of(entry.path);
    std::int64_t holds = std::int64_t{old_holds} + delta;
    new_holds = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(holds, 0, std::numeric_limits<std::uint32_t>::max()));
    entry.holds = new_holds;
    if (!path.is_null()) entry.path = std::move(path);
    // A new round-trip time alone is no change.
    changed = new_holds == 0 || old_holds == 0 || where_of(entry.path) != before;
    note_path(id, entry.path, new_holds == 0);
    if (new_holds == 0) node.paths.erase(id);
  }
  if (old_holds == 0 || new_holds == 0) {
    co_await node.blocking(
        [](const std::string& id) {
          qiv_p2p_base::store::saw(id);
          return true;
        },
        id);
  }
  if (changed) node.raise_changed();
  co_return new_holds == 0;
}

Task<void> hold(std::shared_ptr<Service> node, varrow::endpoint::Connection connection,
                std::string id) {
  while (true) {
    // Subscribed before the path is read, so a selection made in between
    // is not missed; and the selection made a moment after the connection
    // (dialed or accepted) is waited for, so the device is not shown online
    // without its path.
    auto events = connection.path_events();
    co_await mark(*node, id, co_await dialed_path(connection), +1);
    bool own = qiv_p2p_base::store::is_own_device(id);
    if (own) node->spawn("an outbox flush", keep_outbox(node, connection, id));
    if (Levelled::shared().begin(id)) node->spawn("a catch-up", catch_up(node, id, own));

    while (true) {
      // A notice of missed events counts as one event.
      auto event = co_await events.next();
      if (!event) break;
      co_await mark(*node, id, path(connection), 0);
    }
    // The events may end before the connection does.
    co_await connection.closed();

    bool gone = co_await mark(*node, id, nullptr, -1);
    if (!gone) co_return;
    auto fresh = qiv_p2p_base::people::by_id(id);
    if (!fresh) co_return;
    co_await support::async::pause(times::scaled(kRedialPause));
    auto redialled =
        co_await support::async::timeout(kRedial, dial(node->endpoint, *fresh, alpn::kHere));
    if (!redialled) co_return;
    connection = std::move(*redialled);
  }
}

std::vector<std::string> Waits::due(Instant now, const std::set<std::string>& connected,
                                    const std::vector<std::string>& ids) {
  std::erase_if(entries_, [&](const auto& entry) { return connected.contains(entry.first); });
  std::vector<std::string> result;
  for (const auto& id : ids) {
    auto [it, fresh] = entries_.try_emplace(id, Entry{now, pass_});
    Entry& entry = it->second;
    if (now < entry.due) continue;
    entry.wait = std::min(entry.wait * 2, cap_);
    entry.due = now + entry.wait;
    result.push_back(id);
  }
  return result;
}

Task<void> presence_loop(std::shared_ptr<Service> node) {
  Waits waits(times::scaled(kPresencePass), times::scaled(kPresenceWaitCap));
  while (true) {
    co_await support::async::pause(times::scaled(kPresencePass));
    if (node->endpoint.is_closed()) co_return;
    std::set<std::string> connected;
    {
      auto guard = co_await node->paths_lock.lock();
      if (!guard) co_return;
      for (const auto& [id, entry] : node->paths) connected.insert(id);
    }
    std::vector<Device> candidates;
    for (auto& device : qiv_p2p_base::store::devices()) {
      if (!connected.contains(device.id)) candidates.push_back(std::move(device));
    }
    for (auto& device : qiv_p2p_base::people::all()) {
      if (!connected.contains(device.id)) candidates.push_back(std::move(device));
    }
    std::vector<std::string> ids;
    for (const auto& device : candidates) ids.push_back(device.id);
    auto due = waits.due(std::chrono::steady_clock::now(), connected, ids);
    std::set<std::string> dial_now(due.begin(), due.end());
    for (auto& device : candidates) {
      if (dial_now.erase(device.id) != 0) reach(node, std::move(device));
    }
  }
}

}  // namespace qiv_p2p::serve
