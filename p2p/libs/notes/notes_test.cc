// Notes: made, named, listed, edited, exchanged between two note stores,
// read back by a fresh store over the same folder, and never torn by a
// process killed while it saves.
#include "notes/notes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "base/records_io.h"
#include "base/store.h"
#include "notes/testing/notes_fixture.h"
#include "support/testing/counted_new.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace qiv_p2p_notes {
namespace {

namespace fs = std::filesystem;
using testing::NotesFixture;
using testing::set_text;
using testing::text_of;

using NotesTest = NotesFixture;

TEST_F(NotesTest, TitlesAreTrimmedCutAndShownInTheList) {
  auto& notes = store();
  auto plain = notes.create("  Shopping\t ");
  auto long_one = notes.create(std::string(200, 'x'));
  auto untitled = notes.create("   ");
  ASSERT_TRUE(plain && long_one && untitled);
  EXPECT_TRUE(is_note_id(*plain));
  EXPECT_EQ(plain->find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(set_text(notes, *untitled, std::string(100, 'a') + "\xc3\xa9\xc3\xa9"));

  std::map<std::string, nlohmann::json> by_id;
  for (const auto& entry : notes.list()) by_id[entry["note"]] = entry;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[*plain]["name"], "Shopping");
  EXPECT_EQ(by_id[*long_one]["name"], std::string(120, 'x'));
  EXPECT_EQ(by_id[*untitled]["name"], "A note");
  EXPECT_EQ(by_id[*untitled]["chars"], 102);
  EXPECT_EQ(by_id[*untitled]["preview"], std::string(80, 'a'));
  EXPECT_EQ(by_id[*plain]["chars"], 0);
}

TEST_F(NotesTest, NoteIdsAreCheckedAndFilesFound) {
  auto& notes = store();
  auto id = notes.create("n");
  ASSERT_TRUE(id);
  std::string upper = *id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(notes.doc(upper, false)) << "upper-case digits name the same note";
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {id->substr(0, 31), "not a note id"},
      {*id + "0", "not a note id"},
      {id->substr(0, 31) + "g", "not a note id"},
      {std::string(32, '0'), "no such note"},
  };
  for (const auto& c : cases) {
    auto doc = notes.doc(c.id, false);
    ASSERT_FALSE(doc) << c.id;
    EXPECT_EQ(doc.error().to_string(), c.error) << c.id;
  }
  for (const char* name : {"0123456789abcdef0123456789abcde.vesk", "notes.txt"}) {
    std::ofstream(folder() / name) << "x";
  }
  std::ofstream(folder() / (std::string(32, 'b') + ".vesk.part")) << "x";
  EXPECT_EQ(notes.ids(), std::vector<std::string>{*id});
}

TEST_F(NotesTest, AFileThatDoesNotReadIsNeverTakenForAMissingNote) {
  const std::string id(32, 'c');
  const fs::path file = folder() / (id + ".vesk");
  fs::create_directories(folder());
  std::ofstream(file) << "not a snapshot";
  auto& notes = store();
  for (bool create : {false, true}) {
    auto doc = notes.doc(id, create);
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().to_string().starts_with("note " + id + ": ")) << doc.error().to_string();
  }
  EXPECT_FALSE(notes.import(id, std::vector<std::uint8_t>{1, 2, 3}, false, true));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a snapshot");
}

TEST_F(NotesTest, EditsAreReadBackByAFreshStore) {
  std::string id;
  {
    auto& notes = store();
    auto made = notes.create("diary");
    ASSERT_TRUE(made);
    id = *made;
    ASSERT_TRUE(set_text(notes, id, "first line\nsecond line\n"));
    ASSERT_TRUE(set_text(notes, id, "first line\nthird line\n"));
  }
  Notes again(folder(), sync_sender());
  EXPECT_EQ(text_of(again, id), "first line\nthird line\n");
  EXPECT_EQ(again.list()[0]["name"], "diary");
}

TEST_F(NotesTest, TwoDevicesMeetThroughTheirExchangeForms) {
  auto& here = store();
  Notes there(other_folder(), sync_sender());
  auto id = here.create("shared");
  ASSERT_TRUE(id);
  ASSERT_TRUE(set_text(here, *id, "one\n"));
  // The other device holds nothing yet: the whole history comes over.
  auto all = here.since(*id, {});
  ASSERT_TRUE(all);
  auto took = there.import(*id, *all, false, true);
  ASSERT_TRUE(took && *took);
  // Edits apart, then each side sends what the other lacks.
  ASSERT_TRUE(set_text(here, *id, "one\nhere\n"));
  ASSERT_TRUE(set_text(there, *id, "there\none\n"));
  auto there_vv = there.version(*id);
  auto here_vv = here.version(*id);
  ASSERT_TRUE(there_vv && here_vv);
  auto to_there = here.since(*id, *there_vv);
  auto to_here = there.since(*id, *here_vv);
  ASSERT_TRUE(to_there && to_here);
  ASSERT_TRUE(there.import(*id, *to_there, false, false).value_or(false));
  ASSERT_TRUE(here.import(*id, *to_here, false, false).value_or(false));
  EXPECT_EQ(text_of(here, *id), "there\none\nhere\n");
  EXPECT_EQ(text_of(there, *id), text_of(here, *id));
  // Bytes the note already holds change nothing and save nothing.
  auto subscriber = here.changes().subscribe();
  auto again = here.import(*id, *to_here, true, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(subscriber.try_recv());
  EXPECT_TRUE(here.due().empty());
}

TEST_F(NotesTest, ImportsAndVersionVectorsRefuseWhatDoesNotRead) {
  auto& notes = store();
  EXPECT_EQ(notes.import("not an id", {}, true, true).value_or(true), false) << "empty bytes are nothing";
  auto id = notes.create("n");
  ASSERT_TRUE(id);
  auto bad_vv = notes.since(*id, std::vector<std::uint8_t>{0x05, 0x01});
  ASSERT_FALSE(bad_vv);
  EXPECT_EQ(bad_vv.error().to_string(), "Decode error: Version vector error. Please provide correct version.");
  auto bad_update = notes.import(*id, std::vector<std::uint8_t>(40, 0x7f), false, false);
  ASSERT_FALSE(bad_update);
  EXPECT_TRUE(bad_update.error().to_string().starts_with("not a note's update: ")) << bad_update.error().to_string();
  auto missing = notes.import(std::string(32, 'd'), *notes.since(*id, {}), false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no such note");
}

TEST_F(NotesTest, ChangesAndSyncHearOfEachSavedChange) {
  auto& notes = store();
  auto subscriber = notes.changes().subscribe();
  auto id = notes.create("n");
  ASSERT_TRUE(id);
  EXPECT_EQ(take_synced(), std::vector<std::string>{*id});
  EXPECT_FALSE(subscriber.try_recv()) << "a new note is no change yet";
  Notes page(other_folder(), sync_sender());
  ASSERT_TRUE(page.import(*id, *notes.snapshot(*id), false, true).value_or(false));
  ASSERT_TRUE(set_text(page, *id, "typed\n"));
  (void)take_synced();
  ASSERT_TRUE(notes.import(*id, *page.since(*id, *notes.version(*id)), true, false).value_or(false));
  auto heard = subscriber.try_recv();
  ASSERT_TRUE(heard);
  EXPECT_EQ(std::get<std::string>(*heard), *id);
  EXPECT_EQ(take_synced(), std::vector<std::string>{*id});
}

// "line 0\n" to "line {count - 1}\n".
std::string lines(int count) {
  std::string out;
  for (int n = 0; n < count; ++n) out += "line " + std::to_string(n) + "\n";
  return out;
}

// A child process saves a growing note again and again; it is killed
// while it saves, and every time the note reads back whole.
TEST_F(NotesTest, AKilledSaveLeavesTheOldNoteOrTheNew) {
  std::string id;
  {
    auto& notes = store();
    auto made = notes.create("kept");
    ASSERT_TRUE(made);
    id = *made;
  }
  for (int round = 0; round < 16; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      Notes notes(folder(), sync_sender());
      // Each byte says a save starts: the kill lands inside one.
      for (int i = 0;; ++i) {
        char one = 1;
        if (::write(progress[1], &one, 1) != 1) ::_exit(4);
        if (!set_text(notes, id, lines(200 + i * 20))) ::_exit(3);
      }
    }
    ::close(progress[1]);
    // The child saves until it is killed, also when a check below fails.
    struct Reaped {
      pid_t pid;
      explicit Reaped(pid_t p) : pid(p) {}
      Reaped(const Reaped&) = delete;
      ~Reaped() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    };
    std::optional<Reaped> reaped(std::in_place, child);
    for (int seen = 0; seen < 2 + round % 5;) {
      char one;
      ASSERT_EQ(::read(progress[0], &one, 1), 1) << "the saving child ended early";
      ++seen;
    }
    reaped.reset();
    ::close(progress[0]);
    Notes after(folder(), sync_sender());
    auto text = text_of(after, id);
    const auto count = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_GE(count, 200) << "round " << round;
    EXPECT_EQ(text, lines(count)) << "round " << round << ": a note from two saves";
  }
}

// The save that is cut short after its new file was written and flushed,
// but before it took the note's place, leaves the note of the save before.
int g_signal_fd = -1;
int g_renames_left = 0;
void stop_at_rename(const fs::path&) {
  if (--g_renames_left > 0) return;
  char at = 'r';
  if (::write(g_signal_fd, &at, 1) != 1) ::_exit(6);
  for (;;) ::pause();
}

TEST_F(NotesTest, ASaveKilledBeforeItsRenameLeavesTheNoteBefore) {
  std::string id;
  {
    auto made = store().create("kept");
    ASSERT_TRUE(made);
    id = *made;
  }
  for (int saves = 2; saves < 5; ++saves) {
    int signal[2];
    ASSERT_EQ(::pipe(signal), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(signal[0]);
      g_signal_fd = signal[1];
      g_renames_left = saves;
      qiv_p2p_base::store::detail::set_before_rename(stop_at_rename);
      Notes notes(folder(), sync_sender());
      for (int i = 0; i < 10; ++i) {
        if (!set_text(notes, id, lines(200 + i * 20))) ::_exit(3);
      }
      char never = 'x';  // no save went through a file of its own
      (void)::write(signal[1], &never, 1);
      ::_exit(5);
    }
    ::close(signal[1]);
    char at = 0;
    const bool read = ::read(signal[0], &at, 1) == 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(signal[0]);
    ASSERT_TRUE(read && at == 'r') << "saves: " << saves;
    Notes after(folder(), sync_sender());
    EXPECT_EQ(text_of(after, id), lines(200 + (saves - 2) * 20)) << "saves: " << saves;
  }
}

// Crafted updates from a peer: each is refused, or taken in and saved with
// the note's text as it was; either way a fresh store over the folder reads
// every note back.
TEST_F(NotesTest, HostileUpdatesNeverLoseANote) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  ASSERT_TRUE(set_text(notes, *id, "old text\n"));
  std::vector<std::string> fresh;
  std::size_t taken_new = 0;
  for (const auto& input : vesk_internal::testing::hostile_inputs()) {
    SCOPED_TRACE(input.name);
    std::string into = *id;
    if (input.new_note) {
      const std::string n = std::to_string(fresh.size());
      fresh.push_back(std::string(32 - n.size(), '0') + n);
      into = fresh.back();
    }
    auto r = notes.import(into, input.bytes, false, true);
    EXPECT_EQ(r.has_value(), !input.refused) << (r ? "" : r.error().to_string());
    taken_new += input.new_note && !input.refused;
  }
  Notes again(folder(), sync_sender());
  EXPECT_EQ(text_of(again, *id), "old text\n");
  // The refused new notes were never written; the taken ones read back.
  EXPECT_EQ(again.list().size(), 1u + taken_new);
}

// A peer sends updates: a snapshot of any mode is refused, for a new note
// as for one held here, and the updates of the same history are taken.
TEST_F(NotesTest, APeerSendsUpdatesAndNoSnapshot) {
  auto& notes = store();
  vesk_internal::VeskDoc other;
  other.start_auto_commit();
  ASSERT_TRUE(vesk_internal::try_get_text(other, "text")->insert(0, "from a peer\n", vesk_internal::PosType::Unicode));
  other.commit_then_renew();
  using vesk_internal::ExportMode;
  const std::string id(32, 'a');
  for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::shallow_snapshot(other.oplog_frontiers()),
                                 ExportMode::state_only(std::nullopt), ExportMode::snapshot_at(other.oplog_frontiers())}) {
    auto blob = other.export_(mode);
    ASSERT_TRUE(blob);
    auto r = notes.import_from_peer(id, *blob, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "not a note's update: a peer sends updates, not a snapshot");
  }
  EXPECT_TRUE(notes.list().empty());
  auto updates = other.export_(ExportMode::all_updates());
  ASSERT_TRUE(updates);
  auto r = notes.import_from_peer(id, *updates, true);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  Notes again(folder(), sync_sender());
  EXPECT_EQ(text_of(again, id), "from a peer\n");
}

// Edits as a page's editor sends them, each from a peer of its own: the
// note kept afterwards holds what its file holds, not a parsed graph of
// every change it was given (which grew with each one, for good).
// As a page's editor makes an edit: the note opened by its whole snapshot,
// a line added as a peer of its own, and the updates since sent back.
static void edit_as_a_page(Notes& notes, const std::string& id, const std::string& line) {
  auto snapshot = notes.snapshot(id);
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  auto editor = vesk_internal::VeskDoc::from_snapshot(*snapshot);
  ASSERT_TRUE(editor);
  ASSERT_TRUE(editor->renew_peer_id());
  const auto since = editor->oplog_vv();
  auto text = vesk_internal::try_get_text(*editor, "text");
  ASSERT_FALSE(text->update(text->to_string() + line, {}));
  editor->commit_then_renew();
  auto updates = editor->export_(vesk_internal::ExportMode::updates(since));
  ASSERT_TRUE(updates);
  auto imported = notes.import(id, *updates, true, false);
  ASSERT_TRUE(imported && *imported) << (imported ? "no change" : imported.error().to_string());
}

TEST_F(NotesTest, AKeptNoteHoldsItsFileNotEveryChangeItWasGiven) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  std::string expected;
  constexpr int kEdits = 100;
  for (int i = 0; i < kEdits; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_NO_FATAL_FAILURE(edit_as_a_page(notes, *id, line));
    expected += line;
  }
  auto doc = notes.doc(*id, false);
  ASSERT_TRUE(doc);
  {
    auto log = doc->inner()->oplog.lock();
    EXPECT_LE((*log)->dag().loaded_nodes().size(), 2u);
  }
  EXPECT_EQ(text_of(notes, *id), expected);
  ASSERT_TRUE(set_text(notes, *id, expected + "and one here\n"));
  Notes again(folder(), sync_sender());
  EXPECT_EQ(text_of(again, *id), expected + "and one here\n");
}

// Between operations a note costs its file's bytes, not its document: a
// document held from one edit to the next kept its parsed history, about a
// kilobyte for every edit a page made (each one a peer of its own) against
// the file's hundred bytes.
TEST_F(NotesTest, BetweenOperationsANoteHoldsAboutItsFile) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  const fs::path path = folder() / (*id + ".vesk");
  // The sync queue is emptied as the node's sync task would.
  auto edits = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_NO_FATAL_FAILURE(edit_as_a_page(notes, *id, "line " + std::to_string(i) + "\n"));
      (void)take_synced();
    }
  };
  ASSERT_NO_FATAL_FAILURE(edits(0, 50));
  const std::size_t held_before = support::testing::held_bytes();
  const std::size_t file_before = fs::file_size(path);
  ASSERT_NO_FATAL_FAILURE(edits(50, 250));
  const std::size_t held = support::testing::held_bytes() - held_before;
  const std::size_t grew = fs::file_size(path) - file_before;
  EXPECT_LT(held, 3 * grew) << "held " << held << " bytes more for " << grew << " more bytes of file";
  EXPECT_TRUE(notes.version(*id));
  EXPECT_EQ(text_of(notes, *id).substr(0, 7), "line 0\n");
}

// An edit's memory at its height grows with the note's history: the
// edit's document is let go before the saved bytes are read back, where
// the two together took 16 times the note's file at 600 page edits (14
// times now).
TEST_F(NotesTest, AnEditAtItsHeightHoldsAboutItsFileSeveralTimesOver) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  for (int i = 0; i < 599; ++i) {
    ASSERT_NO_FATAL_FAILURE(edit_as_a_page(notes, *id, "line " + std::to_string(i) + " of a page's edits\n"));
    (void)take_synced();
  }
  Bytes updates;
  {
    auto snapshot = notes.snapshot(*id);
    ASSERT_TRUE(snapshot);
    auto editor = vesk_internal::VeskDoc::from_snapshot(*snapshot);
    ASSERT_TRUE(editor && editor->renew_peer_id());
    const auto since = editor->oplog_vv();
    auto text = vesk_internal::try_get_text(*editor, "text");
    ASSERT_FALSE(text->update(text->to_string() + "the last line\n", {}));
    editor->commit_then_renew();
    auto exported = editor->export_(vesk_internal::ExportMode::updates(since));
    ASSERT_TRUE(exported);
    updates = std::move(*exported);
  }
  const std::size_t before = support::testing::held_bytes();
  (void)support::testing::peak_held_bytes();
  auto imported = notes.import(*id, updates, true, false);
  const std::size_t height = support::testing::peak_held_bytes() - before;
  ASSERT_TRUE(imported && *imported);
  const std::size_t file = fs::file_size(folder() / (*id + ".vesk"));
  EXPECT_LT(height, 15 * file) << "an edit took " << height << " bytes at once for a file of " << file;
}

// A page opens a note by its whole snapshot, once for every edit it makes:
// while the note is as its file holds it, that is the file's bytes, not an
// export of the whole history again; a change here, from a peer or read
// from the file by a fresh store is in the next one.
TEST_F(NotesTest, ANoteAsItsFileIsOpenedWithoutAnExport) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(set_text(notes, *id, text));
  const auto file = folder() / (*id + ".vesk");
  const auto text_in = [](const Bytes& snapshot) {
    auto doc = vesk_internal::VeskDoc::from_snapshot(snapshot);
    return doc ? vesk_internal::try_get_text(*doc, "text")->to_string() : std::string("(does not load)");
  };
  const std::size_t before = support::testing::allocated_bytes();
  auto opened = notes.snapshot(*id);
  const std::size_t cost = support::testing::allocated_bytes() - before;
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), *qiv_p2p_base::records::read_whole(file));
  EXPECT_LT(cost, 2 * opened->size());

  ASSERT_TRUE(set_text(notes, *id, text + "here\n"));
  EXPECT_EQ(text_in(*notes.snapshot(*id)), text + "here\n");
  {
    auto peer = vesk_internal::VeskDoc::from_snapshot(*notes.snapshot(*id));
    ASSERT_TRUE(peer && peer->renew_peer_id());
    const auto since = peer->oplog_vv();
    auto handler = vesk_internal::try_get_text(*peer, "text");
    ASSERT_FALSE(handler->update(text + "here\nfrom a peer\n", {}));
    peer->commit_then_renew();
    auto updates = peer->export_(vesk_internal::ExportMode::updates(since));
    ASSERT_TRUE(updates);
    ASSERT_TRUE(notes.import_from_peer(*id, *updates, false));
  }
  EXPECT_EQ(text_in(*notes.snapshot(*id)), text + "here\nfrom a peer\n");
  Notes again(folder(), sync_sender());
  auto fresh = again.snapshot(*id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::string(fresh->begin(), fresh->end()), *qiv_p2p_base::records::read_whole(file));
  EXPECT_EQ(text_in(*fresh), text + "here\nfrom a peer\n");
}

// Changes that wait for one never sent: an honest device sends none, so
// the message is refused, for a note held here and for a new one, and
// nothing of it stays in memory to wait.
TEST_F(NotesTest, UpdatesThatOnlyWaitAreRefused) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  ASSERT_TRUE(set_text(notes, *id, "old text\n"));
  const auto waiting = vesk_internal::testing::waiting_changes(3);
  const std::string fresh(32, '7');
  for (const std::string& into : {*id, fresh}) {
    auto r = notes.import(into, waiting, false, true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("waits for changes that were never sent"), std::string::npos)
        << r.error().to_string();
  }
  auto doc = notes.doc(*id, false);
  ASSERT_TRUE(doc);
  {
    auto log = doc->inner()->oplog.lock();
    EXPECT_TRUE((*log)->pending().empty());
  }
  EXPECT_EQ(text_of(notes, *id), "old text\n");
  Notes again(folder(), sync_sender());
  EXPECT_EQ(again.list().size(), 1u);
}

// An import whose result is not saved (here: the disk takes no more bytes)
// is refused as a whole: the note in memory stays as its file holds it.
TEST_F(NotesTest, AnImportThatIsNotSavedLeavesTheNoteAsItWas) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  ASSERT_TRUE(set_text(notes, *id, "old text\n"));
  vesk_internal::VeskDoc other;
  ASSERT_TRUE(vesk_internal::try_get_text(other, "text")->insert(0, std::string(4096, 'n'), vesk_internal::PosType::Unicode));
  other.commit_then_renew();
  auto update = other.export_(vesk_internal::ExportMode::all_updates());
  ASSERT_TRUE(update);
  const auto size = fs::file_size(folder() / (*id + ".vesk"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small {size + 16, size + 16};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
    auto r = notes.import(*id, *update, false, false);
    if (r) ::_exit(4);
    if (r.error().to_string().find("saving the note") == std::string::npos) ::_exit(5);
    ::_exit(text_of(notes, *id) == "old text\n" ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qiv_p2p_notes
