/*
 * Dials the owner's devices and turns what comes back into the JSON events of three control
 * commands. ping_command keeps one connection and times exchanges on it in turn, writing an event
 * after each. devices_command and about_command hand an entry builder to for_each_device, which
 * runs it for all devices side by side, and then answer with a single done event. An entry builder
 * turns a failed or late dial into fields of its entry, so a silent device doesn't fail the whole
 * command.
 */
#include "serve/control/devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/store.h"
#include "identity/json_strict.h"
#include "serve/answer/peers.h"
#include "serve/answer/stream_read.h"
#include "serve/build_text.h"
#include "serve/control/request.h"
#include "serve/protocols.h"
#include "serve/tasks/dial.h"
#include "serve/tasks/introductions.h"
#include "support/async/pause.h"
#include "support/async/task_handle.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using qiv_p2p_base::store::Device;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPingDial = 15s;
constexpr auto kPingGap = 300ms;
constexpr std::size_t kPingAnswerLimit = 64;
// Bounds the dial and the wait for its path together. Probes run side by side, so ten silent
// devices hold the list up for about 6 s, not 60.
constexpr auto kProbe = 6s;
// One span for dial, stream and read: a dial that takes 2 s leaves 1 s for the answer.
constexpr auto kAboutQuestion = 3s;
constexpr std::size_t kAboutLimit = 16384;

constexpr std::string_view kPingBytes = "here?";

// Fractional milliseconds on the steady clock, so a change of the wall clock can't bend a measured
// time.
double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// Closes the connection however the exchange on it ends.
struct CloseAtEnd {
  // Held by reference, so the connection has to outlive this guard.
  const varrow::endpoint::Connection& connection;
  std::string_view reason;
  // Cleared by the first close, which leaves the destructor nothing to do after an explicit now().
  bool open = true;
  void now() {
    if (open) connection.close(0, reason);
    open = false;
  }
  ~CloseAtEnd() { now(); }
};

// One exchange of a ping: "here?" on a stream of its own, and the whole
// answer back, whatever it holds.
Task<support::Status> exchange(const varrow::endpoint::Connection& connection) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(kPingBytes.data()), kPingBytes.size());
  auto wrote = co_await connection.write_all(*stream, bytes);
  if (!wrote) co_return wrote;
  // Ending our side lets a peer that reads the ping to its end start its answer; without it both
  // sides would wait for each other.
  auto finished = co_await connection.finish(*stream);
  if (!finished) co_return finished;
  auto answer = co_await read_to_end(connection, *stream, kPingAnswerLimit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return support::Status();
}

json me(const Service& node) {
  return {{"build", std::string(kBuild)},
          {"id", node.endpoint.id().to_string()},
          {"name", qiv_p2p_base::store::my_name()}};
}

bool is_older(std::string_view id) {
  auto older = older_devices();
  return std::find(older.begin(), older.end(), id) != older.end();
}

// The reachability probe: a dial on the ping protocol and nothing sent.
Task<support::Result<json>> probe(const varrow::endpoint::Endpoint& endpoint,
                                  const Device& device) {
  auto connection = co_await dial(endpoint, device, alpn::kPing);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  json described = co_await dialed_path(*connection);
  connection->close(0, "bye");
  co_return described;
}

// Node and device come by value because the entry runs as a spawned task, and its frame must own
// what it uses across the waits.
Task<json> device_entry(std::shared_ptr<Service> node, Device device) {
  auto probed = co_await support::async::timeout(kProbe, probe(node->endpoint, device));
  bool online = probed.has_value();
  json described = nullptr;
  if (online) described = std::move(*probed);
  auto seen = co_await node->blocking(
      [](const std::string& id, bool online) {
        // Recorded before the times are read, so a device reached by this probe shows the time of
        // this contact and not of an earlier one.
        if (online) qiv_p2p_base::store::saw(id);
        return qiv_p2p_base::store::seen();
      },
      device.id, online);
  json entry = json::object();
  entry["id"] = device.id;
  entry["name"] = device.name;
  entry["kind"] = device.kind;
  entry["online"] = online;
  entry["hint"] = nullptr;
  // Needs the path, so it has to run before `described` is moved into the entry. For an offline
  // device the path it gets is null.
  if (auto hint = firewall_hint(node->endpoint, device, described))
    entry["hint"] = std::move(*hint);
  entry["path"] = std::move(described);
  entry["build"] = nullptr;
  // The older mark wins over whatever build text the device record holds.
  if (is_older(device.id)) {
    entry["build"] = "older";
  } else if (device.build) {
    entry["build"] = *device.build;
  }
  entry["seen"] = nullptr;
  if (auto when = seen.find(device.id); when != seen.end()) entry["seen"] = when->second;
  co_return entry;
}

Task<json> about_entry(std::shared_ptr<Service> node, Device device) {
  auto answer = co_await support::async::timeout(kAboutQuestion, ask_about(node->endpoint, device));
  json entry = json::object();
  entry["name"] = device.name;
  entry["id"] = device.id;
  entry["fresh"] = answer.has_value();
  entry["about"] = nullptr;
  if (answer) {
    // A value that can't be stored is still shown fresh now.
    auto kept = co_await node->blocking(
        [](const std::string& id, const json& value) {
          return qiv_p2p_base::store::keep_about(id, value).has_value();
        },
        device.id, *answer);
    (void)kept;
    // Moved only after the store call above has used it. An entry whose "about" stays null is one
    // that about_command tries to fill from the store.
    entry["about"] = std::move(*answer);
  }
  co_return entry;
}

// One task per device, all at once, joined in the order of the list; a
// task that ends without a value (aborted, or thrown) gives null.
template <class Make>
Task<json> for_each_device(const std::shared_ptr<Service>& node, const std::vector<Device>& devices,
                           Make make) {
  std::vector<support::async::TaskHandle<json>> tasks;
  tasks.reserve(devices.size());
  for (const auto& device : devices)
    tasks.push_back(support::async::spawn_task(node->executor, make(node, device)));
  json entries = json::array();
  for (auto& task : tasks) {
    // Joining in list order keeps the entries in that order even when a later device answers
    // first.
    auto entry = co_await task.join();
    if (entry) {
      entries.push_back(std::move(*entry));
    } else {
      entries.push_back(nullptr);
    }
  }
  co_return entries;
}

}  // namespace

Task<support::Status> ping_command(Session& session, const json& request) {
  Service& node = session.node();
  QIV_CO_TRY(auto device, qiv_p2p_base::store::find(request::text(request, "to")));
  if (!device) co_return support::fail("no such device");
  std::uint64_t count = request::count(request, "count", 5);
  auto began = Clock::now();
  auto dialed =
      co_await support::async::timeout(kPingDial, dial(node.endpoint, *device, alpn::kPing));
  if (!dialed) {
    // Running out of time becomes a plain "no answer". A dial that failed by itself keeps its own
    // error, and with it the kind the client sees, such as NotReachable.
    if (dialed.error().is(support::CommonError::TimedOut)) co_return support::fail("no answer");
    co_return std::unexpected(std::move(dialed.error()));
  }
  const varrow::endpoint::Connection& connection = *dialed;
  CloseAtEnd close{connection, "bye"};

  // Awaited before the event is built, so the "ms" of "connected" covers the dial and this wait.
  json first_path = co_await dialed_path(connection);
  json connected = {{"ev", "connected"}, {"ms", ms_since(began)}, {"path", std::move(first_path)}};
  auto said = co_await session.say(connected);
  if (!said) co_return said;
  for (std::uint64_t n = 0; n < count; ++n) {
    auto sent = Clock::now();
    auto exchanged = co_await exchange(connection);
    if (!exchanged) co_return exchanged;
    // The time is taken while the event is built, so neither writing it to the client nor the
    // pause after it counts as part of the round trip.
    json pong_event = {
        {"ev", "pong"}, {"n", n + 1}, {"ms", ms_since(sent)}, {"path", path(connection)}};
    auto pong = co_await session.say(pong_event);
    if (!pong) co_return pong;
    // Follows the last exchange too: a count of 2 spends 600 ms in pauses before "done".
    co_await support::async::pause(kPingGap);
  }
  // Closes ahead of the last event. The early returns above leave the closing to the destructor.
  close.now();
  json done = {{"ev", "done"}};
  co_return co_await session.say(done);
}

Task<support::Status> devices_command(Session& session, const json&) {
  std::shared_ptr<Service> node = session.node_ptr();
  json entries = co_await for_each_device(node, qiv_p2p_base::store::devices(), device_entry);
  json done = {{"ev", "done"}, {"me", me(*node)}, {"devices", std::move(entries)}};
  co_return co_await session.say(done);
}

Task<support::Status> about_command(Session& session, const json&) {
  std::shared_ptr<Service> node = session.node_ptr();
  json entries = co_await for_each_device(node, qiv_p2p_base::store::devices(), about_entry);
  // Read once the tasks have joined, so it also holds the answers they have just stored.
  auto stored = co_await node->blocking([] { return qiv_p2p_base::store::abouts(); });
  for (auto& entry : entries) {
    // Only null is filled in. An empty object is a real answer and stays as it came.
    if (entry.is_object() && entry.contains("about") && !entry["about"].is_null()) continue;
    std::string id;
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
      id = entry["id"].get<std::string>();
    // The null of a task that gave no value becomes an object here, without name or id.
    if (!entry.is_object()) entry = json::object();
    auto kept = stored.find(id);
    entry["about"] = nullptr;
    if (kept != stored.end()) entry["about"] = kept->second;
  }
  json done = {
      {"ev", "done"}, {"me", qiv_p2p_base::store::my_about()}, {"devices", std::move(entries)}};
  co_return co_await session.say(done);
}

Task<support::Result<json>> ask_about(const varrow::endpoint::Endpoint& endpoint,
                                      const Device& device) {
  auto connection = co_await dial(endpoint, device, alpn::kAbout);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  std::string bytes;
  {
    // The inner block closes the connection as soon as the bytes are in, before any time goes into
    // parsing them.
    CloseAtEnd close{*connection, "thanks"};
    auto stream = co_await connection->accept_uni();
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto read = co_await read_to_end(*connection, *stream, kAboutLimit);
    if (!read) co_return std::unexpected(std::move(read.error()));
    bytes = std::move(*read);
  }
  json value;
  try {
    value = json::parse(bytes);
  } catch (const json::exception& e) {
    co_return support::fail(e.what());
  }
  // Checked before the type, so an array nested too deep fails for its depth and a shallow one
  // such as [1,2] as "not an object".
  if (qiv_identity::too_deep(value)) {
    co_return support::fail(
        fmt::format("nested more than {} levels deep", qiv_identity::kMaxJsonDepth));
  }
  if (!value.is_object()) co_return support::fail("not an object");
  co_return value;
}

}  // namespace qiv_p2p::serve
