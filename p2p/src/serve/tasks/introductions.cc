/*
 * Swaps lists of known devices with another device and sends it call signals, two flows that share
 * the dial helper and the service. An introduction runs from `meet_later` through `introduce` to
 * `meet`, which dials, exchanges lists over one two-way stream and hands the answer to the merge;
 * `introduce` then turns the outcome into an entry in the older-device list, a removal from it or
 * a log line. A signal picks its target by name or key, reuses the connection in `node.calls` or
 * dials one, and writes to a one-way stream. A watcher for each dialled connection takes it out of
 * that map when it closes.
 */
#include "serve/tasks/introductions.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "base/people.h"
#include "base/stamp.h"
#include "serve/answer/meet.h"
#include "serve/answer/stream_read.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/log.h"

namespace qiv_p2p::serve {

namespace {

using qiv_p2p_base::store::Device;
using namespace std::chrono_literals;

// Network bounds; not scaled by the test setting.
constexpr auto kMeetDial = 15s;
constexpr auto kSignalDial = 10s;

std::mutex OLDER_LOCK;
std::vector<std::string> OLDER;  // guarded by OLDER_LOCK

bool is_older(std::string_view id) {
  std::lock_guard guard(OLDER_LOCK);
  return std::find(OLDER.begin(), OLDER.end(), id) != OLDER.end();
}

// True when the id was not listed before.
bool add_older(std::string_view id) {
  // Search and insertion happen under one lock, so of two introductions that fail together only
  // one gets true and prints the notice.
  std::lock_guard guard(OLDER_LOCK);
  if (std::find(OLDER.begin(), OLDER.end(), id) != OLDER.end()) return false;
  OLDER.emplace_back(id);
  return true;
}

// Sends this side's list and reads the other side's.
Task<support::Result<std::string>> swap_lists(Service& node,
                                              const varrow::endpoint::Connection& connection) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string ours = list_text(known_list(node.endpoint));
  auto wrote = co_await connection.write_all(*stream, support::as_bytes(ours));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  // Finishing marks the end of this side's list; a peer that reads to the end before it answers
  // would otherwise wait on, and this side with it.
  auto finished = co_await connection.finish(*stream);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // The limit covers the reading alone, not the opening and writing above.
  auto theirs = co_await support::async::timeout(kMeetListWait,
                                                 read_to_end(connection, *stream, kMeetListLimit));
  if (!theirs && theirs.error().is(support::CommonError::TimedOut))
    co_return support::fail("no list came back");
  co_return theirs;
}

// The first own device, then person's device, named `to` in any letter
// case or whose key begins with it.
std::optional<Device> signal_target(std::string_view to) {
  // A name must match whole, a key only from its start and in its exact case. An empty `to` is a
  // prefix of every key, so `vcall_send` refuses it before it gets here.
  auto matches = [&](const Device& d) {
    return support::ascii_iequal(d.name, to) || d.id.starts_with(to);
  };
  for (auto& device : qiv_p2p_base::store::devices()) {
    if (matches(device)) return device;
  }
  for (auto& device : qiv_p2p_base::people::all()) {
    if (matches(device)) return device;
  }
  return std::nullopt;
}

// The kept connection to the device, when it is open.
Task<std::optional<varrow::endpoint::Connection>> kept_call(Service& node, const std::string& id) {
  auto guard = co_await node.calls_lock.lock();
  if (!guard) co_return std::nullopt;
  auto found = node.calls.find(id);
  if (found == node.calls.end()) co_return std::nullopt;
  // Hands out a copy, so the map is not locked while the caller sends.
  co_return found->second;
}

// Replaces an entry the device already has. The replaced connection is not closed here and its
// watcher keeps running.
Task<void> keep_call(Service& node, const std::string& id,
                     varrow::endpoint::Connection connection) {
  auto guard = co_await node.calls_lock.lock();
  if (guard) node.calls.insert_or_assign(id, std::move(connection));
}

// Drops the device's kept connection, unless another has taken its place.
Task<void> drop_call(Service& node, const std::string& id, varrow::socket::ConnId conn) {
  auto guard = co_await node.calls_lock.lock();
  if (!guard) co_return;
  auto found = node.calls.find(id);
  // Two sends at once can both find no connection and both dial, and the later one then owns the
  // entry. When the earlier connection closes, its id differs from the stored one and the entry
  // stays.
  if (found != node.calls.end() && found->second.conn_id() == conn) node.calls.erase(found);
}

// A kept connection leaves the map once it has closed, so that the next
// signal dials afresh.
Task<void> watch_call(std::shared_ptr<Service> node, std::string id,
                      varrow::endpoint::Connection connection) {
  co_await connection.closed();
  co_await drop_call(*node, id, connection.conn_id());
}

// Each message gets a stream of its own, and finishing the stream is what ends the message, so the
// text needs no length or separator.
Task<support::Status> send_signal(const varrow::endpoint::Connection& connection,
                                  std::string_view text) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto wrote = co_await connection.write_all(*stream, support::as_bytes(text));
  if (!wrote) co_return wrote;
  co_return co_await connection.finish(*stream);
}

}  // namespace

std::vector<std::string> older_devices() {
  std::lock_guard guard(OLDER_LOCK);
  return OLDER;
}

bool leave_older(std::string_view id) {
  std::lock_guard guard(OLDER_LOCK);
  return std::erase(OLDER, std::string(id)) != 0;
}

Task<support::Status> meet(std::shared_ptr<Service> node, const Device& device) {
  auto dialled =
      co_await support::async::timeout(kMeetDial, dial(node->endpoint, device, alpn::kMeet));
  if (!dialled) {
    if (dialled.error().is(support::CommonError::TimedOut)) co_return support::fail("no answer");
    co_return std::unexpected(std::move(dialled.error()));
  }
  varrow::endpoint::Connection connection = std::move(*dialled);
  auto theirs = co_await swap_lists(*node, connection);
  // Comes before the error check, so a failed swap closes the connection too, and before the
  // merge, which needs only the text.
  connection.close(0, "bye");
  if (!theirs) co_return std::unexpected(std::move(theirs.error()));
  co_return co_await node->blocking(take_list, node, device.id, std::move(*theirs));
}

Task<void> introduce(std::shared_ptr<Service> node, Device device) {
  auto met = co_await meet(node, device);
  bool listed = is_older(device.id);
  if (met) {
    // Raises a change only when the key really left the list; meeting a device that was never
    // listed stays silent.
    if (listed && leave_older(device.id)) node->raise_changed();
    co_return;
  }
  std::string text = met.error().to_string();
  // An older device is recognised by the wording of the error alone. If that wording changed, such
  // a device would fall through to the plain failure line below and never be listed.
  if (text.find("known protocol") != std::string::npos) {
    if (add_older(device.id)) {
      support::log::print_err(
                 "{} {} runs an qiv-p2p from before introductions: no introductions with it until "
                 "it's updated "
                 "(tools/p2p-update)\n",
                 qiv_p2p_base::stamp::stamp(), device.name);
      node->raise_changed();
    }
    co_return;
  }
  support::log::print_err("{} introductions with {} failed: {}\n", qiv_p2p_base::stamp::stamp(),
             device.name, text);
}

void meet_later(const std::shared_ptr<Service>& node, Device device) {
  node->spawn("introductions", introduce(node, std::move(device)));
}

Task<support::Result<nlohmann::json>> vcall_send(Service& node, std::string to,
                                                 nlohmann::json msg) {
  if (to.empty()) co_return support::fail("call whom?");
  auto device = signal_target(to);
  if (!device) co_return support::fail(to + " isn't one of your devices or people");
  // Invalid UTF-8 in a string is replaced instead of making `dump` throw. The size check below
  // therefore counts the bytes that are really sent.
  std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kSignalLimit) co_return support::fail("too big");

  // The second attempt is for a kept connection that has gone stale: the send fails, the entry is
  // dropped, the next round finds none and dials. A failed dial returns at once and is not tried
  // again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = co_await kept_call(node, device->id);
    if (!connection) {
      auto dialled =
          co_await support::async::timeout(kSignalDial, dial(node.endpoint, *device, alpn::kVcall));
      if (!dialled) {
        if (dialled.error().is(support::CommonError::TimedOut))
          co_return support::fail("no answer");
        co_return std::unexpected(std::move(dialled.error()));
      }
      connection = std::move(*dialled);
      co_await keep_call(node, device->id, *connection);
      // Started after `keep_call`, because a watcher that ran first on an already closed
      // connection would find nothing to drop and leave the dead entry behind. `shared_from_this`
      // requires the service to be owned by a shared_ptr.
      node.spawn("a call connection", watch_call(node.shared_from_this(), device->id, *connection));
    }
    auto sent = co_await send_signal(*connection, text);
    if (sent) co_return nlohmann::json{{"sent", device->name}};
    co_await drop_call(node, device->id, connection->conn_id());
  }
  co_return support::fail(device->name + " didn't take the message");
}

}  // namespace qiv_p2p::serve
