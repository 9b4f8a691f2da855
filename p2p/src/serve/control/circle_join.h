// Coming into a Circle: `person-invite` makes a signed invite line for
// someone (starting a Circle named after this device when there is none),
// `person-join` joins with such a line and `take` with the link of a giver
// page, which serves the same invite. Both joins reach the inviter on
// "brannoc/circle/1", hand over this device's signed accept and adopt the
// Circle log that comes back once it checks out; the inviter becomes one of
// the known people.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/circle.h"
#include "serve/control/session.h"

namespace qiv_p2p::serve {

// The most an answer frame of the inviter may hold.
inline constexpr std::size_t kCircleAnswerLimit = 1048576;

Task<support::Status> person_invite_command(Session& session, const nlohmann::json& request);
Task<support::Status> person_join_command(Session& session, const nlohmann::json& request);
Task<support::Status> take_command(Session& session, const nlohmann::json& request);

// Joins the Circle of `invite`: "connected" and "done" go to the client.
Task<support::Status> come_in(Session& session, const qiv_p2p_base::circle::Invite& invite);

// The minutes an invite lasts: the request's non-negative whole number
// (else 60), held between 1 and a week.
std::uint64_t invite_minutes(const nlohmann::json& request);
// Whom an invite is for: the request's "for" when its trimmed form is not
// empty (kept untrimmed), else "a friend".
std::string invite_for(const nlohmann::json& request);

// The Circle this device starts when it has none: "{name}'s circle" with
// this device as its founder, saved before it is put into the slot. The
// caller holds the Circle lock.
support::Status start_circle(Service& node, std::uint64_t now);

}  // namespace qiv_p2p::serve
