#include "serve/control/identity.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "base/devices.h"
#include "base/json_members.h"
#include "base/people.h"
#include "base/store.h"
#include "serve/build_text.h"
#include "serve/tasks/dial.h"
#include "serve/tasks/introductions.h"
#include "support/async/asio_error.h"
#include "support/async/pause.h"
#include "support/async/select.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"
#include "varrow/addr/endpoint_addr_json.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using support::async::BroadcastReceiver;
using support::async::Lagged;

// A storm of change notices costs one snapshot per this much at most.
constexpr std::chrono::milliseconds kCoalesce{250};

using qiv_p2p_base::json_members::member_or_null;

json device_entry(const Service& node, const qiv_p2p_base::store::Device& device,
                  const std::vector<std::string>& older,
                  const std::map<std::string, std::uint64_t>& seen) {
  json entry = {{"id", device.id}, {"name", device.name}, {"kind", device.kind}};
  auto held = node.paths.find(device.id);
  entry["online"] = held != node.paths.end();
  entry["path"] = nullptr;
  entry["hint"] = nullptr;
  if (held != node.paths.end()) {
    const json& path = held->second.path;
    entry["path"] = {{"addr", member_or_null(path, "addr")}, {"via", member_or_null(path, "via")}};
    if (auto hint = firewall_hint(node.endpoint, device, path)) {
      if (hint->is_object()) hint->erase("rtt_ms");
      entry["hint"] = std::move(*hint);
    }
  }
  if (std::find(older.begin(), older.end(), device.id) != older.end()) {
    entry["build"] = "older";
  } else {
    entry["build"] = device.build ? json(*device.build) : json(nullptr);
  }
  auto when = seen.find(device.id);
  entry["seen"] = when == seen.end() ? json(nullptr) : json(when->second);
  return entry;
}

using TalkCounts = std::map<std::string, std::size_t>;

// The said lines of every talk; the talk files are read on the blocking
// pool.
Task<TalkCounts> talk_counts(Service& node) {
  co_return co_await node.blocking([] {
    TalkCounts counts;
    for (const auto& talk : qiv_p2p_talk::StoredTalk::all()) counts[talk->id()] = talk->said_count();
    return counts;
  });
}

// What ended one wait of a watch session.
struct Wake {
  bool change = false;  // a change notice, or word that notices were missed
  bool over = false;    // the change signal is gone: the node is going away
  std::optional<json> event;
};

// Waits for the change signal or the event broadcast, whichever speaks
// first. An event broadcast that reports missed events or has closed is
// left out for the rest of this wait.
Task<Wake> next_wake(BroadcastReceiver<Changed>& changes, BroadcastReceiver<json>& events) {
  bool events_heard = true;
  while (true) {
    Wake wake;
    if (!events_heard) {
      auto change = co_await changes.recv();
      if (change) {
        wake.change = true;
      } else if (!support::async::is_cancelled(change.error())) {
        wake.over = true;
      }
    } else {
      auto [change, event] = co_await support::async::select(changes.recv(), events.recv());
      if (change) {
        if (*change) {
          wake.change = true;
        } else if (!support::async::is_cancelled(change->error())) {
          wake.over = true;
        }
      }
      if (event) {
        if (*event && std::holds_alternative<json>(**event)) {
          wake.event = std::move(std::get<json>(**event));
        } else if (*event || !support::async::is_cancelled(event->error())) {
          events_heard = false;
        }
      }
    }
    if (wake.change || wake.over || wake.event) co_return wake;
  }
}

}  // namespace

Task<json> state(Service& node) {
  auto guard = co_await node.paths_lock.lock();
  json devices = json::array();
  json people = json::array();
  // The lock fails only when this very wait is cancelled; nobody will read
  // the snapshot then.
  if (guard) {
    std::vector<std::string> older = older_devices();
    auto seen = qiv_p2p_base::store::seen();
    for (const auto& device : qiv_p2p_base::store::devices()) {
      devices.push_back(device_entry(node, device, older, seen));
    }
    for (const auto& person : qiv_p2p_base::people::all()) {
      people.push_back({{"id", person.id},
                        {"kind", person.kind},
                        {"name", person.name},
                        {"online", node.paths.contains(person.id)}});
    }
  }
  json me = {{"build", std::string(kBuild)},
             {"id", node.endpoint.id().to_string()},
             {"name", qiv_p2p_base::store::my_name()}};
  json snapshot = json::object();
  snapshot["ev"] = "state";
  snapshot["me"] = std::move(me);
  snapshot["devices"] = std::move(devices);
  snapshot["people"] = std::move(people);
  co_return snapshot;
}

Task<support::Status> id_command(Session& session, const json&) {
  Service& node = session.node();
  // The answer changes only with the address and the name: each worker
  // keeps the last line it made and writes it again while both stand, so
  // a session costs no JSON of its own. Copied out before the write, which
  // may resume on another thread.
  struct Made {
    std::optional<varrow::EndpointAddr> addr;
    std::string name;
    std::string line;
  };
  thread_local Made last;
  varrow::EndpointAddr addr = node.endpoint.addr();
  std::string name = qiv_p2p_base::store::my_name();
  if (!last.addr || *last.addr != addr || last.name != name) {
    json done = {{"ev", "done"},
                 {"addr", json::parse(varrow::to_json_value(addr).dump())},
                 {"build", std::string(kBuild)},
                 {"id", node.endpoint.id().to_string()},
                 {"name", name}};
    last.line = event_line(done);
    last.addr = std::move(addr);
    last.name = std::move(name);
  }
  std::string line = last.line;
  co_return co_await session.say_line(line);
}

Task<support::Status> watch_command(Session& session, const json&) {
  std::shared_ptr<Service> node = session.node_ptr();
  auto changes = node->changed.subscribe();
  auto events = node->events.subscribe();
  TalkCounts counts = co_await talk_counts(*node);
  json last = nullptr;
  while (true) {
    json snapshot = co_await state(*node);
    if (snapshot != last) {
      auto wrote = co_await session.say(snapshot);
      if (!wrote) co_return wrote;
      last = std::move(snapshot);
    }

    TalkCounts now = co_await talk_counts(*node);
    for (const auto& [id, said] : now) {
      auto before = counts.find(id);
      if (before != counts.end() && said <= before->second) continue;
      json grew = {{"ev", "talk"}, {"talk", id}};
      auto wrote = co_await session.say(grew);
      if (!wrote) co_return wrote;
    }
    counts = std::move(now);

    Wake wake = co_await next_wake(changes, events);
    if (wake.over) co_return support::Status();
    if (wake.event) {
      auto wrote = co_await session.say(*wake.event);
      if (!wrote) co_return wrote;
    }
    if (wake.change) {
      // Whatever else changes in the pause shows in the one snapshot after
      // it; the notices it raised are dropped with the old subscription.
      co_await support::async::pause(kCoalesce);
      changes = node->changed.subscribe();
    }
  }
}

}  // namespace qiv_p2p::serve
