// Device pairing: `invite` on the showing device makes a pairing code, keeps
// the one pairing in progress (`Pending`) and shows an invite ticket; `join
// TICKET CODE` on the joining device reaches it on "brannoc/join/1", proves
// the code, shows the same three picture words and, when both owners say
// they match, keeps the other device. Both sides then let the new device
// take the place of an older pairing of the same computer and introduce it
// to the other devices.
//
// The showing side's answer to "brannoc/join/1" admits any peer (the
// joining device is not known yet): it checks the code against the pairing
// in progress, counts wrong codes, shows the pictures to the showing owner
// through the pairing's events, waits for the owner's answer and keeps the
// device when both owners said yes (`decide`, which both sides run). Each
// code check is reserved under the pairing lock before it runs, so joins in
// parallel never get more than three guesses.
//
// Files: pairing.cc (the invite and join commands), pairing_answer.cc (the
// answer and `decide`), pairing_place.cc (the code, taking a place, the
// introductions).
//
// `Pending` lives in `Service::pending` and is read and changed only under
// `Service::pending_lock`; its channels may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/devices.h"
#include "base/streams.h"
#include "serve/control/session.h"
#include "serve/control/tickets.h"
#include "serve/service.h"
#include "support/async/channel.h"
#include "support/async/mutex.h"
#include "support/blake3.h"
#include "varrow/endpoint/connection.h"
#include "varrow/endpoint/relay_map.h"

namespace qiv_p2p::serve {

// How many wrong codes end a pairing.
inline constexpr std::uint32_t kCodeGuesses = 3;
// How long an invite admits joiners (through times::scaled).
inline constexpr std::chrono::seconds kInviteLifetime{600};
// The owner's answer to the pictures question, on both sides (scaled too:
// it waits for a person).
inline constexpr std::chrono::seconds kPicturesAnswerWait{120};

// The showing owner's answers, taken by the one answering side that waits.
struct Decisions {
  explicit Decisions(support::async::Receiver<bool> receiver) : answers(std::move(receiver)) {}
  support::async::Mutex lock;
  support::async::Receiver<bool> answers;  // guarded by lock
};

struct Pending {
  Pending(std::string code_in, std::chrono::steady_clock::time_point until_in,
          support::async::Sender<nlohmann::json> events_in, std::shared_ptr<Decisions> decisions_in)
      : code(std::move(code_in)),
        until(until_in),
        events(std::move(events_in)),
        decisions(std::move(decisions_in)) {}

  std::string code;  // six digits
  std::chrono::steady_clock::time_point until;
  // To the showing session, which forwards every event to its client.
  support::async::Sender<nlohmann::json> events;
  std::shared_ptr<Decisions> decisions;
  std::uint32_t wrong = 0;     // code checks that failed
  std::uint32_t guessing = 0;  // code checks running now, each reserved once the joiner's share came
  // A slot of `events` held back for the word that a newer invite took
  // this one's place, so that word never waits for room.
  std::optional<support::async::Permit<nlohmann::json>> replaced_slot;
};

// The code as shown: six digits with leading zeros.
std::string code_text(std::uint32_t n);
// A code drawn uniformly from 0..999999 with the system's random source.
std::string draw_code();

Task<support::Status> invite_command(Session& session, const nlohmann::json& request);
Task<support::Status> join_command(Session& session, const nlohmann::json& request);

// Two pairings of one computer: different keys, names equal ignoring ASCII
// case, equal kinds, and both with the same `system`.
bool same_computer(const qiv_p2p_base::store::Device& known,
                   const qiv_p2p_base::store::Device& fresh);

struct Placed {
  qiv_p2p_base::store::Device device;  // with `replaces` set when it took a place
  std::optional<qiv_p2p_base::store::Device> replaced;
};

// Lets a newly kept device take the place of the first older pairing of the
// same computer that has no presence connection now: the old one is
// forgotten, the new record names it in `replaces` and is kept again,
// on `node`'s blocking pool.
Task<Placed> take_place(Service& node, qiv_p2p_base::store::Device fresh);

// Starts the introductions of the new device to every other own device.
void tell_others(const std::shared_ptr<Service>& node, std::string_view id);

// {"ev":"done","id","joined"} and, when it took a place, "replaced" with
// the old device's "id" and "name", so no device goes without a word.
nlohmann::json done_event(const Placed& placed);

// What a kept join puts into the relay map for the ticket's relays: each
// with its pass as access token, an existing entry keeping its other
// settings.
std::vector<varrow::RelayConfig> relays_after_join(const varrow::RelayMap& map,
                                                   const std::vector<TicketPass>& passes);

// The longest hello a joining device may send.
inline constexpr std::size_t kMaxHello = 8192;

// The Answer for "brannoc/join/1". Errors: "a join from {} with no invite
// showing" (the connection is closed with code 1, "no invite is showing"),
// "a join from {} with no code guesses left" (closed with code 1, "no code
// guesses left"), the code check's error, an error of the exchange.
Task<support::Status> answer_join(std::shared_ptr<Service> node,
                                  varrow::endpoint::Connection connection, std::string peer);

// {"ev":"pictures","peer","pictures"}: the three words of the pairing key,
// the question both owners answer.
nlohmann::json pictures_event(std::string_view peer, const support::Digest& key);

// Writes this side's answer (one byte, 1 for yes) and Hello, reads the
// peer's, and when both said yes keeps the peer as a device (taken off the
// forgotten list first) and returns it; none when either said no. Errors:
// frame and stream errors, an unreadable Hello, "the other device's hello
// names another key than its connection", the store's errors. No time
// limit of its own. The device records are written on `node`'s blocking
// pool.
Task<support::Result<std::optional<qiv_p2p_base::store::Device>>> decide(
    Service& node, std::string_view peer,
    qiv_p2p_base::SendStream& send, qiv_p2p_base::RecvStream& recv, bool yes);

}  // namespace qiv_p2p::serve
