// The saved versions of a note: saved only when the text changed, named,
// read and compared, gone back to; and the automatic versions' due times.
#include <gtest/gtest.h>

#include "notes/notes.h"
#include "notes/testing/notes_fixture.h"

namespace qiv_p2p_notes {
namespace {

using nlohmann::json;
using testing::set_text;
using testing::text_of;
using namespace std::chrono_literals;

class NoteVersions : public testing::NotesFixture {
 protected:
  void SetUp() override {
    auto made = store().create("plan");
    ASSERT_TRUE(made);
    id = *made;
  }
  // Returns the new version's id, or "" both when there was nothing to save and when saving
  // failed. Tests that must tell these apart call save_version themselves.
  std::string saved(const std::string& who = "me", const std::string& what = "Saved") {
    auto v = store().save_version(id, who, what);
    if (!v || !*v) return "";
    return (**v)["id"];
  }
  std::string id;
};

TEST_F(NoteVersions, SavedOnlyWhenTheTextChanged) {
  ASSERT_TRUE(set_text(store(), id, "a\n"));
  auto first = store().save_version(id, "ann", "Saved");
  ASSERT_TRUE(first && *first);
  const json& record = **first;
  EXPECT_EQ(record["who"], "ann");
  EXPECT_EQ(record["what"], "Saved");
  EXPECT_TRUE(record["name"].is_null());
  EXPECT_EQ(record["not_kept"], json::array());
  EXPECT_EQ(record["id"].get<std::string>().size(), 12u);
  EXPECT_GT(record["when"].get<std::int64_t>(), 0);

  auto second = store().save_version(id, "ann", "Saved");
  ASSERT_TRUE(second);
  // The call succeeds but holds no record: an unchanged text is no error.
  EXPECT_FALSE(*second);
  ASSERT_TRUE(set_text(store(), id, "b\n"));
  ASSERT_TRUE(set_text(store(), id, "a\n"));
  // The history has grown by two edits, but the text's hash is again that of the last version.
  EXPECT_EQ(saved(), "") << "changed and changed back: nothing to save";
  ASSERT_TRUE(set_text(store(), id, "a\nb\n"));
  EXPECT_NE(saved(), "");
  auto list = store().versions(id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], record);
}

TEST_F(NoteVersions, NamedReadComparedAndReadBack) {
  ASSERT_TRUE(set_text(store(), id, "one\ntwo\n"));
  const std::string v1 = saved();
  ASSERT_TRUE(set_text(store(), id, "one\n2\nthree\n"));
  const std::string v2 = saved();
  ASSERT_FALSE(v1.empty() || v2.empty());

  ASSERT_TRUE(store().name_version(id, v1, "  Plan  "));
  auto missing = store().name_version(id, "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no such version");
  EXPECT_EQ(store().text_at(id, v1).value_or("?"), "one\ntwo\n");
  EXPECT_EQ(store().text_at(id, v2).value_or("?"), "one\n2\nthree\n");

  using Line = qiv_versions::Line;
  // The first version has none before it, so it is compared with an empty text and both lines are
  // added.
  auto first = store().lines(id, std::nullopt, v1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<Line>{{"added", "one"}, {"added", "two"}}));
  auto between = store().lines(id, std::nullopt, v2);
  ASSERT_TRUE(between);
  EXPECT_EQ(*between, (std::vector<Line>{{"same", "one"}, {"removed", "two"}, {"added", "2"}, {"added", "three"}}));
  // From the newer to the older: "one" is the same, "2" and "three" go and "two" comes, 4 lines in
  // all.
  auto backwards = store().lines(id, v2, v1);
  ASSERT_TRUE(backwards);
  EXPECT_EQ(backwards->size(), 4u);

  // A second store on the same folder has nothing in memory yet, so the name and both versions
  // must come from the file.
  Notes again(folder(), sync_sender());
  auto list = again.versions(id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "Plan");
  EXPECT_EQ(again.text_at(id, v1).value_or("?"), "one\ntwo\n");
}

TEST_F(NoteVersions, GoingBackSavesBeforeAndAfter) {
  ASSERT_TRUE(set_text(store(), id, "old\n"));
  const std::string v1 = saved();
  ASSERT_TRUE(store().name_version(id, v1, " Plan "));
  ASSERT_TRUE(set_text(store(), id, "new\n"));
  const std::string v2 = saved();

  // v2 already holds the text in place, so just the version after going back is added: v1, v2 and
  // this one make 3.
  auto back = store().go_back(id, v1, "bo", std::nullopt);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ((*back)["what"], "Went back to \"Plan\"");
  EXPECT_EQ(text_of(store(), id), "old\n");
  auto list = *store().versions(id);
  ASSERT_EQ(list.size(), 3u) << "the text equalled v2's: no version before going back";

  ASSERT_TRUE(set_text(store(), id, "newer\n"));
  // "newer" was in no version yet, so this adds two: the text before at index 3 and the one after
  // at index 4, 5 in all. v2 has no name, so the label is used.
  auto labelled = store().go_back(id, v2, "bo", "Monday");
  ASSERT_TRUE(labelled);
  EXPECT_EQ((*labelled)["what"], "Went back to the version of Monday");
  list = *store().versions(id);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3]["what"], "Before going back");
  EXPECT_EQ(store().text_at(id, list[3]["id"].get<std::string>()).value_or("?"), "newer\n");

  // The note already reads as v2 does, so neither save adds a version and the count stays at 5.
  auto same = store().go_back(id, v2, "bo", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (json{{"same", true}}));
  EXPECT_EQ(store().versions(id)->size(), 5u);
}

TEST_F(NoteVersions, TwoDevicesAtOneHistoryGiveOneVersionId) {
  ASSERT_TRUE(set_text(store(), id, "shared\n"));
  Notes there(other_folder(), sync_sender());
  // The whole snapshot is taken over, so both stores stand at the same history when each saves its
  // version.
  ASSERT_TRUE(there.import(id, *store().snapshot(id), false, true).value_or(false));
  const std::string here_id = saved("here");
  auto there_saved = there.save_version(id, "there", "Saved");
  ASSERT_TRUE(there_saved && *there_saved);
  EXPECT_EQ((**there_saved)["id"], here_id);
  // Sends just what this store lacks, the other one's entry. The merge keeps both entries, though
  // their ids are equal.
  ASSERT_TRUE(store().import(id, *there.since(id, *store().version(id)), false, false).value_or(false));
  auto list = *store().versions(id);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], list[1]["id"]);
  EXPECT_TRUE(store().name_version(id, here_id, "first"));
  EXPECT_EQ((*store().versions(id))[0]["name"], "first") << "a lookup finds the first of the list";
}

TEST_F(NoteVersions, AVersionOfAnEmptyNoteReadsEmpty) {
  Notes& notes = store();
  // A note made elsewhere and never edited here has no history of its own.
  const std::string fresh(32, 'e');
  ASSERT_TRUE(notes.create_empty(fresh));
  // With no version yet there is no hash to match, so even an empty text is saved. Its place in an
  // empty history must still decode and fork.
  auto v = notes.save_version(fresh, "me", "Saved");
  ASSERT_TRUE(v && *v) << (v ? "" : v.error().to_string());
  EXPECT_EQ(notes.text_at(fresh, (**v)["id"].get<std::string>()).value_or("?"), "");
}

TEST_F(NoteVersions, LocalTypingFallsDueAfterAQuietSpell) {
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  // The store asks this function for the time, so the test moves the clock by hand and never
  // waits.
  Notes notes(other_folder(), sync_sender(), [now] { return *now; });
  int woken = 0;
  ASSERT_TRUE(notes.create_empty(id));
  // Plays the page's editor: its edits reach `notes` as imports with `tell` set, which is what
  // starts the quiet spell.
  Notes page(folder() / "page", sync_sender());
  ASSERT_TRUE(page.create_empty(id));
  const auto type = [&](const std::string& text) {
    ASSERT_TRUE(set_text(page, id, text));
    auto updates = page.since(id, *notes.version(id));
    ASSERT_TRUE(notes.import(id, *updates, true, false).value_or(false));
  };
  EXPECT_EQ(notes.next_due(), std::nullopt);
  type("a");
  // The first edit came before any callback was set. The store remembered it and calls this one at
  // once, so `woken` is already 1.
  notes.on_typed([&] { ++woken; });
  EXPECT_EQ(woken, 1) << "a wake-up given before anybody waited is kept";
  const auto first = *now;
  EXPECT_TRUE(notes.due().empty());
  EXPECT_EQ(notes.next_due(), first + 20s);
  *now += 10s;
  type("ab");
  EXPECT_EQ(woken, 2);
  // The edit at 10 s starts the 20 s of quiet again, so the due time moves from 20 s to 30 s.
  EXPECT_EQ(notes.next_due(), first + 30s);
  *now += 15s;
  EXPECT_TRUE(notes.due().empty());
  *now += 5s;
  // At 30 s exactly 20 s have been quiet, and that is enough. due() also takes the id off its
  // list, so asking again gives nothing.
  EXPECT_EQ(notes.due(), std::vector<std::string>{id});
  EXPECT_TRUE(notes.due().empty());
  EXPECT_EQ(notes.next_due(), std::nullopt);

  // Changes from other devices make no automatic version.
  ASSERT_TRUE(set_text(page, id, "abc"));
  // `tell` is false here, so the import changes the text but sets no due time.
  ASSERT_TRUE(notes.import(id, *page.since(id, *notes.version(id)), false, false).value_or(false));
  EXPECT_EQ(notes.next_due(), std::nullopt);
}

}  // namespace
}  // namespace qiv_p2p_notes
