/*
 * Brings one folder up to date on one device at a time. A request, whether from the push loop, the
 * catch-up step or a direct call, goes through sync_folder_soon, which spawns runs() only when no
 * task is already working on that root and device. That task repeats run_once until no further
 * request is waiting, logging each outcome. Connections live in one process-wide table shared by
 * all runs, so syncs of different folders to one device can reuse the same connection.
 */
#include "serve/features/folder_sync.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "base/devices.h"
#include "base/stamp.h"
#include "p2p-versions/node_keeper.h"
#include "p2p-versions/signals.h"
#include "serve/features/kept_connections.h"
#include "serve/features/versions_give.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/timeout.h"
#include "support/log.h"
#include "varrow/quic/error.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using varrow::endpoint::Connection;
using namespace std::chrono_literals;

constexpr auto kDial = 10s;
constexpr int kTries = 2;

// FOLDER_CONNS: one kept connection per device.
KeptConnections& conns() {
  static KeptConnections FOLDER_CONNS;
  return FOLDER_CONNS;
}

// The device is looked up afresh on each run, so an id no longer in the devices list is turned
// down before any dialling.
Task<support::Result<json>> run_once(std::shared_ptr<Service> node, const std::string& root,
                                     const std::string& id) {
  std::optional<qiv_p2p_base::store::Device> device;
  for (auto& d : qiv_p2p_base::store::devices()) {
    if (d.id == id) {
      device = std::move(d);
      break;
    }
  }
  if (!device) co_return support::fail("not one of the linked devices");
  // With kTries at 2, a kept connection that breaks on attempt 1 is dropped and attempt 2 can
  // dial; a second break ends the run. A failed dial returns at once and gets no second attempt.
  for (int attempt = 1;; ++attempt) {
    std::optional<Connection> connection = conns().get(id);
    if (!connection) {
      auto dialed =
          co_await support::async::timeout(kDial, dial(node->endpoint, *device, alpn::kVersions));
      if (!dialed) {
        if (dialed.error().is(support::CommonError::TimedOut)) co_return support::fail("no answer");
        co_return std::unexpected(std::move(dialed.error()));
      }
      conns().keep(node, id, *dialed);
      connection = std::move(*dialed);
    }
    auto given = co_await give(node, *connection, root);
    // Errors that don't point to the connection are returned as they are, and the connection stays
    // kept for the next run.
    if (given || !broken_connection(given.error())) co_return given;
    conns().drop(id);
    if (attempt == kTries) co_return support::fail(device->name + " didn't answer");
  }
}

void say_outcome(const std::string& root, const std::string& id,
                 const support::Result<json>& outcome) {
  std::string head = fmt::format("{} versions: {} to {}", qiv_p2p_base::stamp::stamp(),
                                 root.substr(0, 8), id.substr(0, 8));
  if (!outcome) {
    support::log::print_err("{}: not given ({})\n", head, outcome.error().to_string());
    return;
  }
  // Results where nothing moved stay silent; a missing "how" is logged as "?" and a missing "sent"
  // as "null".
  auto how = outcome->find("how");
  if (how != outcome->end() && how->is_string() && (*how == "same" || *how == "nothing yet"))
    return;
  std::string how_text = how != outcome->end() && how->is_string() ? how->get<std::string>() : "?";
  auto sent = outcome->find("sent");
  std::string sent_text = sent != outcome->end() ? sent->dump() : "null";
  support::log::print_err("{}: {} ({} objects)\n", head, how_text, sent_text);
}

Task<void> runs(std::shared_ptr<Service> node, std::string root, std::string id) {
  const SoonKey key{root, id};
  for (;;) {
    auto outcome = co_await run_once(node, root, id);
    say_outcome(root, id, outcome);
    // True means another request came in during the run, so the loop goes round once more with the
    // same key.
    if (!soon_ran(folder_runs(), key, outcome.has_value())) co_return;
  }
}

Task<void> folder_push(std::shared_ptr<Service> node, qiv_p2p_versions::Pushed pushed) {
  for (;;) {
    auto root = co_await pushed.next();
    if (!root) co_return;
    std::vector<std::string> ids;
    {
      // Ids are copied out so the paths lock is released before any sync starts. If the lock isn't
      // obtained, the list stays empty and this root is pushed to no device.
      auto guard = co_await node->paths_lock.lock();
      if (guard) {
        for (const auto& [id, _] : node->paths) ids.push_back(id);
      }
    }
    for (const auto& id : ids) (void)sync_folder_soon(node, *root, id);
  }
}

}  // namespace

bool broken_connection(const support::Error& e) {
  if (e.find(varrow::quic::connection_error_category()) != nullptr) return true;
  // The text match is case-sensitive and catches errors that carry no transport category.
  return e.to_string().find("connection") != std::string::npos;
}

support::async::OneshotReceiver<bool> sync_folder_soon(std::shared_ptr<Service> node,
                                                       std::string root, std::string device_id) {
  auto asked = soon(folder_runs(), SoonKey{root, device_id});
  if (asked.start) node->spawn("a folder sync", runs(node, std::move(root), std::move(device_id)));
  return std::move(asked.outcome);
}

void forget_folder_connection(const std::string& device_id) {
  if (auto closing = conns().take(device_id)) closing->close(0, "done");
}

Task<void> folder_catch_up(std::shared_ptr<Service> node, std::string id, bool own,
                           CatchUpPass& pass) {
  if (!own) co_return;
  std::vector<std::string> roots;
  try {
    roots = co_await node->blocking(qiv_p2p_versions::roots);
  } catch (const std::exception&) {
    roots.clear();  // the blocking run failed: this pass asks for no folder
  }
  // The receivers are handed to the pass; this step doesn't wait for the syncs itself.
  for (const auto& root : roots) pass.waiters.push_back(sync_folder_soon(node, root, id));
}

void start_folder_versions(const std::shared_ptr<Service>& node) {
  // A weak pointer keeps the registered callback from holding the service alive; once the service
  // is gone, the signal does nothing.
  qiv_p2p_versions::on_change([weak = std::weak_ptr<Service>(node)] {
    if (auto live = weak.lock()) live->raise_changed();
  });
  qiv_p2p_versions::keep_saving();
  node->spawn("the folder push", folder_push(node, qiv_p2p_versions::open()));
}

}  // namespace qiv_p2p::serve
