#include "serve/tasks/relayed.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace qiv_p2p::serve {

namespace {

// At most one pair per device; a handful of devices, so a list.
struct Relayed {
  std::mutex lock;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> since;
};

Relayed& relayed() {
  static Relayed record;
  return record;
}

}  // namespace

void note_path(std::string_view id, const nlohmann::json& path, bool gone,
               std::chrono::steady_clock::time_point now) {
  const bool via_relay =
      !gone && path.is_object() && path.value("via", nlohmann::json()) == "relay";
  auto& record = relayed();
  std::lock_guard guard(record.lock);
  auto it = std::find_if(record.since.begin(), record.since.end(),
                         [&](const auto& p) { return p.first == id; });
  if (it != record.since.end()) {
    // Still relayed: the first instant stands, so the hint measures the
    // whole stretch on the relay.
    if (!via_relay) record.since.erase(it);
    return;
  }
  if (via_relay) record.since.emplace_back(std::string(id), now);
}

void note_path(std::string_view id, const nlohmann::json& path, bool gone) {
  note_path(id, path, gone, std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> relayed_since(std::string_view id) {
  auto& record = relayed();
  std::lock_guard guard(record.lock);
  for (const auto& [device, since] : record.since) {
    if (device == id) return since;
  }
  return std::nullopt;
}

}  // namespace qiv_p2p::serve
