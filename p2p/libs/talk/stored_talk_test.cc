#include "talk/stored_talk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_home.h"
#include "talk/testing/fixtures.h"

namespace qiv_p2p_talk {
namespace {

namespace fs = std::filesystem;
using qiv_p2p_base::testing::TempHome;
using testing::key_of;
using testing::text_of;

const qiv_identity::Secret kA = key_of(1);
const qiv_identity::Secret kB = key_of(2);
const std::string A = text_of(kA), B = text_of(kB);

// A talk of A and B holding `lines` said lines, half each, saved whole;
// B's own copy comes back in `b`.
Talk made(std::size_t lines, Talk* b = nullptr) {
  Talk t = Talk::start(kA, "Long", {B}, {{B, "Bo"}}, 1000);
  Talk theirs = *Talk::from_start(*t.start_line());
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string text = fmt::format("line {} of sixty bytes or so, said in a long talk", i);
    if (i % 2 == 0) {
      EXPECT_TRUE(t.say_with(kA, text, fmt::format("a{}", i), 2000 + i));
    } else {
      EXPECT_TRUE(theirs.say_with(kB, text, fmt::format("b{}", i), 2000 + i));
    }
  }
  for (const auto& line : theirs.since(t.heads())) EXPECT_TRUE(t.insert(line));
  for (const auto& line : t.since(theirs.heads())) EXPECT_TRUE(theirs.insert(line));
  if (b) *b = theirs;
  return t;
}

FileCounts since_then(const FileCounts& before) {
  FileCounts now = file_counts();
  return {now.lines_parsed - before.lines_parsed, now.bytes_read - before.bytes_read,
          now.bytes_written - before.bytes_written};
}

// Saying a line, taking a member's line, answering an exchange and listing
// cost the same in a talk of 20 lines as in one of 4,000: the node holds
// where each line is and reads or writes only the lines that changed hands.
TEST(StoredTalk, ALineCostsTheSameAtAnyLength) {
  struct Costs {
    FileCounts say, repeat, take, answer, list;
  };
  auto costs_at = [](std::size_t lines) {
    TempHome home;
    Talk b;
    Talk t = made(lines, &b);
    EXPECT_TRUE(t.save());
    Stored held = *StoredTalk::open(t.id);
    Costs c;
    FileCounts before = file_counts();
    auto said = held->say_with(kA, "a new line", "new", 90'000'000);
    EXPECT_TRUE(said);
    c.say = since_then(before);

    before = file_counts();
    auto again = held->say_with(kA, "a new line", "new", 90'000'001);
    EXPECT_EQ(*again, *said);
    c.repeat = since_then(before);

    auto theirs = b.say_with(kB, "from B", "b-new", 90'000'002);
    before = file_counts();
    EXPECT_EQ(held->insert({*theirs})->added, 1u);
    c.take = since_then(before);

    // B lacks A's new line only.
    before = file_counts();
    auto page = held->since(b.heads(), std::size_t{4} << 20);
    EXPECT_EQ(page->size(), 1u);
    c.answer = since_then(before);

    before = file_counts();
    auto all = StoredTalk::all();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->said_count(), lines + 2);
    EXPECT_EQ(all[0]->heads(), (Heads{{A, lines / 2 + 2}, {B, lines / 2 + 1}}));
    EXPECT_EQ(all[0]->unread(A, {}), lines / 2 + 1);
    EXPECT_EQ(all[0]->last_at(), 90'000'002u);
    c.list = since_then(before);
    return c;
  };
  const Costs small = costs_at(20);
  const Costs large = costs_at(4000);
  for (const Costs* c : {&small, &large}) {
    EXPECT_EQ(c->say.lines_parsed, 0u);
    EXPECT_EQ(c->say.bytes_read, 0u);
    EXPECT_LT(c->say.bytes_written, 700u);
    EXPECT_EQ(c->repeat.lines_parsed, 1u);  // the first line with the command id, read back
    EXPECT_EQ(c->repeat.bytes_written, 0u);
    EXPECT_EQ(c->take.lines_parsed, 0u);
    EXPECT_EQ(c->take.bytes_read, 0u);
    EXPECT_LT(c->take.bytes_written, 700u);
    EXPECT_EQ(c->answer.lines_parsed, 1u);
    EXPECT_LT(c->answer.bytes_read, 700u);
    EXPECT_EQ(c->list.lines_parsed, 0u);
    EXPECT_EQ(c->list.bytes_read, 0u);
    EXPECT_EQ(c->list.bytes_written, 0u);
  }
  EXPECT_EQ(small.say.bytes_written + 2, large.say.bytes_written);  // seq 12 and 2002
}

// What a talk's file holds reads back the same through the stored talk as
// through the whole value: heads, the said order, pages of it, and what a
// holder of some heads lacks, a bounded page at a time, oldest first.
TEST(StoredTalk, PagesFollowTheWholeTalk) {
  TempHome home;
  Talk b;
  Talk t = made(40, &b);
  // Lines of B said before A's last ones: the said order is not the file's.
  ASSERT_TRUE(t.save());
  Stored held = *StoredTalk::open(t.id);
  EXPECT_EQ(held->heads(), t.heads());
  const auto said = t.said();
  std::vector<Line> paged;
  for (std::size_t from = 0; from < held->said_count();) {
    auto page = held->said(from, 1500);
    ASSERT_TRUE(page);
    ASSERT_FALSE(page->empty());
    from += page->size();
    paged.insert(paged.end(), page->begin(), page->end());
  }
  ASSERT_EQ(paged.size(), said.size());
  for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(paged[i], *said[i]) << i;
  EXPECT_EQ(**held->last_said(), *said.back());

  // Pages of what a newcomer lacks, merged one after another, bring the
  // whole talk; each is within its bound but never empty.
  Talk fresh = *Talk::from_start(*t.start_line());
  for (std::size_t budget : {std::size_t{1}, std::size_t{900}, std::size_t{1} << 20}) {
    fresh = *Talk::from_start(*t.start_line());
    std::size_t pages = 0;
    while (held->ahead_of(fresh.heads())) {
      auto page = held->since(fresh.heads(), budget);
      ASSERT_TRUE(page);
      ASSERT_FALSE(page->empty());
      std::size_t bytes = 0;
      for (const auto& line : *page) bytes += line.to_json().size() + 1;
      if (page->size() > 1) {
        EXPECT_LE(bytes, budget);
      }
      for (const auto& line : *page) ASSERT_TRUE(fresh.insert(line));
      ++pages;
    }
    EXPECT_EQ(fresh.feeds, t.feeds) << budget;
    EXPECT_EQ(pages > 1, budget < (std::size_t{1} << 20)) << budget;
  }
}

// Lines new to the talk are appended; refused ones are named and leave
// the talk as it was; a line already there is no change.
TEST(StoredTalk, InsertAppendsOnlyWhatIsNew) {
  TempHome home;
  Talk b;
  Talk t = made(4, &b);
  ASSERT_TRUE(t.save());
  Stored held = *StoredTalk::open(t.id);
  const std::string before = home.read("talks/" + t.id + ".lines");
  auto one = b.say_with(kB, "one", "x1", 9000);
  auto two = b.say_with(kB, "two", "x2", 9001);
  Line forged = *two;
  forged.seq = 9;
  auto merged = held->insert({*two, *one, *two, forged, b.feeds.at(B).front()});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->added, 2u);
  ASSERT_EQ(merged->skipped.size(), 2u);
  EXPECT_EQ(merged->skipped[0].to_string(), "missing lines before " + short_form(B) + " 4");
  EXPECT_EQ(merged->skipped[1].to_string(), "the signature doesn't match: Ed25519 verification failed");
  EXPECT_EQ(home.read("talks/" + t.id + ".lines"), before + one->to_json() + "\n" + two->to_json() + "\n");
  Line fork = b.feeds.at(B).front();
  fork.body["text"] = "other words";
  fork = testing::signed_by(kB, fork);
  EXPECT_EQ(held->insert({fork})->skipped.at(0).to_string(), "a fork: " + short_form(B) + " has two lines at 1");
}

// A kill inside an append leaves part of a line after the last whole one:
// that line was never reported said, and the next open cuts it off. A
// change to the file made elsewhere is read again at the next open.
TEST(StoredTalk, AnOpenCutsAHalfWrittenLineAndSeesChangesMadeElsewhere) {
  TempHome home;
  Talk t = made(6);
  ASSERT_TRUE(t.save());
  const fs::path file = home.path() / "talks" / (t.id + ".lines");
  const std::string whole = home.read("talks/" + t.id + ".lines");
  Stored held = *StoredTalk::open(t.id);
  Talk later = t;
  auto line = later.say_with(kA, "cut short", "cut", 99'999);
  {
    std::ofstream out(file, std::ios::app);
    out << line->to_json().substr(0, 40);
  }
  EXPECT_EQ((*StoredTalk::open(t.id))->said_count(), 6u);
  EXPECT_EQ(home.read("talks/" + t.id + ".lines"), whole);
  // The same command id said again after the open makes the line anew.
  auto said = held->say_with(kA, "cut short", "cut", 99'999);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->seq, line->seq);

  // Written whole by another writer: the new content is what is held.
  ASSERT_TRUE(later.save());
  EXPECT_EQ((*StoredTalk::open(t.id))->said_count(), 7u);
  EXPECT_EQ((*StoredTalk::open(t.id))->whole()->feeds, later.feeds);
}

// A guest's talk is found by its guest, without going through every talk.
TEST(StoredTalk, GuestsFindTheirTalk) {
  TempHome home;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Talk::start(kA, "Plain " + std::to_string(i), {B}, {}, 1 + i).save());
  Talk g1 = Talk::start_for_guest(kA, "guest-one", {B}, {}, 10);
  Talk g2 = Talk::start_for_guest(kA, "guest-two", {B}, {}, 11);
  ASSERT_TRUE(g1.save());
  ASSERT_TRUE(StoredTalk::create(g2));
  EXPECT_EQ(StoredTalk::guest_talks(), 2u);
  const FileCounts before = file_counts();
  EXPECT_EQ(StoredTalk::of_guest("guest-one")->id(), g1.id);
  EXPECT_EQ(StoredTalk::of_guest("guest-two")->id(), g2.id);
  EXPECT_EQ(StoredTalk::of_guest("nobody"), nullptr);
  EXPECT_EQ(since_then(before).lines_parsed, 0u);
}

}  // namespace
}  // namespace qiv_p2p_talk
