/*
 * Decides whether a new connection gets a place and which older ones close for it. Entering
 * gathers the caps that apply, picks what must close, and only then closes and adds, all under one
 * lock. The number handed out is the key for marking busy and for leaving; both do nothing for a
 * number already gone, so a watch may still report on an entry that was closed for a newer one.
 */
#include "serve/answer/connection_roll.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace qiv_p2p::serve {

std::optional<std::uint64_t> ConnectionRoll::enter(
    const std::shared_ptr<const varrow::endpoint::Connection>& connection, std::string peer,
    std::string_view protocol, Standing standing, std::size_t per_protocol) {
  std::lock_guard guard(lock_);
  // Dead entries would otherwise count against the caps below.
  std::erase_if(entries_, [](const Entry& e) { return e.connection.expired(); });
  using Match = std::function<bool(const Entry&)>;
  struct Cap {
    Match in_way;
    std::size_t most;
  };
  std::vector<Cap> caps = {
      {[&](const Entry& e) { return e.peer == peer && e.protocol == protocol; }, per_protocol}};
  const auto stranger = [](const Entry& e) { return e.standing != Standing::Known; };
  if (standing != Standing::Known) {
    caps.push_back({[&](const Entry& e) { return stranger(e) && e.peer == peer; }, caps_.per_stranger});
    // A guest past its half makes room among guests only; anyone else
    // among all strangers, guests too.
    if (standing == Standing::Guest) {
      caps.push_back({[](const Entry& e) { return e.standing == Standing::Guest; }, caps_.guests});
    }
    caps.push_back({stranger, caps_.strangers});
  }
  // Every cap first finds room, so a refusal closes nothing.
  std::vector<std::list<Entry>::iterator> closing;
  for (const auto& cap : caps) {
    std::size_t count = 0;
    std::optional<std::list<Entry>::iterator> oldest_idle;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // An entry already picked for an earlier cap counts as gone. With per_stranger 2, strangers
      // 3 and idle entries A, A, B, a new A picks the oldest A for its own cap; the strangers cap
      // then counts 2 and closes nothing more.
      if (!cap.in_way(*it) || std::find(closing.begin(), closing.end(), it) != closing.end()) continue;
      ++count;
      if (!it->busy && !oldest_idle) oldest_idle = it;
    }
    if (count < cap.most) continue;
    if (!oldest_idle) return std::nullopt;
    closing.push_back(*oldest_idle);
  }
  for (auto it : closing) {
    if (auto open = it->connection.lock()) open->close(1, "too many connections");
    entries_.erase(it);
  }
  const std::uint64_t number = next_++;
  // `peer` is moved only now, since the caps' tests read it by reference.
  entries_.push_back(Entry{number, connection, std::move(peer), std::string(protocol), standing});
  return number;
}

void ConnectionRoll::set_busy(std::uint64_t number, bool busy) {
  std::lock_guard guard(lock_);
  for (auto& e : entries_) {
    if (e.number == number) e.busy = busy;
  }
}

void ConnectionRoll::leave(std::uint64_t number) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const Entry& e) { return e.number == number; });
}

std::size_t ConnectionRoll::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace qiv_p2p::serve
