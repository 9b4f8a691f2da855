/*
 * Hands guests' messages to the engine and keeps the record of those it has dealt with. A delivery
 * pass reads the record, gathers this device's unrecorded propose lines from the stored guest
 * talks, sorts them and gives them one by one to to_engine, which records each message that was
 * taken or refused. A message that ends in an error stays out of the record, so a later pass finds
 * it again: the talks themselves are the queue. Changes to the record go through one process-wide
 * mutex, notices into a guest's talk through the talks lock.
 */
#include "serve/features/engine_bridge.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <random>

#include "base/engine_door.h"
#include "base/records_io.h"
#include "base/stamp.h"
#include "base/store.h"
#include "serve/features/talk_sync.h"
#include "serve/features/talks.h"
#include "support/log.h"
#include "talk/json_write.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"

namespace qiv_p2p::serve {

namespace {

namespace store = qiv_p2p_base::store;
namespace engine_door = qiv_p2p_base::engine_door;
using nlohmann::json;

std::filesystem::path delivered_path() { return store::home() / "engine-delivered.json"; }

// One writer of the delivered file at a time, so no addition is lost.
std::mutex& delivered_lock() {
  static std::mutex lock;
  return lock;
}

// Guest "ab12" and cmd "c1" give "ab12/c1". The writer of the record and waiting_messages both
// build the key here; if the two forms differed, messages already delivered would be offered
// again.
std::string delivery_key(std::string_view guest, std::string_view cmd) { return fmt::format("{}/{}", guest, cmd); }

// Joins two 32-bit draws into 64 bits. The hex has no leading zeros, so its length varies: 255
// gives "ff".
std::string fresh_tag() {
  std::random_device device;
  std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  return fmt::format("{:x}", value);
}

std::string short8(std::string_view text) { return std::string(text.substr(0, 8)); }

}  // namespace

std::set<std::string> delivered() {
  std::set<std::string> keys;
  auto bytes = qiv_p2p_base::records::read_whole(delivered_path());
  if (!bytes) return keys;
  // With exceptions off, malformed text parses to a discarded value, which is no array and so ends
  // in the same empty set as a wrong shape.
  auto value = json::parse(*bytes, nullptr, false);
  if (!value.is_array()) return keys;
  for (const auto& item : value) {
    // One item of another type voids the whole file: ["a", 1] reads as empty, not as "a", and the
    // next delivered_add writes the file anew with its own key alone.
    if (!item.is_string()) return {};
    keys.insert(item.get<std::string>());
  }
  return keys;
}

void delivered_add(const std::string& key) {
  // Held over the read, the insert and the write. delivered() takes no lock itself, so it can be
  // called from in here.
  std::lock_guard lock(delivered_lock());
  auto keys = delivered();
  if (!keys.insert(key).second) return;
  json array = json::array();
  for (const auto& k : keys) array.push_back(k);
  (void)store::write_whole(delivered_path(), qiv_p2p_talk::json_write::compact(array), 0600);
}

namespace {

// The notice said in the guest's talk; its id, none when there is no such
// talk or the line was not said.
std::optional<std::string> say_notice(const std::string& guest, const std::string& notice) {
  auto talk = qiv_p2p_talk::StoredTalk::of_guest(guest);
  if (!talk) return std::nullopt;
  auto key = store::key();
  if (!key) return std::nullopt;
  if (!talk->say_with(*key, notice, fresh_tag(), store::now_ms())) return std::nullopt;
  return talk->id();
}

}  // namespace

Task<void> note_in_talk(std::shared_ptr<Service> node, std::string guest, std::string notice) {
  std::optional<std::string> id;
  {
    // Covers only the change to the stored talk; the block ends before the talk is shared and the
    // change is raised, so neither runs under this lock.
    auto guard = co_await talks_lock().lock();
    if (!guard) co_return;
    id = co_await node->blocking(say_notice, guest, notice);
  }
  if (!id) co_return;
  share_talk(node, *id);
  node->raise_changed();
}

Task<json> to_engine(std::shared_ptr<Service> node, std::string guest, std::string text, std::string cmd,
                     std::uint64_t at) {
  if (!engine_door::present()) co_return json(nullptr);
  auto guest_key = qiv_identity::Key::from_str(guest);
  if (!guest_key) co_return json{{"error", "not a guest key"}};
  std::string circle;
  {
    auto guard = co_await node->circle_lock.lock();
    if (node->circle) circle = node->circle->circle_id();
  }
  // A device without a circle gives its own id in the circle's place.
  if (circle.empty()) circle = node->endpoint.id().to_string();
  std::string name = store::my_name();
  auto secret = store::key();
  if (!secret) co_return json{{"error", secret.error().to_string()}};
  const qiv_identity::Key own = secret->public_key();
  support::Result<std::string> proposed = support::fail("the engine's worker didn't finish");
  try {
    // The delivered file is written on the same trip to the blocking pool:
    // its flush may wait on the disk.
    proposed = co_await node->blocking(
        [](const qiv_identity::Key& own, const std::string& name, const std::string& circle,
           const qiv_identity::Key& guest_key, const std::string& text, const std::string& cmd,
           std::uint64_t at, const std::string& delivery) -> support::Result<std::string> {
          auto made = engine_door::propose(own, name, circle, guest_key, text, cmd, at);
          // A refusal is as final as a yes, so both are recorded; any other error leaves the
          // message waiting. The key is written after the engine has answered, so a stop between
          // the two steps means the message is offered once more.
          if (made || engine_door::refused_of(made.error())) delivered_add(delivery);
          return made;
        },
        own, name, circle, *guest_key, text, cmd, at, delivery_key(guest, cmd));
  } catch (const std::exception& e) {
    co_return json{{"error", e.what()}};
  }
  if (proposed) {
    support::log::print_err("{} guest {}: message is a request in the engine ({})\n", qiv_p2p_base::stamp::stamp(),
               short8(guest), *proposed);
    co_return json{{"thread", *proposed}};
  }
  const std::string why = proposed.error().to_string();
  // The key is already recorded by now. The notice only tells the guest's talk, and whether it
  // could be said doesn't change the answer.
  if (engine_door::refused_of(proposed.error())) {
    support::log::print_err("{} guest {}: the engine refused the message ({})\n", qiv_p2p_base::stamp::stamp(),
               short8(guest), why);
    co_await note_in_talk(node, guest, "The engine didn't take this guest's message: " + why);
    co_return json{{"refused", why}};
  }
  support::log::print_err("{} guest {}: message held in the talk until the engine is back ({})\n",
             qiv_p2p_base::stamp::stamp(), short8(guest), why);
  co_return json{{"error", why}};
}

std::vector<Waiting> waiting_messages(std::string_view own_key, const std::set<std::string>& done) {
  std::vector<Waiting> out;
  // Only guests' talks hold propose lines.
  for (const auto& stored : qiv_p2p_talk::StoredTalk::all()) {
    auto guest = stored->guest();
    if (!guest) continue;
    // A talk that doesn't load is passed over, so it can't keep the messages of the other talks
    // from going.
    auto talk = stored->whole();
    if (!talk) continue;
    for (const auto* line : talk->said()) {
      if (line->kind != "propose" || line->author != own_key || !line->body.is_object()) continue;
      auto text = line->body.find("text");
      auto cmd = line->body.find("cmd");
      if (text == line->body.end() || !text->is_string() || cmd == line->body.end() || !cmd->is_string()) continue;
      Waiting w{line->at, *guest, text->get<std::string>(), cmd->get<std::string>()};
      if (done.contains(delivery_key(w.guest, w.cmd))) continue;
      out.push_back(std::move(w));
    }
  }
  // The defaulted comparison of Waiting goes through its fields as declared, so reordering them in
  // the struct would change the order of delivery. At time 100 for one guest, text "a" with cmd
  // "c2" goes before text "b" with cmd "c1".
  std::sort(out.begin(), out.end());
  return out;
}

Task<void> deliver_waiting(std::shared_ptr<Service> node) {
  if (!engine_door::present()) co_return;
  const std::string own = node->endpoint.id().to_string();
  // The list is built once per pass; a message that arrives meanwhile is left to a later pass.
  for (auto& w : waiting_messages(own, delivered())) {
    auto answer = co_await to_engine(node, w.guest, w.text, w.cmd, w.at);
    // Taken, refused and null answers all move on. Null means the engine went away during the
    // pass: the rest then run through without being tried or recorded.
    if (!answer.is_object() || !answer.contains("error")) continue;
    // A guest that is no key can never be handed over: waiting for it would
    // hold every later message back for ever.
    if (answer["error"] == "not a guest key") {
      support::log::print_err("{} guest {}: a message set aside, its guest isn't a key\n", qiv_p2p_base::stamp::stamp(),
                 short8(w.guest));
      co_await node->blocking(
          [](const std::string& key) {
            delivered_add(key);
            return true;
          },
          delivery_key(w.guest, w.cmd));
      continue;
    }
    // Stopping here keeps the order: if the message of time 20 is held, the one of time 30 isn't
    // tried, and the next pass starts again at 20.
    co_return;
  }
}

}  // namespace qiv_p2p::serve
