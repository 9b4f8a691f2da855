#include "home/pair.h"

#include <gtest/gtest.h>

#include <vector>

#include "identity/pass.h"

namespace qiv_home::pair {
namespace {

using namespace std::chrono_literals;

// A door whose clocks and random bytes the test turns.
struct Clock {
  std::chrono::steady_clock::time_point now{};
  std::uint64_t wall = 1'700'000'000;
  std::uint64_t state = 88172645463325252ull;
  std::vector<std::uint8_t> last;
  bool replay = false;  // the next draw gives the last one's bytes again

  Pairing::Sources sources() {
    return {[this] { return now; }, [this] { return wall; },
            [this](std::span<std::uint8_t> out) {
              if (replay && last.size() == out.size()) {
                std::copy(last.begin(), last.end(), out.begin());
                replay = false;
                return;
              }
              for (auto& b : out) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                b = static_cast<std::uint8_t>(state >> 24);
              }
              last.assign(out.begin(), out.end());
            }};
  }
};

TEST(Pairing, CodesComeFromTheAlphabetAndTokensAreHex) {
  Pairing pairing;
  auto started = pairing.start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->token.size(), 32u);
  EXPECT_EQ(started->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(started->code.size(), 6u);
  EXPECT_EQ(started->code.find_first_not_of(kAlphabet), std::string::npos);
}

TEST(Pairing, AtMostThirtyTwoWaitUntilOneRunsOut) {
  Clock clock;
  Pairing pairing(clock.sources());
  for (std::size_t i = 0; i < kMaxWaiting; ++i) {
    ASSERT_TRUE(pairing.start()) << i;
    clock.now += 1s;
  }
  EXPECT_FALSE(pairing.start());
  // The first one was made 300 s ago now.
  clock.now += kWaitLife - 32s;
  EXPECT_TRUE(pairing.start());
}

TEST(Pairing, ACodeAlreadyWaitingIsNotDrawnAgain) {
  Clock clock;
  Pairing pairing(clock.sources());
  ASSERT_TRUE(pairing.start());
  clock.replay = true;  // the same bytes again: the same token and code
  EXPECT_FALSE(pairing.start());
}

TEST(Pairing, ApprovalPassesOnceForItsOwnAudienceAndTime) {
  Clock clock;
  Pairing pairing(clock.sources());
  auto started = pairing.start();
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::holds_alternative<Pending>(pairing.status(started->token, "studio.local")));

  // Typed in lower case with a blank and a hyphen.
  std::string typed = started->code.substr(0, 3) + " -" + started->code.substr(3);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(pairing.approve(typed));
  EXPECT_FALSE(pairing.approve(started->code));

  auto status = pairing.status(started->token, "studio.local");
  ASSERT_TRUE(std::holds_alternative<Approved>(status));
  const std::string pass = std::get<Approved>(status).pass;
  EXPECT_TRUE(std::holds_alternative<Gone>(pairing.status(started->token, "studio.local")));

  EXPECT_TRUE(pairing.let_in(pass, "studio.local"));
  EXPECT_FALSE(pairing.let_in(pass, "garden"));
  clock.wall += kPassLife;
  EXPECT_TRUE(pairing.let_in(pass, "studio.local"));
  clock.wall += 1;
  EXPECT_FALSE(pairing.let_in(pass, "studio.local"));

  // Another door (a restarted node) does not know it.
  Pairing restarted;
  EXPECT_FALSE(restarted.let_in(pass, "studio.local"));
  EXPECT_FALSE(pairing.let_in("not a pass", "studio.local"));
}

TEST(Pairing, AnApprovalCollectedTooLateIsGone) {
  Clock clock;
  Pairing pairing(clock.sources());
  auto started = pairing.start();
  ASSERT_TRUE(started);
  clock.now += 299s;
  ASSERT_TRUE(pairing.approve(started->code));
  clock.now += 1s;
  EXPECT_TRUE(std::holds_alternative<Gone>(pairing.status(started->token, "a")));
}

TEST(Pairing, APassOfAnotherKeyIsRefused) {
  Pairing pairing;
  auto other = qiv_identity::Secret::generate();
  auto pass = qiv_identity::pass::make(other, "studio.local", Pairing::unix_now(), 3600);
  EXPECT_FALSE(pairing.let_in(pass, "studio.local"));
}

TEST(Cookie, FirstExactNameWins) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a=1; qivhome=x=y; qivhome=z", "x=y"},
      {"qivhomex=1", std::nullopt},
      {"QIVHOME=1", std::nullopt},
      {" qivhome= ;a=1", ""},
      {"novalue; qivhome=v", "v"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie(c.header, "qivhome"), c.value) << c.header.value_or("(none)");
}

}  // namespace
}  // namespace qiv_home::pair
