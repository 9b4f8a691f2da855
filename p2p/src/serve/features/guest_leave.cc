/*
 * Measures a guest's talk against the caps on each call and keeps no tally of its own: it walks
 * the feeds, picks out the guest's messages and adds up their count and bytes, in total and for
 * the last hour. The clock comes in as `now`, so the result depends on the arguments alone. The
 * first cap passed decides the refusal's text.
 */
#include "serve/features/guest_leave.h"

#include <fmt/format.h>

namespace qiv_p2p::serve {

namespace {

constexpr std::uint64_t kHourMs = 3'600'000;

std::size_t text_bytes(const qiv_p2p_talk::Line& line) {
  auto it = line.body.find("text");
  return it != line.body.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

// The guest is told by `from` in the body, not by the feed's author; the object check must come
// before the lookups here and in text_bytes.
bool from_guest(const qiv_p2p_talk::Line& line, std::string_view guest) {
  if (line.kind != "propose" || !line.body.is_object()) return false;
  auto it = line.body.find("from");
  return it != line.body.end() && it->is_string() && it->get_ref<const std::string&>() == guest;
}

}  // namespace

bool guest_talk_counts(std::optional<std::uint64_t> last_message_at, std::uint64_t now) {
  // Adding to the old time, not subtracting from `now`, keeps a message stamped later than `now`
  // from wrapping the unsigned difference.
  return last_message_at && *last_message_at + kGuestTalkRecentMs > now;
}

support::Status guest_may_leave(const qiv_p2p_talk::Talk* theirs, std::size_t guest_talks, std::string_view guest,
                                std::string_view text, std::uint64_t now, const Leaving& caps) {
  if (theirs == nullptr && guest_talks >= caps.talks)
    return support::fail("no room here for another guest's messages");
  std::size_t kept = 0, kept_bytes = 0, hour = 0, hour_bytes = 0;
  if (theirs != nullptr) {
    for (const auto& [author, feed] : theirs->feeds) {
      for (const auto& line : feed) {
        if (!from_guest(line, guest)) continue;
        const std::size_t bytes = text_bytes(line);
        ++kept;
        kept_bytes += bytes;
        if (line.at + kHourMs > now) {
          ++hour;
          hour_bytes += bytes;
        }
      }
    }
  }
  if (kept + 1 > caps.per_talk || kept_bytes + text.size() > caps.per_talk_bytes)
    return support::fail("this talk holds as many messages as a guest may leave");
  if (hour + 1 > caps.per_hour) return support::fail(fmt::format("a guest may leave {} messages an hour", caps.per_hour));
  if (hour_bytes + text.size() > caps.per_hour_bytes)
    return support::fail(fmt::format("a guest may leave {} KiB of messages an hour", caps.per_hour_bytes / 1024));
  return support::Status();
}

}  // namespace qiv_p2p::serve
