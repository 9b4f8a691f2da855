/*
 * Checks how a talk goes to disk and comes back, each test in a temporary home folder of its own.
 * Talks are built in memory with fixed keys, saved, then read again through `Talk::load` or
 * `StoredTalk`; raw files are compared as well, so a change of the file form fails here even if
 * the reader follows it. Other tests put damaged, older or stray files in place and check the
 * exact error text, or that the file is passed over. The last one follows the read marks from the
 * first count to a damaged read.json.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_home.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"
#include "talk/testing/fixtures.h"

namespace qiv_p2p_talk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qiv_p2p_base::testing::TempHome;
using testing::key_of;
using testing::text_of;

const qiv_identity::Secret kA = key_of(1);
const qiv_identity::Secret kB = key_of(2);
// Must stand below the two keys: globals of one file are set up from top to bottom, and these are
// read from kA and kB.
const std::string A = text_of(kA), B = text_of(kB);

// Sorted because a directory walk gives names in no fixed order, and the tests compare the whole
// list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TalkFiles, SaveWritesTheExactFileAndLoadReadsItBack) {
  TempHome home;
  Talk t = Talk::start(kA, "Trip", {B}, {{B, "Bo"}}, 1000);
  ASSERT_TRUE(t.say_with(kA, "hi", "c1", 1100));
  // B's copy grows from the same start line, so what it says belongs to this talk and `t` can take
  // it in.
  Talk b = *Talk::from_start(*t.start_line());
  ASSERT_TRUE(b.say_with(kB, "yo", "c9", 1200));
  ASSERT_TRUE(t.insert(b.feeds.at(B).front()));

  ASSERT_TRUE(t.save());
  EXPECT_EQ(Talk::path(t.id), home.path() / "talks" / (t.id + ".lines"));
  const auto& fa = t.feeds.at(A);
  const auto& fb = t.feeds.at(B);
  ASSERT_LT(B, A);  // after the start line, feeds in byte order of their authors
  // This is feed order, not time order: B's line of 1200 comes before A's of 1100, and only the
  // start line is moved to the front.
  EXPECT_EQ(home.read("talks/" + t.id + ".lines"),
            fa[0].to_json() + "\n" + fb[0].to_json() + "\n" + fa[1].to_json() + "\n");
  EXPECT_EQ(names_in(home.path() / "talks"), std::vector<std::string>{t.id + ".lines"});  // no temporary left
  auto back = Talk::load(t.id);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->id, t.id);
  EXPECT_EQ(back->feeds, t.feeds);

  // A second save replaces the file whole.
  ASSERT_TRUE(t.say_with(kA, "more", "c2", 1300));
  ASSERT_TRUE(t.save());
  // The start, "hi" and "more" make three lines of A.
  EXPECT_EQ(Talk::load(t.id)->feeds.at(A).size(), 3u);
}

TEST(TalkFiles, LoadRefusals) {
  TempHome home;
  Talk t = Talk::start(kA, "Trip", {B}, {}, 1000);
  ASSERT_TRUE(t.save());
  const std::string line = t.start_line()->to_json();
  // Has the form of a talk id, 64 lower-case hex digits, so the load gets past the id check and on
  // to the files.
  const std::string id = std::string(64, 'a');
  struct Case {
    std::string content;  // empty: no file
    std::string error;
  };
  // In the last case the text stops after `"feeds":{`, nine characters into its second line, hence
  // column 10. The duplicate `v` is made by cutting the closing brace off a good line and adding a
  // second `v`.
  const Case cases[] = {
      {"", "no talk aaaaaaaa: No such file or directory (os error 2)"},
      {R"({"id":"x"})", "missing field `feeds`"},
      {R"({"feeds":{}})", "missing field `id`"},
      {R"("talk")", R"(invalid type: string "talk", expected struct Talk)"},
      {R"(["x"])", "invalid length 1, expected struct Talk with 2 elements"},
      {R"({"id":"x","id":"y","feeds":{}})", "duplicate field `id`"},
      {R"({"id":"x","feeds":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"x","feeds":{"k":{}}})", "invalid type: map, expected a sequence"},
      {R"({"id":"x","feeds":{"k":[{"v":1}]}})", "missing field `talk`"},
      {R"({"id":"x","feeds":{"k":[)" + line.substr(0, line.size() - 1) + R"(,"v":1}]}})", "duplicate field `v`"},
      {"{\"id\":\"x\",\n\"feeds\":{", "parse error at line 2, column 10: syntax error while parsing object key - "
                                      "unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    // Clears any line-form file, so the answer can come only from the .json content or, in the
    // first case, from there being no file.
    fs::remove(Talk::path(id));
    if (!c.content.empty()) home.write("talks/" + id + ".json", c.content);
    auto r = Talk::load(id);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().to_string(), c.error) << c.content;
  }
  // Earlier-form files that read: the array form, and members of other
  // names. Each is turned into the line form at its first read.
  for (const std::string& old : {"[\"" + t.id + "\",{\"" + A + "\":[" + line + "]}]",
                                 "{\"x\":{\"id\":1,\"id\":2},\"feeds\":{\"" + A + "\":[" + line + "]},\"id\":\"" +
                                     t.id + "\"}"}) {
    // The save above, and then the first pass, left a .lines file; while it stands, a good load
    // would not prove that the .json was read.
    fs::remove(Talk::path(t.id));
    home.write("talks/" + t.id + ".json", old);
    EXPECT_EQ(Talk::load(t.id)->feeds, t.feeds) << old;
    EXPECT_EQ(home.read("talks/" + t.id + ".lines"), line + "\n");
    EXPECT_FALSE(fs::exists(home.path() / "talks" / (t.id + ".json")));
  }
  // An earlier-form file holding another talk is not this talk.
  home.write("talks/" + id + ".json", "[\"" + t.id + "\",{\"" + A + "\":[" + line + "]}]");
  EXPECT_EQ(Talk::load(id).error().to_string(), "talk aaaaaaaa has no start line");

  // Line-form files that do not read.
  Talk two = t;
  ASSERT_TRUE(two.say_with(kA, "one", "c1", 1100));
  ASSERT_TRUE(two.say_with(kA, "two", "c2", 1200));
  const auto& feed = two.feeds.at(A);
  const Case damaged[] = {
      {feed[1].to_json() + "\n", "talk " + short_form(t.id) + " has no start line"},
      {line + "\n" + feed[2].to_json() + "\n", "a damaged talk file: " + short_form(A) + " 3 out of its feed's order"},
      {line + "\nnot json\n" + feed[1].to_json() + "\n",
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
  };
  for (const auto& c : damaged) {
    home.write("talks/" + t.id + ".lines", c.content);
    auto r = Talk::load(t.id);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().to_string(), c.error) << c.content;
  }
}

// A talk id names a file: one that could leave the talks folder is never
// used as a path.
TEST(TalkFiles, IdsThatAreNotTalkIdsTouchNoFile) {
  TempHome home;
  // Lies just where `../outside` would lead from the talks folder, so a load that followed the id
  // would find a file to read.
  home.write("outside.json", R"({"id":"x","feeds":{}})");
  // The last id has the right length but capital letters, and is refused too.
  for (const std::string& id : std::vector<std::string>{"../outside", "/etc/passwd", "", "..", std::string(64, 'A')}) {
    auto r = Talk::load(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().to_string(), "no talk " + short_form(id) + ": not a talk id");
    Talk t;
    t.id = id;
    auto saved = t.save();
    ASSERT_FALSE(saved) << id;
    EXPECT_EQ(saved.error().to_string(), "not a talk id " + short_form(id));
  }
  // A refused id must not even make the talks folder as a side effect.
  EXPECT_FALSE(fs::exists(home.path() / "talks"));
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"outside.json"});
}

TEST(TalkFiles, AllAndFind) {
  TempHome home;
  EXPECT_TRUE(StoredTalk::all().empty());  // no talks folder yet
  EXPECT_EQ(StoredTalk::find(""), nullptr);
  Talk one = Talk::start(kA, "One", {}, {}, 1);
  Talk two = Talk::start(kA, one.id.substr(0, 6), {}, {}, 2);  // named like the start of one's id
  ASSERT_TRUE(one.save());
  ASSERT_TRUE(two.save());
  home.write("talks/junk.json", "not json");
  fs::create_directory(home.path() / "talks" / "folder");

  auto all = StoredTalk::all();
  ASSERT_EQ(all.size(), 2u);
  // An empty text finds the first talk of the list; above, with no talks, it found none.
  EXPECT_EQ(StoredTalk::find("")->id(), all.front()->id());
  EXPECT_EQ(StoredTalk::find(one.id.substr(0, 6))->id(), one.id);  // an id prefix wins over a name
  EXPECT_EQ(StoredTalk::find(two.id.substr(0, 10))->id(), two.id);
  EXPECT_EQ(StoredTalk::find("One")->id(), one.id);
  EXPECT_EQ(StoredTalk::find("Nobody"), nullptr);

  // A temporary file that a kill left behind holds the talk as it was
  // then; the talk goes on in its own file, and only that one counts.
  const Talk then = one;
  // Goes into the file through the stored talk. `one` and its copy `then` stay without it, which
  // makes `then` the older state.
  ASSERT_TRUE(StoredTalk::find(one.id)->say_with(kA, "said after the kill", "a1", 3));
  home.write("talks/" + one.id + ".tmp.4242.7", then.to_json());
  home.write("talks/" + one.id + ".lines.tmp", then.to_json());
  // Ends in .lines, but `copy` is no talk id, so it must not be listed as a second `one`.
  home.write("talks/copy.lines", then.to_json());
  all = StoredTalk::all();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const Stored& t) { return t->id() == one.id; }), 1);
  ASSERT_TRUE(StoredTalk::find(one.id));
  // The older copies hold no say line, so a count of 1 shows that the talk was read from its own
  // file.
  EXPECT_EQ(StoredTalk::find(one.id)->said_count(), 1u);
}

TEST(TalkFiles, ReadMarksAndUnread) {
  TempHome home;
  Talk t = Talk::start_for_guest(kA, "guest-1", {B}, {}, 100);
  Talk b = *Talk::from_start(*t.start_line());
  ASSERT_TRUE(b.say_with(kB, "one", "b1", 200));
  ASSERT_TRUE(b.say_with(kB, "two", "b2", 300));
  ASSERT_TRUE(t.save());
  Stored held = *StoredTalk::open(t.id);
  // `t` holds no line of B yet, so `since` gives both.
  ASSERT_EQ(held->insert(b.since(t.heads()))->added, 2u);
  ASSERT_TRUE(held->say_with(kA, "mine", "a1", 400));
  ASSERT_TRUE(held->propose(kA, "guest-1", "guest's", "p1", 500));

  EXPECT_TRUE(Talk::read_marks().empty());
  // B's two lines and the guest's words; never this device's own say line.
  EXPECT_EQ(held->unread(A, Talk::read_marks()), 3u);
  // Marks each feed up to its last line: 2 for B, and 3 for A, whose feed is start, say and
  // propose.
  ASSERT_TRUE(held->mark_read());
  EXPECT_EQ(held->unread(A, Talk::read_marks()), 0u);
  EXPECT_EQ(home.read("read.json"), "{\"" + t.id + "\":{\"" + B + "\":2,\"" + A + "\":3}}");
  EXPECT_EQ(Talk::read_marks(), (ReadMarks{{t.id, {{A, 3}, {B, 2}}}}));

  ASSERT_TRUE(b.say_with(kB, "three", "b3", 600));
  ASSERT_EQ(held->insert({b.feeds.at(B).back()})->added, 1u);
  // B's third line is past the mark of 2; the rest stay read.
  EXPECT_EQ(held->unread(A, Talk::read_marks()), 1u);

  // Marks of another talk are kept beside this one's.
  Talk other = Talk::start(kB, "Other", {A}, {}, 1);
  ASSERT_TRUE(other.save());
  ASSERT_TRUE((*StoredTalk::open(other.id))->mark_read());
  EXPECT_EQ(Talk::read_marks().size(), 2u);

  // In turn: text that does not parse, a list at the top, a negative number, and a list in place
  // of a talk's authors.
  for (std::string damaged : std::vector<std::string>{"{", "[]", R"({"x":{"y":-1}})", R"({"x":[]})"}) {
    home.write("read.json", damaged);
    EXPECT_TRUE(Talk::read_marks().empty()) << damaged;
  }
  ASSERT_TRUE(held->mark_read());
  // The marks could not be read at this point, so marking began from none: the other talk's entry
  // is gone and just this one's is written.
  EXPECT_EQ(Talk::read_marks(), (ReadMarks{{t.id, {{A, 3}, {B, 3}}}}));
}

}  // namespace
}  // namespace qiv_p2p_talk
