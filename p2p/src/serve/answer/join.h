// The answer to "brannoc/join/1" on the device that shows an invite, and
// the exchange both sides run after the pictures (`decide`).
//
// The answer admits any peer (the joining device is not known yet): it
// checks the code against the pairing in progress (control/pairing.h),
// counts wrong codes, shows the pictures to the showing owner through the
// pairing's events, waits for the owner's answer and keeps the device when
// both owners said yes. Each code check is reserved under the pairing lock
// before it runs, so joins in parallel never get more than three guesses.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/devices.h"
#include "base/streams.h"
#include "serve/service.h"
#include "support/blake3.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p::serve {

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
// limit of its own.
Task<support::Result<std::optional<qiv_p2p_base::store::Device>>> decide(
    const varrow::endpoint::Endpoint& endpoint, std::string_view peer,
    qiv_p2p_base::SendStream& send, qiv_p2p_base::RecvStream& recv, bool yes);

}  // namespace qiv_p2p::serve
