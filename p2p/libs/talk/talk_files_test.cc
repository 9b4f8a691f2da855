#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_home.h"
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
const std::string A = text_of(kA), B = text_of(kB);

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
  Talk b = *Talk::from_start(*t.start_line());
  ASSERT_TRUE(b.say_with(kB, "yo", "c9", 1200));
  ASSERT_TRUE(t.insert(b.feeds.at(B).front()));

  ASSERT_TRUE(t.save());
  EXPECT_EQ(Talk::path(t.id), home.path() / "talks" / (t.id + ".json"));
  const auto& fa = t.feeds.at(A);
  const auto& fb = t.feeds.at(B);
  ASSERT_LT(B, A);  // feeds in byte order of their authors
  EXPECT_EQ(home.read("talks/" + t.id + ".json"), "{\"id\":\"" + t.id + "\",\"feeds\":{\"" + B + "\":[" +
                                                      fb[0].to_json() + "],\"" + A + "\":[" + fa[0].to_json() +
                                                      "," + fa[1].to_json() + "]}}");
  EXPECT_EQ(names_in(home.path() / "talks"), std::vector<std::string>{t.id + ".json"});  // no temporary left
  auto back = Talk::load(t.id);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->id, t.id);
  EXPECT_EQ(back->feeds, t.feeds);

  // A second save replaces the file whole.
  ASSERT_TRUE(t.say_with(kA, "more", "c2", 1300));
  ASSERT_TRUE(t.save());
  EXPECT_EQ(Talk::load(t.id)->feeds.at(A).size(), 3u);
}

TEST(TalkFiles, LoadRefusals) {
  TempHome home;
  Talk t = Talk::start(kA, "Trip", {B}, {}, 1000);
  ASSERT_TRUE(t.save());
  const std::string line = t.start_line()->to_json();
  const std::string id = std::string(64, 'a');
  struct Case {
    std::string content;  // empty: no file
    std::string error;
  };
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
    fs::remove(Talk::path(id));
    if (!c.content.empty()) home.write("talks/" + id + ".json", c.content);
    auto r = Talk::load(id);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().to_string(), c.error) << c.content;
  }
  // Forms that read: the array form, and members of other names.
  home.write("talks/" + id + ".json", "[\"" + t.id + "\",{\"" + A + "\":[" + line + "]}]");
  EXPECT_EQ(Talk::load(id)->feeds, t.feeds);
  home.write("talks/" + id + ".json", "{\"x\":{\"id\":1,\"id\":2},\"feeds\":{\"" + A + "\":[" + line +
                                          "]},\"id\":\"" + t.id + "\"}");
  EXPECT_EQ(Talk::load(id)->feeds, t.feeds);
}

// A talk id names a file: one that could leave the talks folder is never
// used as a path.
TEST(TalkFiles, IdsThatAreNotTalkIdsTouchNoFile) {
  TempHome home;
  home.write("outside.json", R"({"id":"x","feeds":{}})");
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
  EXPECT_FALSE(fs::exists(home.path() / "talks"));
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"outside.json"});
}

TEST(TalkFiles, AllAndFind) {
  TempHome home;
  EXPECT_TRUE(Talk::all().empty());  // no talks folder yet
  EXPECT_EQ(Talk::find(""), std::nullopt);
  Talk one = Talk::start(kA, "One", {}, {}, 1);
  Talk two = Talk::start(kA, one.id.substr(0, 6), {}, {}, 2);  // named like the start of one's id
  ASSERT_TRUE(one.save());
  ASSERT_TRUE(two.save());
  home.write("talks/junk.json", "not json");
  fs::create_directory(home.path() / "talks" / "folder");

  auto all = Talk::all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Talk::find("")->id, all.front().id);
  EXPECT_EQ(Talk::find(one.id.substr(0, 6))->id, one.id);  // an id prefix wins over a name
  EXPECT_EQ(Talk::find(two.id.substr(0, 10))->id, two.id);
  EXPECT_EQ(Talk::find("One")->id, one.id);
  EXPECT_EQ(Talk::find("Nobody"), std::nullopt);

  // A save's temporary file that a kill left behind holds the talk as it
  // was then; the talk goes on in its own file, and only that one counts.
  const Talk then = one;
  ASSERT_TRUE(one.say_with(kA, "said after the kill", "a1", 3));
  ASSERT_TRUE(one.save());
  home.write("talks/" + one.id + ".tmp.4242.7", then.to_json());
  home.write("talks/" + one.id + ".json.tmp", then.to_json());
  home.write("talks/copy.json", then.to_json());
  all = Talk::all();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const Talk& t) { return t.id == one.id; }), 1);
  ASSERT_TRUE(Talk::find(one.id));
  EXPECT_EQ(Talk::find(one.id)->said().size(), 1u);
}

TEST(TalkFiles, ReadMarksAndUnread) {
  TempHome home;
  Talk t = Talk::start_for_guest(kA, "guest-1", {B}, {}, 100);
  Talk b = *Talk::from_start(*t.start_line());
  ASSERT_TRUE(b.say_with(kB, "one", "b1", 200));
  ASSERT_TRUE(b.say_with(kB, "two", "b2", 300));
  for (const auto& l : b.since(t.heads())) ASSERT_TRUE(t.insert(l));
  ASSERT_TRUE(t.say_with(kA, "mine", "a1", 400));
  ASSERT_TRUE(t.propose(kA, "guest-1", "guest's", "p1", 500));

  EXPECT_TRUE(Talk::read_marks().empty());
  // B's two lines and the guest's words; never this device's own say line.
  EXPECT_EQ(t.unread(A), 3u);
  ASSERT_TRUE(t.mark_read());
  EXPECT_EQ(t.unread(A), 0u);
  EXPECT_EQ(home.read("read.json"), "{\"" + t.id + "\":{\"" + B + "\":2,\"" + A + "\":3}}");
  EXPECT_EQ(Talk::read_marks(), (ReadMarks{{t.id, {{A, 3}, {B, 2}}}}));
  EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"read.json"}));

  ASSERT_TRUE(b.say_with(kB, "three", "b3", 600));
  ASSERT_TRUE(t.insert(b.feeds.at(B).back()));
  EXPECT_EQ(t.unread(A), 1u);
  EXPECT_EQ(b.unread(B), 0u);  // B's copy holds only B's own say lines

  // Marks of another talk are kept beside this one's.
  Talk other = Talk::start(kB, "Other", {A}, {}, 1);
  ASSERT_TRUE(other.mark_read());
  EXPECT_EQ(Talk::read_marks().size(), 2u);

  for (std::string damaged : std::vector<std::string>{"{", "[]", R"({"x":{"y":-1}})", R"({"x":[]})"}) {
    home.write("read.json", damaged);
    EXPECT_TRUE(Talk::read_marks().empty()) << damaged;
  }
  ASSERT_TRUE(t.mark_read());
  EXPECT_EQ(Talk::read_marks(), (ReadMarks{{t.id, {{A, 3}, {B, 3}}}}));
}

}  // namespace
}  // namespace qiv_p2p_talk
