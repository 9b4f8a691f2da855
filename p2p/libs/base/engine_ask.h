// Engine asks: one question put to the agent of an engine on another
// device, over a local port that leads there. The ask speaks the
// orchestration protocol directly (the far node writes the Caller line and
// holds the door's secret), makes sure a project for such questions exists,
// starts a thread with the question as its first message, and polls until
// the agent is done, has failed, wants a human, or the wait is over. The
// far thread is never stopped or deleted.
//
// `ask` blocks (run it on the blocking pool); asks share nothing and may run
// on any threads at once. The other functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace qiv_p2p_base::engine_ask {

struct Answer {
  std::string thread;
  std::string text;
};

// How long each read of an ask's connection waits.
inline constexpr std::chrono::seconds kReadWait{30};
// The pause before each look at the thread list.
inline constexpr std::chrono::seconds kPoll{2};

// Asks through 127.0.0.1:`port`, waiting at most `longest` (plus the last
// poll) for the agent. Errors:
//  - the system error: the port does not accept, or a time-out can't be set;
//  - "the far engine didn't take the WebSocket" caused by the handshake's;
//  - "the far engine didn't say its home folder";
//  - "{tag}: {failure}" for a request the engine answered with a failure
//    (the launch's caused by a failed project creation, when both failed);
//  - "the agent {activity} (thread {}): {failure found, as JSON}";
//  - "the agent is asking for an approval or an answer; open thread {} on
//    that computer";
//  - "no answer within {} s; the thread {} is still there";
//  - the WebSocket's error for a failed send or read (a time-out included).
support::Result<Answer> ask(std::uint16_t port, std::string_view question,
                            std::chrono::seconds longest);

// The "text" of the last message with "role" "assistant" in a thread
// projection's "messages" (or its "thread"'s "messages"); none when that
// message's text is not a string or there is no such message.
std::optional<std::string> last_answer(const nlohmann::json& projection);

// The failure in a value, found depth first: arrays from their last element,
// objects through their member values in descending name order before their
// own non-null "failure" member. Recurses as deep as the value nests.
std::optional<nlohmann::json> find(const nlohmann::json& value);

namespace detail {
// Shortens the poll pause and the read wait for tests; process-wide.
void set_pace_for_tests(std::chrono::milliseconds poll, std::chrono::seconds read_wait);
}  // namespace detail

}  // namespace qiv_p2p_base::engine_ask
