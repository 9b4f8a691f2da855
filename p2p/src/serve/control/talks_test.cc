/*
 * Checks two helpers of the talk commands directly, with no session or service: splitting a comma
 * list into names, and turning a said line into the JSON a client sees. The line cases start from
 * one real line said in a talk and then change copies of it, so the talk's start line stays the
 * same while author, kind or body varies.
 */
#include "serve/control/talks.h"

#include <gtest/gtest.h>

#include "identity/key.h"

namespace qiv_p2p::serve {
namespace {

using nlohmann::json;
using qiv_p2p_talk::Line;
using qiv_p2p_talk::Talk;

TEST(TalkCommands, WithListTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(with_list("  beta , carol ,  ,"), (std::vector<std::string>{"beta", "carol"}));
  EXPECT_EQ(with_list(""), std::vector<std::string>{});
  // A name given twice stays twice; the split doesn't merge duplicates.
  EXPECT_EQ(with_list("a,a"), (std::vector<std::string>{"a", "a"}));
}

TEST(TalkCommands, LineViewsNameTheirAuthors) {
  auto me = qiv_identity::Secret::generate();
  auto other = qiv_identity::Secret::generate();
  const std::string my_id = me.public_key().to_string();
  const std::string other_id = other.public_key().to_string();
  Talk talk = Talk::start(me, "family", {other_id}, {{other_id, "recorded"}}, 1000);
  auto said = talk.say_with(me, "hi", "c1", 2000);
  ASSERT_TRUE(said);

  // This device's own entry wins over a device record of the same key.
  json view = line_view(*talk.start_line(), *said, {{my_id, "me here"}});
  EXPECT_EQ(view, (json{{"at", 2000}, {"author", my_id}, {"cmd", "c1"}, {"from", "me here"},
                        {"kind", "say"}, {"seq", said->seq}, {"text", "hi"}}));
  // No name known: the talk's record, else the key's first eight.
  Line theirs = *said;
  theirs.author = other_id;
  EXPECT_EQ(line_view(*talk.start_line(), theirs, {})["from"], "recorded");
  Talk bare = Talk::start(me, "bare", {other_id}, {}, 1000);
  EXPECT_EQ(line_view(*bare.start_line(), theirs, {})["from"], other_id.substr(0, 8));

  struct Case {
    json from;
    std::string shown;
  };
  // A guest's name is the first eight bytes of the body's "from". "short" has only five, the
  // two-byte letter after 1234567 would be cut in half at byte eight, and 7 is no text, so each of
  // these leaves nothing after "Guest ".
  for (const Case& c : {Case{"0123456789", "Guest 01234567"}, Case{"short", "Guest "},
                        Case{"1234567\xC3\xA9", "Guest "}, Case{7, "Guest "}}) {
    Line guest = *said;
    guest.kind = "propose";
    guest.body = {{"from", c.from}, {"text", "hello"}, {"file", "not an object"}};
    json shown = line_view(*talk.start_line(), guest, {});
    EXPECT_EQ(shown["from"], c.shown) << c.from;
    EXPECT_FALSE(shown.contains("file"));
  }
  Line with_file = *said;
  with_file.body["file"] = {{"hash", "h"}};
  EXPECT_EQ(line_view(*talk.start_line(), with_file, {})["file"], (json{{"hash", "h"}}));
}

}  // namespace
}  // namespace qiv_p2p::serve
