// Bringing one talk into step with one device over "brannoc/talk/1": this
// side sends the talk's start line and its heads, the other answers with its
// heads and the lines this side lacks (or that it holds the talk back for its
// user's yes), and this side sends the lines the other lacks. `share_talk`
// runs that exchange with every other member after a change here.
//
// Wire: JSON objects, one a line, on one bidirectional stream:
//   1 -> {"heads":{author:seq},"start":line}
//   2 <- {"held":true}  or  {"heads":{...},"lines":[line...]}
//   3 -> {"lines":[line...]}          (after the second form only)
// The first line (the start and heads) is at most kTalkStartLimit bytes,
// every other line of either side at most kTalkLineLimit, and each
// exchange ends within kTalkExchangeWait.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "serve/service.h"
#include "serve/tasks/catch_up.h"
#include "talk/talk.h"

namespace qiv_p2p::serve {

inline constexpr std::size_t kTalkLineLimit = 64u << 20;
inline constexpr std::size_t kTalkStartLimit = 64u << 10;
inline constexpr std::chrono::seconds kTalkExchangeWait{120};

// Success also for a reply that holds the talk back. Errors: "not a device
// this one knows", "no answer" (no connection within 10 s), the
// connection's, the talk's loading error, "no reply", a reply that is not
// JSON or lacks "heads" or "lines", "the exchange took too long", the
// merge's.
Task<support::Status> sync_talk(std::shared_ptr<Service> node, std::string talk, std::string device);

// Starts one exchange with every member of the talk but this device, and
// returns at once; failures are logged.
void share_talk(const std::shared_ptr<Service>& node, std::string_view talk);

// The catch-up's talk step: every talk that names the device as a member,
// one after another.
Task<void> talk_catch_up(std::shared_ptr<Service> node, std::string id, bool own, CatchUpPass& pass);

// Reading the messages of the exchange. Errors: the JSON reader's.
support::Result<qiv_p2p_talk::Heads> heads_of(const nlohmann::json& message);
support::Result<std::vector<qiv_p2p_talk::Line>> lines_of(const nlohmann::json& message);
// One message as it goes on the wire: compact, a line feed after it.
std::string message_line(const nlohmann::json& message);

}  // namespace qiv_p2p::serve
