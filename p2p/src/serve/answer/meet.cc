/*
 * Swaps device lists with a peer and merges the peer's list into the local store. answer_meet
 * reads the peer's list, replies with the text of known_list, gives the dialer a moment to close
 * and then runs take_list through node->blocking. take_list judges entries against copies of the
 * known and forgotten lists made before its loop, so a write for one entry doesn't change how
 * later ones are judged. Changes are announced once after the loop, and other devices are told
 * only if a new one was met.
 */
#include "serve/answer/meet.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>

#include "base/stamp.h"
#include "base/store.h"
#include "identity/json_strict.h"
#include "serve/answer/stream_read.h"
#include "serve/build_text.h"
#include "serve/features/pairing.h"
#include "serve/tasks/introductions.h"
#include "serve/tasks/presence.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "support/log.h"
#include "varrow/key.h"

namespace qiv_p2p::serve {

namespace {

using qiv_p2p_base::store::Device;
namespace store = qiv_p2p_base::store;

// How long this side waits for the dialer to close once it has answered.
constexpr std::chrono::seconds kMeetLinger{5};

std::string short_id(std::string_view id) {
  return std::string(id.substr(0, 8));
}

// A key in the one text form records use: 64 lower-case hex characters.
bool device_key(std::string_view id) {
  // Ids are compared as plain text, so a spelling that parses but prints differently is rejected;
  // otherwise one device could be stored under two ids.
  auto key = varrow::PublicKey::from_str(id);
  return key && key->to_string() == id;
}

// The result points into `list` and is null when the id is absent; it holds as long as the vector
// isn't changed.
const Device* find_id(const std::vector<Device>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The sender's entry refreshes its record when it tells something new.
std::optional<Device> refreshed(const Device& stored, const Device& entry) {
  // A missing system or addr is no difference and doesn't clear the stored one: an entry with the
  // same name, kind and build but no addr causes no write.
  bool differs = entry.name != stored.name || entry.kind != stored.kind ||
                 entry.build != stored.build || (entry.system && entry.system != stored.system) ||
                 (entry.addr && entry.addr != stored.addr);
  if (!differs) return std::nullopt;
  // Starting from the stored record keeps its `added` time, whatever the sender wrote there.
  Device record = stored;
  record.name = entry.name;
  record.kind = entry.kind;
  record.build = entry.build;
  record.replaces = entry.replaces;
  if (entry.system) record.system = entry.system;
  if (entry.addr) record.addr = entry.addr;
  return record;
}

}  // namespace

// This device goes first, so a receiver that cuts the list at kMeetEntries still gets the sender's
// own entry, the one that can refresh a record.
std::vector<Device> known_list(const varrow::endpoint::Endpoint& endpoint) {
  Device me;
  me.id = endpoint.id().to_string();
  me.name = store::my_name();
  me.kind = store::my_kind();
  me.addr = endpoint.addr();
  me.added = 0;
  me.build = std::string(kBuild);
  me.system = "macos";
  std::vector<Device> list{std::move(me)};
  for (auto& device : store::devices()) list.push_back(std::move(device));
  return list;
}

std::string list_text(const std::vector<Device>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& device : list) array.push_back(device.to_json());
  // Invalid UTF-8, in a name for instance, is replaced; the default handler would throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::Status take_list(const std::shared_ptr<Service>& node, std::string_view sender,
                          std::string_view bytes) {
  std::vector<Device> entries;
  {
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
      return support::fail(
          support::Error("the list is not JSON").caused_by(support::Error(e.what())));
    }
    QIV_TRY_VOID(qiv_identity::within_depth(value));
    auto list = store::devices_from_json(value);
    if (!list) return support::fail("the list is not an array of device records");
    entries = std::move(*list);
  }
  // A longer list is cut, not refused.
  if (entries.size() > kMeetEntries) entries.resize(kMeetEntries);

  const std::string me = node->endpoint.id().to_string();
  // Comes after the parsing, so an unreadable list never gets this far. A true result raises the
  // change even if no entry alters the store.
  const bool was_older = leave_older(sender);
  const std::vector<std::string> forgotten = store::forgotten();
  const std::vector<Device> known = store::devices();
  const Device* from = find_id(known, sender);
  const std::string from_name = from ? from->name : std::string();

  bool changed = false;
  bool met = false;
  // A list that names one device twice is taken at its first entry.
  std::set<std::string> taken;
  for (auto& entry : entries) {
    if (entry.id == me || !device_key(entry.id)) continue;
    // `known` isn't updated in the loop, so without this a repeated new id would be kept and
    // reached twice.
    if (!taken.insert(entry.id).second) continue;
    bool replacement = false;
    // Naming this device or the entry itself counts as replacing nothing. The old device must also
    // be known here, or `replacement` stays false and the forgotten list below applies.
    if (entry.replaces && *entry.replaces != me && *entry.replaces != entry.id) {
      if (const Device* old = find_id(known, *entry.replaces)) {
        support::log::print_err("{} {} ({}) took the place of the old {} ({}): forgotten here\n",
                   qiv_p2p_base::stamp::stamp(), entry.name, short_id(entry.id), old->name,
                   short_id(old->id));
        auto forgot = store::forget(old->id);
        if (!forgot) return std::unexpected(std::move(forgot.error()));
        changed = true;
        replacement = true;
      }
    }
    if (std::find(forgotten.begin(), forgotten.end(), entry.id) != forgotten.end()) {
      // A forgotten device doesn't return just because a peer still lists it; it must take the
      // place of a known one.
      if (!replacement) continue;
      if (auto back = store::unforget(entry.id); !back) return back;
    }
    if (const Device* stored = find_id(known, entry.id)) {
      // Second-hand news about a known device is ignored: its record is refreshed from its own
      // list.
      if (entry.id != sender) continue;
      if (auto record = refreshed(*stored, entry)) {
        if (auto kept = store::keep(*record); !kept) return kept;
        changed = true;
      }
      continue;
    }
    support::log::print_err("{} met {} ({}) through {}\n", qiv_p2p_base::stamp::stamp(), entry.name,
               short_id(entry.id), from_name);
    // The sender's time is overwritten with this device's clock.
    entry.added = store::now_ms();
    // Stored first, so a failed write ends the merge before `reach` runs for a device without a
    // record.
    if (auto kept = store::keep(entry); !kept) return kept;
    reach(node, entry);
    changed = true;
    met = true;
  }
  if (was_older || changed) node->raise_changed();
  if (met) tell_others(node, sender);
  return {};
}

Task<support::Status> answer_meet(std::shared_ptr<Service> node,
                                  varrow::endpoint::Connection connection, std::string peer) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The limit covers the whole read, so a list that trickles in too slowly also ends as "no list
  // came".
  auto theirs = co_await support::async::timeout(kMeetListWait,
                                                 read_to_end(connection, *stream, kMeetListLimit));
  if (!theirs) {
    if (theirs.error().is(support::CommonError::TimedOut)) {
      co_return support::fail(support::Error("no list came").caused_by(std::move(theirs.error())));
    }
    co_return std::unexpected(std::move(theirs.error()));
  }
  // Built before the merge, so the reply leaves out devices learned from this same list.
  std::string ours = list_text(known_list(node->endpoint));
  auto wrote = co_await connection.write_all(*stream, support::as_bytes(ours));
  if (!wrote) co_return wrote;
  auto finished = co_await connection.finish(*stream);
  if (!finished) co_return finished;
  // The dialer closes once it has read the list; either way the merge goes on.
  auto closed = co_await support::async::timeout(kMeetLinger, connection.closed());
  (void)closed;
  // take_list takes views, so the key and the list are moved along as strings that own their text.
  co_return co_await node->blocking(take_list, node, std::move(peer), std::move(*theirs));
}

}  // namespace qiv_p2p::serve
