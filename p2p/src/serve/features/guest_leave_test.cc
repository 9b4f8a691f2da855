/*
 * Tries each cap of guest_may_leave from both sides, with talks built in memory and a fixed clock.
 * talk_with writes the guest's earlier messages at chosen times, and the cases then ask for one
 * message more.
 */
#include "serve/features/guest_leave.h"

#include <gtest/gtest.h>

#include <string>

#include "talk/testing/fixtures.h"

namespace qiv_p2p::serve {
namespace {

using qiv_p2p_talk::Talk;
using qiv_p2p_talk::testing::key_of;

const auto kOwner = key_of(1);
constexpr std::string_view kGuest = "guest-key";
constexpr std::uint64_t kHour = 3'600'000;
// In order: 5 messages and 5000 bytes a talk, 3 messages and 2048 bytes an hour, 2 talks.
constexpr Leaving kCaps{5, 5000, 3, 2048, 2};

// The guest's talk with one message of `size` bytes at each of `at`.
Talk talk_with(const std::vector<std::uint64_t>& at, std::size_t size) {
  Talk talk = Talk::start_for_guest(kOwner, kGuest, {}, {}, 1);
  for (std::size_t i = 0; i < at.size(); ++i) {
    auto line = talk.propose(kOwner, kGuest, std::string(size, 'x'), "m" + std::to_string(i), at[i]);
    EXPECT_TRUE(line) << line.error().to_string();
  }
  return talk;
}

TEST(GuestLeave, EachCapRefusesTheMessageThatWouldPassIt) {
  // Ten hours in, messages stamped 1 to 5 ms lie far outside the last hour, so those cases meet
  // only the caps of the whole talk.
  const std::uint64_t now = 10 * kHour;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> at;  // earlier messages, 1000 bytes each
    bool has_talk;
    std::size_t talks;
    std::size_t size;
    std::string refusal;  // "" when taken
  } cases[] = {
      {"a first message", {}, false, 0, 10, ""},
      {"a new guest when the talks are full", {}, false, 2, 10, "no room here for another guest's messages"},
      {"its own talk when the talks are full", {now - 1}, true, 2, 10, ""},
      {"the hour's count reached", {now - 3, now - 2, now - 1}, true, 1, 1, "a guest may leave 3 messages an hour"},
      {"older messages leave the hour", {now - kHour, now - kHour, now - 1}, true, 1, 10, ""},
      {"the hour's bytes passed", {now - 2, now - 1}, true, 1, 49, "a guest may leave 2 KiB of messages an hour"},
      {"the hour's bytes just reached", {now - 2, now - 1}, true, 1, 48, ""},
      {"the talk's count reached", {1, 2, 3, 4, 5}, true, 1, 1, "this talk holds as many messages as a guest may leave"},
      {"the talk's bytes passed", {1, 2, 3, 4}, true, 1, 1001, "this talk holds as many messages as a guest may leave"},
      {"the talk's bytes just reached", {1, 2, 3, 4}, true, 1, 1000, ""},
  };
  for (const auto& c : cases) {
    Talk talk = talk_with(c.at, 1000);
    // With two recent messages of 1000 bytes, 48 more make exactly 2048 and pass, while 49 make
    // 2049 and are refused. A message exactly an hour old no longer counts for the hour.
    auto may = guest_may_leave(c.has_talk ? &talk : nullptr, c.talks, kGuest, std::string(c.size, 'y'), now, kCaps);
    if (c.refusal.empty()) {
      EXPECT_TRUE(may) << c.what << ": " << may.error().to_string();
    } else {
      // ASSERT, so that error() isn't read from a success.
      ASSERT_FALSE(may) << c.what;
      EXPECT_EQ(may.error().to_string(), c.refusal) << c.what;
    }
  }
}

// Only the guest's own messages count: the owner's answers in its talk
// take nothing from it.
TEST(GuestLeave, TheOwnersAnswersAreNotTheGuests) {
  Talk talk = talk_with({1}, 1000);
  // Counted as the guest's, these ten would make 11 messages and pass both count caps. The bytes
  // would still fit (1000 + 900 + 2 = 1902), so it is the counts that this test leans on.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(talk.say_with(kOwner, std::string(90, 'o'), "s" + std::to_string(i), 2));
  EXPECT_TRUE(guest_may_leave(&talk, 1, kGuest, "hi", 3, kCaps));
}

}  // namespace
}  // namespace qiv_p2p::serve
