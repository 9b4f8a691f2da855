// What a crash can leave of a note taking page edits: each edit reported
// saved is on the disk before the import returns, a kill at any flush or
// rename (appending to the note's log, or writing the note whole when the
// log has grown) leaves a note the next store reads with every edit
// reported saved, and a failed flush leaves the note as it was.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "notes/notes.h"
#include "notes/testing/notes_fixture.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace {

std::atomic<bool> failing_flushes{false};
// The process kills itself at this many flushes and renames (0: never).
std::atomic<int> kill_at{0};
std::atomic<int> steps{0};
void step() {
  if (kill_at != 0 && ++steps == kill_at) ::kill(::getpid(), SIGKILL);
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  step();
  if (failing_flushes) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  step();
  return real(from, to);
}

namespace qiv_p2p_notes {
namespace {

namespace fs = std::filesystem;
using testing::NotesFixture;
using testing::set_text;
using testing::text_of;

using NotesDurability = NotesFixture;

// One line added at the end, as a page's editor adds it.
support::Result<bool> page_edit(Notes& notes, const std::string& id, const std::string& line) {
  QIV_TRY(auto snapshot, notes.snapshot(id));
  auto editor = vesk_internal::VeskDoc::from_snapshot(snapshot);
  if (!editor || !editor->renew_peer_id()) return support::fail("the editor doesn't load the note");
  const auto since = editor->oplog_vv();
  auto text = vesk_internal::try_get_text(*editor, "text");
  if (text->update(text->to_string() + line, {})) return support::fail("the editor doesn't edit");
  editor->commit_then_renew();
  auto updates = editor->export_(vesk_internal::ExportMode::updates(since));
  if (!updates) return support::fail("the editor doesn't export");
  return notes.import(id, *updates, true, false);
}

std::string edits(int count) {
  std::string out;
  for (int n = 0; n < count; ++n) out += "edit " + std::to_string(n) + "\n";
  return out;
}

// Enough edits that the log grows to where the note is written whole.
constexpr int kEdits = 36;

TEST_F(NotesDurability, AKillAtAnyWriteKeepsEveryEditReportedSaved) {
  std::string id;
  {
    Notes notes(folder(), sync_sender());
    auto made = notes.create("kept");
    ASSERT_TRUE(made);
    id = *made;
  }
  const fs::path start = folder().parent_path() / "start";
  fs::copy(folder(), start, fs::copy_options::recursive);
  for (int k = 1;; ++k) {
    fs::remove_all(folder());
    fs::copy(start, folder(), fs::copy_options::recursive);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      kill_at = k;
      Notes notes(folder(), sync_sender());
      for (int i = 0; i < kEdits; ++i) {
        auto imported = page_edit(notes, id, "edit " + std::to_string(i) + "\n");
        if (!imported || !*imported) ::_exit(3);
        if (::write(report[1], "e", 1) != 1) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    int said = 0;
    for (char c; ::read(report[0], &c, 1) == 1;) ++said;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << k << " " << status;
    Notes after(folder(), sync_sender());
    const auto text = text_of(after, id);
    const auto held = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_GE(held, said) << "kill at " << k;
    EXPECT_LE(held, said + 1) << "kill at " << k;
    EXPECT_EQ(text, edits(held)) << "kill at " << k;
    // The next edit goes on from what was read.
    ASSERT_TRUE(page_edit(after, id, "edit " + std::to_string(held) + "\n")) << k;
    Notes again(folder(), sync_sender());
    EXPECT_EQ(text_of(again, id), edits(held + 1)) << "kill at " << k;
    if (!killed) {
      EXPECT_GT(k, kEdits) << "an edit reported saved without a flush";
      break;
    }
    ASSERT_LT(k, 4 * kEdits) << "never came to the end";
  }
}

TEST_F(NotesDurability, AFailedFlushLeavesTheNoteAsItWas) {
  auto& notes = store();
  auto id = notes.create("plan");
  ASSERT_TRUE(id);
  ASSERT_TRUE(set_text(notes, *id, "kept\n"));
  ASSERT_TRUE(page_edit(notes, *id, "logged\n"));
  failing_flushes = true;
  auto failed = page_edit(notes, *id, "lost\n");
  failing_flushes = false;
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("saving the note"), std::string::npos) << failed.error().to_string();
  EXPECT_EQ(text_of(notes, *id), "kept\nlogged\n");
  ASSERT_TRUE(page_edit(notes, *id, "next\n"));
  Notes fresh(folder(), sync_sender());
  EXPECT_EQ(text_of(fresh, *id), "kept\nlogged\nnext\n");
}

}  // namespace
}  // namespace qiv_p2p_notes
