// Whether a guest may leave one more message: its talk, its last hour and
// the guests' talks kept here each hold only so much (the guest row's
// `leaving` bounds). A refusal's text is what the guest is told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "serve/answer/bounds.h"
#include "support/error.h"
#include "talk/talk.h"

namespace qiv_p2p::serve {

// How long a guest's talk with no new message still counts toward the
// talks cap: older ones stay kept but leave room for new guests.
inline constexpr std::uint64_t kGuestTalkRecentMs = 24ull * 3'600'000;

// Whether a guest's talk whose last message came at `last_message_at` (ms;
// none: no message) counts toward the talks cap at `now`: that message is
// from the last kGuestTalkRecentMs.
bool guest_talk_counts(std::optional<std::uint64_t> last_message_at, std::uint64_t now);

// `theirs` is the guest's talk, or null when it has none yet; `guest_talks`
// counts the guests' talks kept here that count toward the cap; `now` is
// in milliseconds. Errors:
// "no room here for another guest's messages", "this talk holds as many
// messages as a guest may leave", "a guest may leave {n} messages an hour",
// "a guest may leave {n} KiB of messages an hour".
support::Status guest_may_leave(const qiv_p2p_talk::Talk* theirs, std::size_t guest_talks, std::string_view guest,
                                std::string_view text, std::uint64_t now, const Leaving& caps);

}  // namespace qiv_p2p::serve
