// The versions command on a note's versions, with the notes opened in this
// process as the node opens them (a test program of its own: the notes are
// opened once per process).
#include <gtest/gtest.h>

#include "notes/notes.h"
#include "notes/testing/notes_fixture.h"
#include "p2p-versions/act.h"
#include "p2p-versions/testing/place.h"

namespace qiv_p2p_versions {
namespace {

using nlohmann::json;

class ActNotes : public testing::Place {};

TEST_F(ActNotes, ANotesVersionsThroughTheCommand) {
  // Must run before the open below: notes stay open for the rest of the process, so this refusal
  // can't be seen afterwards.
  EXPECT_EQ(error({{"op", "list"}, {"note", std::string(32, 'a')}}), "notes aren't open (qiv-p2p serve)");
  (void)qiv_p2p_notes::open();
  auto notes = qiv_p2p_notes::notes();
  ASSERT_TRUE(notes);
  auto id = notes->create("n");
  ASSERT_TRUE(id);
  ASSERT_TRUE(qiv_p2p_notes::testing::set_text(*notes, *id, "one\n"));

  // "folder" is not read for a note request, and no store lock is taken.
  json saved = ok({{"op", "save"}, {"note", *id}, {"what", ""}, {"folder", "~"}});
  // An empty "what" falls back to "Saved", and without "who" the author is the device name that
  // Place sets.
  EXPECT_EQ(saved["version"]["what"], "Saved");
  EXPECT_EQ(saved["version"]["who"], "here");
  // The text hasn't changed since the last save, so no version is made and the answer holds null.
  EXPECT_EQ(ok({{"op", "save"}, {"note", *id}}), (json{{"version", nullptr}}));
  const std::string v1 = saved["version"]["id"];
  ASSERT_TRUE(qiv_p2p_notes::testing::set_text(*notes, *id, "two\n"));
  const std::string v2 = ok({{"op", "save"}, {"note", *id}, {"who", "ann"}})["version"]["id"];

  json listed = ok({{"op", "list"}, {"note", *id}});
  ASSERT_EQ(listed["versions"].size(), 2u);
  // Oldest first. The version saved as "here" is listed as "you", since it is this device's own;
  // "ann" was given in the request and stays as it is.
  EXPECT_EQ(listed["versions"][0]["who"], "you");
  EXPECT_EQ(listed["versions"][1]["who"], "ann");
  EXPECT_EQ(ok({{"op", "name"}, {"note", *id}, {"at", v1}}), json::object());
  EXPECT_EQ(ok({{"op", "text"}, {"note", *id}, {"at", v1}}), (json{{"text", "one\n"}}));
  // Without "from", v2 is compared with the version before it: v1 held "one", so that line is
  // removed and "two" added.
  EXPECT_EQ(ok({{"op", "lines"}, {"note", *id}, {"to", v2}})["lines"],
            (json{{{"how", "removed"}, {"text", "one"}}, {{"how", "added"}, {"text", "two"}}}));
  // Going back adds a version on top instead of dropping v2: it carries v1's text, and "when" only
  // supplies the wording of its "what".
  json back = ok({{"op", "back"}, {"note", *id}, {"to", v1}, {"when", "Monday"}});
  EXPECT_EQ(back["version"]["what"], "Went back to the version of Monday");
  EXPECT_EQ(ok({{"op", "text"}, {"note", *id}, {"at", back["version"]["id"]}})["text"], "one\n");

  struct Case {
    json request;
    std::string error;
  };
  // Each request breaks one rule. "from" doesn't stand in for a missing "to", and the last two
  // differ in form: "short" can't be an id at all, while 32 letters f pass as one but match no
  // note.
  const Case cases[] = {
      {{{"op", "changes"}, {"note", *id}}, "a note's versions don't do changes"},
      {{{"op", "text"}, {"note", *id}}, "missing at"},
      {{{"op", "lines"}, {"note", *id}, {"from", v1}}, "missing to"},
      {{{"op", "back"}, {"note", *id}}, "missing to"},
      {{{"op", "text"}, {"note", *id}, {"at", "nope"}}, "no such version"},
      {{{"op", "list"}, {"note", "short"}}, "not a note id"},
      {{{"op", "list"}, {"note", std::string(32, 'f')}}, "no such note"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.request), c.error) << c.request.dump();
}

}  // namespace
}  // namespace qiv_p2p_versions
