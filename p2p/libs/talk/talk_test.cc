/*
 * Checks the rules of a talk held in memory: how it starts, which lines it takes in, what it
 * writes and how it is read. Lines built and signed by hand let a test break a chosen rule and see
 * which check answers; error texts are compared exactly, which also pins the order of some checks.
 * A refused line must leave the talk as it was. Later tests pass lines between two copies through
 * `heads` and `since` until both hold the same, and ask a talk without a start line for its parts.
 */
#include "talk/talk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/testing/temp_home.h"
#include "support/encoding.h"
#include "talk/testing/fixtures.h"

namespace qiv_p2p_talk {
namespace {

using nlohmann::json;
using testing::key_of;
using testing::signed_by;
using testing::text_of;

const qiv_identity::Secret kA = key_of(1);
const qiv_identity::Secret kB = key_of(2);
const qiv_identity::Secret kC = key_of(3);
const std::string A = text_of(kA), B = text_of(kB), C = text_of(kC);

// A hand-made line of `s` in `talk`, signed.
Line line_of(const qiv_identity::Secret& s, const Talk& talk, std::uint64_t seq, std::optional<std::string> prev,
             std::uint64_t at, std::string kind = "say", json body = {{"cmd", "x"}, {"text", "t"}}) {
  Line l;
  l.talk = talk.id;
  l.seq = seq;
  l.prev = std::move(prev);
  l.at = at;
  l.kind = std::move(kind);
  l.body = std::move(body);
  // The author is still empty here, so `signed_by` fills in the text of `s`. Signing comes last,
  // since a field changed afterwards no longer matches the signature.
  return signed_by(s, l);
}

// Holds A's start line alone. B is a member with no feed yet, so B's first line must have seq 1
// and no prev.
Talk trip() { return Talk::start(kA, "Trip", {B}, {{B, "Bo"}}, 1000); }

TEST(TalkStart, MembersNamesAndGuest) {
  // The starter is put first and its own entry in the list is dropped, but the second B is kept.
  // Zed's name goes, as its key is not among the members.
  Talk t = Talk::start(kA, "Trip", {B, A, C, B}, {{A, "Ann"}, {B, "Bo"}, {std::string(64, 'f'), "Zed"}}, 1000);
  EXPECT_EQ(t.members(), (std::vector<std::string>{A, B, C, B}));
  EXPECT_EQ(t.name(), "Trip");
  EXPECT_EQ(t.member_name(B), "Bo");
  EXPECT_EQ(t.member_name(C), std::nullopt);
  EXPECT_EQ(t.guest(), std::nullopt);
  ASSERT_EQ(t.feeds.size(), 1u);
  ASSERT_LT(B, A);  // so "names" lists B first
  const Line& start = t.feeds.at(A).front();
  // Compares addresses: `start_line` must point into the feeds, not at a copy.
  EXPECT_EQ(t.start_line(), &start);
  EXPECT_EQ(t.id, start.id());
  // The second value, the talk, is empty: the talk's id is the id of this very line, so the line
  // cannot hold it. The null is `prev`, as nothing comes before.
  EXPECT_EQ(start.unsigned_form(), R"([1,"",")" + A + R"(",1,null,1000,"start",{"members":[")" + A + R"(",")" + B +
                                       R"(",")" + C + R"(",")" + B + R"("],"name":"Trip","names":{")" + B +
                                       R"(":"Bo",")" + A + R"(":"Ann"}}])");
  EXPECT_TRUE(start.check_sig());

  Talk bare = Talk::start(kA, "Solo", {}, {}, 5);
  EXPECT_EQ(bare.start_line()->body.dump(), R"({"members":[")" + A + R"("],"name":"Solo","names":{}})");

  Talk guest = Talk::start_for_guest(kA, "g-0123456789abcdefgh", {B}, {}, 7);
  // Eight characters of the guest's id go into the name, here g-012345; a shorter id, as in the
  // last check, is used whole.
  EXPECT_EQ(guest.name(), "Guest g-012345");
  EXPECT_EQ(guest.guest(), "g-0123456789abcdefgh");
  EXPECT_EQ(Talk::start_for_guest(kA, "short", {}, {}, 7).name(), "Guest short");
}

TEST(TalkStart, FromStartTakesOnlyASignedStartLine) {
  Talk t = trip();
  const Line& start = *t.start_line();
  auto b_copy = Talk::from_start(start);
  ASSERT_TRUE(b_copy);
  EXPECT_EQ(b_copy->id, t.id);
  EXPECT_EQ(b_copy->to_json(), t.to_json());

  struct Case {
    std::string name;
    std::function<void(Line&)> change;
    std::string error;
  };
  const std::string b32 = support::base32_encode(kA.public_key().bytes(), support::Base32::Rfc4648Lower);
  // The first three are changed without being signed again, yet the answer is about the start
  // line, so that check comes before the signature. The base32 author is signed anew over its own
  // spelling, which leaves the spelling as the thing refused.
  const Case cases[] = {
      {"a say line", [](Line& l) { l.kind = "say"; }, "not a start line"},
      {"seq 2", [](Line& l) { l.seq = 2; }, "not a start line"},
      {"a talk field", [&](Line& l) { l.talk = t.id; }, "not a start line"},
      {"a changed name", [](Line& l) { l.body["name"] = "Trap"; }, "the signature doesn't match"},
      {"a base32 author", [&](Line& l) { l.author = b32; l = signed_by(kA, l); }, "not a device key"},
  };
  for (const auto& c : cases) {
    Line l = start;
    c.change(l);
    auto r = Talk::from_start(l);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(TalkInsert, RefusalsInOrderLeaveTheTalkAlone) {
  Talk t = trip();
  Talk other = Talk::start(kB, "Elsewhere", {A}, {}, 1);
  // A good line that is never inserted in this test: it is the base for the spoiled copies, and
  // B's feed stays empty for the first-line cases.
  Line b1 = line_of(kB, t, 1, std::nullopt, 2000);
  const std::string b = short_form(B);
  struct Case {
    std::string name;
    Line line;
    std::string error;
  };
  Line v2 = b1;
  // Signed again below, so that the version is refused and not the signature. `forged` gets a new
  // time but keeps the old signature.
  v2.v = 2;
  v2 = signed_by(kB, v2);
  Line forged = b1;
  forged.at = 1;
  Line b32 = b1;
  b32.author = support::base32_encode(kB.public_key().bytes(), support::Base32::Rfc4648Upper);
  b32 = signed_by(kB, b32);
  // Apart from `forged`, these lines carry a signature that fits, so the later errors come from
  // the checks on the talk, its members and the feed.
  const Case cases[] = {
      {"v 2", v2, "unknown talk version 2"},
      {"bad signature", forged, "the signature doesn't match"},
      {"base32 author", b32, "not a device key"},
      {"another start", *other.start_line(), "another talk's start"},
      {"another talk", line_of(kB, other, 1, std::nullopt, 5), "a line for another talk"},
      {"propose without guest", line_of(kB, t, 1, std::nullopt, 5, "propose", {{"cmd", "p"}, {"from", "g"}}),
       "a propose line outside its guest's talk"},
      {"unknown kind", line_of(kB, t, 1, std::nullopt, 5, "edit"), "unknown line kind edit"},
      {"not a member", line_of(kC, t, 1, std::nullopt, 5), short_form(C) + " isn't in this talk"},
      {"first line at 2", line_of(kB, t, 2, std::nullopt, 5), "missing lines before " + b + " 2"},
      {"first line with prev", line_of(kB, t, 1, t.id, 5), b + " 1 doesn't follow its previous line"},
  };
  // Taken once before the loop, so a change left behind by one refusal also fails the cases after
  // it.
  const std::string before = t.to_json();
  for (const auto& c : cases) {
    auto r = t.insert(c.line);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(t.to_json(), before) << c.name;
  }
  // False is a success that added nothing, which is not the same as an error.
  EXPECT_EQ(t.insert(*t.start_line()), false);  // its own start: already here
}

TEST(TalkInsert, FeedRules) {
  Talk t = trip();
  const std::string b = short_form(B);
  Line b1 = line_of(kB, t, 1, std::nullopt, 2000);
  EXPECT_EQ(t.insert(b1), true);
  EXPECT_EQ(t.insert(b1), false);
  // Differs from b1 only in its time, 2001 for 2000, which is enough to make it a second line at
  // seq 1.
  auto fork = t.insert(line_of(kB, t, 1, std::nullopt, 2001));
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().message(), "a fork: " + b + " has two lines at 1");
  EXPECT_EQ(t.feeds.at(B), std::vector<Line>{b1});

  // Names b1 as its previous line, but 3 after 1 leaves a hole, and the hole is what is reported.
  auto gap = t.insert(line_of(kB, t, 3, b1.id(), 2000));
  EXPECT_EQ(gap.error().message(), "missing lines before " + b + " 3");
  // t.id is the id of A's start line: a real line of this talk, but `prev` must name the line
  // before in B's own feed.
  auto wrong_prev = t.insert(line_of(kB, t, 2, t.id, 2000));
  EXPECT_EQ(wrong_prev.error().message(), b + " 2 doesn't follow its previous line");
  auto no_prev = t.insert(line_of(kB, t, 2, std::nullopt, 2000));
  EXPECT_EQ(no_prev.error().message(), b + " 2 doesn't follow its previous line");
  auto back = t.insert(line_of(kB, t, 2, b1.id(), 1999));
  EXPECT_EQ(back.error().message(), b + " 2 goes back in time");
  Line b2 = line_of(kB, t, 2, b1.id(), 2000);  // the same time is fine
  EXPECT_EQ(t.insert(b2), true);
  EXPECT_EQ(t.feeds.at(B), (std::vector<Line>{b1, b2}));
}

TEST(TalkWrite, MakeSayAndPropose) {
  Talk t = trip();
  // The time is raised to 1000, that of the feed's last line, as `insert` refuses a line that goes
  // back. `prev` is t.id because the start line's id is the talk's id.
  Line made = t.make(kA, "say", {{"cmd", "m"}, {"text", "x"}}, 10);  // earlier than the start at 1000
  EXPECT_EQ(made.at, 1000u);
  EXPECT_EQ(made.seq, 2u);
  EXPECT_EQ(made.prev, t.id);
  EXPECT_EQ(made.talk, t.id);
  EXPECT_EQ(t.feeds.at(A).size(), 1u);  // make changes nothing

  auto first = t.say_with(kA, "hello", "c1", 1500);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, (json{{"cmd", "c1"}, {"text", "hello"}}));
  // Has the same cmd as before, so the first line comes back and the new words, time and file are
  // ignored: a repeated send adds nothing.
  auto repeat = t.say_with(kA, "other words", "c1", 9999, json{{"name", "f"}});
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ(t.feeds.at(A).size(), 2u);
  auto second = t.say_with(kA, "with a file", "c2", 1600, json{{"hash", "ab"}, {"size", 3}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->prev, first->id());
  EXPECT_EQ(second->body["file"], (json{{"hash", "ab"}, {"size", 3}}));
  EXPECT_EQ(t.feeds.at(A).size(), 3u);

  json deep = json::array();
  // Ends as 130 lists around an empty one, too deep for a line; the refusal must leave the feed at
  // three lines.
  for (int i = 0; i < 130; ++i) deep = json::array({deep});
  auto too_deep = t.say_with(kA, "deep", "c3", 1700, deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(t.feeds.at(A).size(), 3u);

  EXPECT_EQ(t.say_with(kC, "hi", "c1", 1).error().message(), "this device isn't in this talk");
  // Trip was started without a guest, so no guest id fits it.
  EXPECT_EQ(t.propose(kA, "g", "hi", "p1", 1).error().message(), "not this guest's talk");

  Talk g = Talk::start_for_guest(kA, "guest-1", {B}, {}, 100);
  EXPECT_EQ(g.propose(kA, "guest-2", "hi", "p1", 1).error().message(), "not this guest's talk");
  EXPECT_EQ(g.propose(kC, "guest-1", "hi", "p1", 1).error().message(), "this device isn't in this talk");
  auto p = g.propose(kA, "guest-1", "may I?", "p1", 200);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, (json{{"cmd", "p1"}, {"from", "guest-1"}, {"text", "may I?"}}));
  EXPECT_EQ(*g.propose(kA, "guest-1", "again", "p1", 300), *p);
  EXPECT_EQ(g.feeds.at(A).size(), 2u);

  // Merged on another member's copy: the guest must match.
  Talk g_b = *Talk::from_start(*g.start_line());
  EXPECT_EQ(g_b.insert(*p), true);
  // Signed by B, a member, and first in B's feed, so the guest in `from` is what is wrong.
  auto wrong_from = g_b.insert(line_of(kB, g, 1, std::nullopt, 5, "propose", {{"cmd", "q"}, {"from", "guest-2"}}));
  EXPECT_EQ(wrong_from.error().message(), "a propose line outside its guest's talk");
  auto no_from = g_b.insert(line_of(kB, g, 1, std::nullopt, 5, "propose", {{"cmd", "q"}}));
  EXPECT_EQ(no_from.error().message(), "a propose line outside its guest's talk");
}

TEST(TalkRead, SaidHeadsAndSince) {
  Talk t = Talk::start(kA, "Three", {B, C}, {}, 50);
  // Two authors at the same time come in author order.
  std::vector<std::pair<const qiv_identity::Secret*, std::string>> by_text{{&kB, B}, {&kC, C}};
  // Which key has the lower text is not assumed: the test sorts them and calls them low and high.
  std::sort(by_text.begin(), by_text.end(), [](auto& x, auto& y) { return x.second < y.second; });
  const auto& [low, low_text] = by_text[0];
  const auto& [high, high_text] = by_text[1];
  Line h1 = line_of(*high, t, 1, std::nullopt, 100);
  Line l1 = line_of(*low, t, 1, std::nullopt, 100);
  Line l2 = line_of(*low, t, 2, l1.id(), 101);
  Line l3 = line_of(*low, t, 3, l2.id(), 102);
  // The high author goes in first, so the order seen later cannot come from the order of
  // inserting.
  ASSERT_TRUE(t.insert(h1) && t.insert(l1) && t.insert(l2) && t.insert(l3));
  auto a1 = t.say_with(kA, "early", "a1", 99);
  ASSERT_TRUE(a1);

  std::vector<std::uint64_t> ats;
  std::vector<std::string> authors;
  for (const Line* l : t.said()) {
    ats.push_back(l->at);
    authors.push_back(l->author);
  }
  // a1 was added last, but its 99 puts it first. The start line is not among the said lines, so
  // five of the six remain.
  EXPECT_EQ(ats, (std::vector<std::uint64_t>{99, 100, 100, 101, 102}));
  EXPECT_EQ(authors, (std::vector<std::string>{A, low_text, high_text, low_text, low_text}));

  EXPECT_EQ(t.heads(), (Heads{{A, 2}, {low_text, 3}, {high_text, 1}}));
  EXPECT_EQ(t.since({}).size(), 6u);  // the start line too
  EXPECT_EQ(t.since({}).front().kind, t.feeds.begin()->second.front().kind);
  EXPECT_EQ(t.since({{A, 2}, {low_text, 1}, {high_text, 1}}), (std::vector<Line>{l2, l3}));
}

// Two devices that swap what the other lacks end up with the same talk,
// byte for byte.
TEST(TalkMerge, TwoDevicesConverge) {
  Talk a = trip();
  ASSERT_TRUE(a.say_with(kA, "one", "a1", 2000));
  auto b = Talk::from_start(*a.start_line());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->say_with(kB, "two", "b1", 2100));
  ASSERT_TRUE(b->say_with(kB, "three", "b2", 2200));
  for (const auto& l : a.since(b->heads())) ASSERT_TRUE(b->insert(l));
  for (const auto& l : b->since(a.heads())) ASSERT_TRUE(a.insert(l));
  EXPECT_EQ(a.to_json(), b->to_json());
  EXPECT_TRUE(a.since(b->heads()).empty());
  // Sending everything again adds nothing.
  for (const auto& l : b->since({})) EXPECT_EQ(a.insert(l), false);
}

TEST(TalkRead, WithoutAStartLineNothingBreaks) {
  Talk t = trip();
  auto b1 = line_of(kB, t, 1, std::nullopt, 5);
  // Filled through its fields, because `insert` would refuse B's line in a talk that has no start
  // and so no members.
  Talk damaged;
  damaged.id = t.id;
  damaged.feeds[B] = {b1};
  EXPECT_EQ(damaged.start_line(), nullptr);
  EXPECT_EQ(damaged.name(), "");
  EXPECT_TRUE(damaged.members().empty());
  EXPECT_EQ(damaged.guest(), std::nullopt);
  EXPECT_EQ(damaged.member_name(B), std::nullopt);
  // Follows b1 in number, `prev` and time, so membership is the one thing left to refuse it for.
  EXPECT_EQ(damaged.insert(line_of(kB, t, 2, b1.id(), 6)).error().message(), short_form(B) + " isn't in this talk");
  EXPECT_EQ(damaged.say_with(kB, "x", "c", 1).error().message(), "this device isn't in this talk");
  EXPECT_EQ(damaged.said().size(), 1u);
}

}  // namespace
}  // namespace qiv_p2p_talk
