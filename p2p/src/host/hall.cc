/*
 * Hands page requests to the node through senders installed later, and gathers guests, key log and
 * ICE settings into one JSON event. The getters copy a sender out under `lock_`, so callers such
 * as `talk` wait on their copy with the lock free. An ask's answers sender is stored by
 * `wait_ask`, looked up by `waiting_ask` and removed by `end_ask`, under one number.
 */
#include "host/hall.h"

#include "support/encoding.h"

namespace qiv_p2p::host {

Hall::Hall(std::string name, std::array<std::uint8_t, 32> key, GuestSide guest_side)
    : device_name(std::move(name)),
      own_key(key),
      own_key_text(support::hex_encode(support::ByteView(key.data(), key.size()))),
      guests(std::move(guest_side)) {}

void Hall::set_talker(Talker talker, NodeChanges changes) {
  // Must come before the exchange below, which moves `talker` away; it also runs before `lock_` is
  // taken.
  if (guests.set_talker) guests.set_talker(talker);
  // The senders before are dropped outside the lock.
  std::optional<Talker> old_talker;
  std::optional<NodeChanges> old_changes;
  {
    std::lock_guard lock(lock_);
    old_talker = std::exchange(talker_, std::move(talker));
    old_changes = std::exchange(changes_, std::move(changes));
  }
}

void Hall::set_asker(Asker asker) {
  // Declared before the lock and so destroyed after it: the replaced sender goes away with `lock_`
  // already released.
  std::optional<Asker> old;
  std::lock_guard lock(lock_);
  old = std::exchange(asker_, std::move(asker));
}

std::optional<Talker> Hall::talker() {
  std::lock_guard lock(lock_);
  return talker_;
}

std::optional<NodeChanges> Hall::node_changes() {
  std::lock_guard lock(lock_);
  return changes_;
}

std::optional<Asker> Hall::asker() {
  std::lock_guard lock(lock_);
  return asker_;
}

void Hall::wait_ask(std::uint64_t number, support::async::Sender<nlohmann::json> answers) {
  std::lock_guard lock(lock_);
  waiting_.insert_or_assign(number, std::move(answers));
}

void Hall::end_ask(std::uint64_t number) {
  // Outlives the lock, as in `set_asker`. An unknown number leaves it empty, so ending an ask
  // twice changes nothing.
  std::optional<support::async::Sender<nlohmann::json>> gone;
  std::lock_guard lock(lock_);
  if (auto it = waiting_.find(number); it != waiting_.end()) {
    gone = std::move(it->second);
    waiting_.erase(it);
  }
}

std::optional<support::async::Sender<nlohmann::json>> Hall::waiting_ask(std::uint64_t number) {
  std::lock_guard lock(lock_);
  if (auto it = waiting_.find(number); it != waiting_.end()) return it->second;
  return std::nullopt;
}

Task<TalkReply> Hall::talk(nlohmann::json request) {
  auto sender = talker();
  if (!sender) co_return support::fail("talks aren't running");
  auto [reply, answer] = support::async::oneshot<TalkReply>();
  auto sent = co_await sender->send(TalkAction(std::move(request), std::move(reply)));
  if (!sent) co_return support::fail("no answer");
  // Empty when the reply half was dropped unanswered. An error the talker did send arrives as a
  // value and is passed on unchanged.
  auto got = co_await answer.recv();
  if (!got) co_return support::fail("no answer");
  co_return std::move(*got);
}

Task<nlohmann::json> Hall::now() {
  nlohmann::json guests_list = nlohmann::json::array();
  nlohmann::json calc = nlohmann::json::array();
  if (guests.guests_now) {
    auto seen = co_await guests.guests_now();
    guests_list = std::move(seen.first);
    calc = std::move(seen.second);
  }
  // Stays JSON null without an `ice_for` callback, while the two lists above stay empty arrays;
  // the event has its five keys either way.
  nlohmann::json ice;
  if (guests.ice_for) ice = co_await guests.ice_for("host");
  co_return nlohmann::json{{"calc", std::move(calc)},
                           {"ev", "now"},
                           {"guests", std::move(guests_list)},
                           {"ice", std::move(ice)},
                           {"me", device_name}};
}

}  // namespace qiv_p2p::host
