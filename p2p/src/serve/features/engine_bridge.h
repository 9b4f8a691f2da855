// Guests' messages to this device's engine: `to_engine` hands one message
// over and remembers in engine-delivered.json (data folder) which ones the
// engine has had, taken or refused; `deliver_waiting` offers again, in a
// fixed order, every message of this node's guest talks the engine has not
// had yet. A refused message is told in the guest's talk.
//
// Thread-safety: any task; engine calls run on the blocking pool, and the
// delivered file is changed by one writer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "serve/service.h"

namespace qiv_p2p::serve {

// The delivery keys ("{guest}/{cmd}") of engine-delivered.json; a missing
// or damaged file is the empty set.
std::set<std::string> delivered();
// Adds one key (the file stays a sorted compact array). Failures ignored.
void delivered_add(const std::string& key);

// null (no engine here), {"thread"} (taken), {"refused"} (refused: counts
// as delivered, and the guest's talk is told), {"error"} (not handed over:
// it waits). Never fails.
Task<nlohmann::json> to_engine(std::shared_ptr<Service> node, std::string guest, std::string text, std::string cmd,
                               std::uint64_t at);

// Says `notice` as this device in the guest's talk, when there is one.
Task<void> note_in_talk(std::shared_ptr<Service> node, std::string guest, std::string notice);

// A waiting guest message of one of this node's guest talks.
struct Waiting {
  std::uint64_t at = 0;
  std::string guest;
  std::string text;
  std::string cmd;
  auto operator<=>(const Waiting&) const = default;
};

// The waiting messages in their order of delivery: this device's
// "propose" lines of guest talks whose body has a text "text" and "cmd",
// not in `done`, sorted by time, guest, text, cmd.
std::vector<Waiting> waiting_messages(std::string_view own_key, const std::set<std::string>& done);

// One delivery pass: hands the waiting messages over one at a time and
// stops at the first that the engine could not take now. A message whose
// guest is not a key can never be taken: it is set aside (recorded as
// delivered, with a log line) so the ones after it are not held up.
Task<void> deliver_waiting(std::shared_ptr<Service> node);

}  // namespace qiv_p2p::serve
