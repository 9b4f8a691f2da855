/*
 * Runs the keeper's loop against a store in the fixture and checks when it saves, what it tells
 * and what it logs; the interval, the settings and `roots` are checked without a loop. The loop
 * tests mostly save a first version, start a keeper with short timings, change files and wait for
 * `tell`. The hooks run on the keeper's thread and record into `told` and `logs` under `mutex`,
 * apart from the store lock `busy`. Where nothing should happen, a test sleeps past the quiet
 * period and finds the count unchanged, so those sleeps must outlast the timings in `fast`.
 */
#include "versions/keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ScanInterval, WholeSecondsOrTheDefault) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t want;
  };
  // The largest 64-bit value is still taken; one more gives 300 rather than wrapping to 0. Text is
  // taken whole or not at all, so "30s" is 300 and not 30.
  for (const auto& c : std::vector<Case>{{"30", 30},
                                         {"+30", 30},
                                         {"0", 0},
                                         {"18446744073709551615", 18446744073709551615ull},
                                         {"18446744073709551616", 300},
                                         {"-5", 300},
                                         {"+", 300},
                                         {"", 300},
                                         {"30s", 300},
                                         {" 30", 300},
                                         {"abc", 300},
                                         {std::nullopt, 300}}) {
    EXPECT_EQ(scan_interval(c.text), c.want) << (c.text ? *c.text : "(absent)");
  }
}

TEST(KeepSettings, FromTheEnvironment) {
  ::setenv("QIV_P2P_VERSIONS_SCAN", "30", 1);
  ::setenv("QIV_P2P_VERSIONS_NO_EVENTS", "", 1);
  auto s = KeepSettings::from_environment();
  EXPECT_EQ(s.interval, std::chrono::seconds(30));
  EXPECT_TRUE(s.no_events);
  ::setenv("QIV_P2P_VERSIONS_SCAN", "0", 1);
  ::unsetenv("QIV_P2P_VERSIONS_NO_EVENTS");
  // With "0" the two fields differ: the number for the log stays 0, while the wait becomes one
  // second.
  s = KeepSettings::from_environment();
  EXPECT_EQ(s.interval_seconds, 0u);
  EXPECT_EQ(s.interval, std::chrono::seconds(1));
  EXPECT_FALSE(s.no_events);
  ::unsetenv("QIV_P2P_VERSIONS_SCAN");
  // Both variables are unset by now, so this sees the defaults and later tests in the process
  // inherit neither.
  EXPECT_EQ(KeepSettings::from_environment().interval, std::chrono::seconds(300));
}

// A keeper with short timing over the fixture's store, counting tells and
// collecting log lines.
class KeepTest : public testing::Fixture {
 public:
  // From `extra` only the note hooks survive, as the other four are overwritten here. The hooks
  // capture the fixture, so a keeper must be destroyed before it; a local in the test body is.
  std::unique_ptr<Keeper> keeper(KeepSettings s, KeepHooks extra = {}) {
    KeepHooks h = std::move(extra);
    h.busy = &busy;
    h.author = "Desk";
    h.tell = [this](const Folder& f) {
      std::lock_guard lock(mutex);
      told.push_back({f.path().native(), Clock::now()});
      cv.notify_all();
    };
    h.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      logs.push_back(line);
    };
    return std::make_unique<Keeper>(store(), s, std::move(h));
  }
  // The ceiling is more than four quiet periods, so a test can tell which of them caused a save.
  // `interval_seconds` stays at its default, which is why log lines say 300 s although the loop
  // waits 400 ms.
  static KeepSettings fast() {
    KeepSettings s;
    s.quiet = 150ms;
    s.ceiling = 700ms;
    s.interval = 400ms;
    return s;
  }
  // Counts every tell since the fixture was made, so a test waiting for its second save asks for
  // 2. False means the limit passed first.
  bool wait_tells(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return told.size() >= n; });
  }
  std::size_t tells() {
    std::lock_guard lock(mutex);
    return told.size();
  }
  Clock::time_point tell_at(std::size_t i) {
    std::lock_guard lock(mutex);
    return told.at(i).second;
  }
  // Takes the store lock because the keeper may be saving meanwhile; the caller must not hold it.
  // A failed lookup and a folder not found both count as 0.
  std::size_t versions(const fs::path& folder) {
    std::lock_guard lock(busy);
    auto f = store().find(folder);
    return f && *f ? (*f)->list()->size() : 0;
  }

  std::mutex busy;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> told;
  std::vector<std::string> logs;
};

TEST_F(KeepTest, AChangeIsSavedOnceItSettles) {
  put("a.txt", "1");
  ASSERT_OK(kept().save("Desk", "Started keeping versions"));
  auto k = keeper(fast());
  k->start();
  // The first look saves nothing for a folder that did not change.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(tells(), 0u);

  // Read before the write, so the measured gap also covers noticing the change and cannot come out
  // shorter than the quiet period.
  auto changed = Clock::now();
  put("a.txt", "2");
  ASSERT_TRUE(wait_tells(1));
  EXPECT_GE(tell_at(0) - changed, 150ms);
  EXPECT_EQ(versions(dir), 2u);
  auto f = kept();
  // The author comes from the hooks, the message from the keeper itself.
  EXPECT_EQ(git(f, "log -1 --format=%an:%s main"), "Desk:Saved\n");

  // Reading files is no change.
  EXPECT_EQ(slurp(dir / "a.txt"), "2");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(tells(), 1u);
  EXPECT_EQ(versions(dir), 2u);
  EXPECT_TRUE(logs.empty());
}

TEST_F(KeepTest, ChangesMadeWhileNotRunningAreSavedAtStart) {
  put("a.txt", "1");
  ASSERT_OK(kept().save("Desk", "Started keeping versions"));
  put("a.txt", "changed while the node was off");
  // The change was made before any keeper existed, so no event reports it: the first look has to
  // find it, and the quiet period still applies.
  auto started = Clock::now();
  auto k = keeper(fast());
  k->start();
  ASSERT_TRUE(wait_tells(1));
  EXPECT_GE(tell_at(0) - started, 150ms);
  EXPECT_EQ(versions(dir), 2u);
}

TEST_F(KeepTest, ABusyFolderIsSavedByTheCeiling) {
  put("a.txt", "0");
  ASSERT_OK(kept().save("Desk", "Started keeping versions"));
  auto k = keeper(fast());
  k->start();
  std::this_thread::sleep_for(300ms);  // past the first look
  auto first = Clock::now();
  // A change every 50 ms never leaves the folder quiet for 150 ms.
  for (int i = 1; i <= 24 && tells() == 0; ++i) {
    // Up to 24 steps of 50 ms last at least 1200 ms, well past the 700 ms ceiling. The loop ends
    // at the first tell, so further writes do not lead to a second save.
    put("a.txt", std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(tells(), 1u) << "not saved while changes went on";
  auto took = tell_at(0) - first;
  // Allows 50 ms below the ceiling, and 500 ms above it for scheduling and the save itself.
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 1200ms);
  // A change after that save makes one more version once quiet.
  put("a.txt", "after");
  ASSERT_TRUE(wait_tells(2));
  EXPECT_EQ(versions(dir), 3u);
}

TEST_F(KeepTest, WithoutEventsFoldersAreLookedAtEveryInterval) {
  put("a.txt", "1");
  ASSERT_OK(kept().save("Desk", "Started keeping versions"));
  auto s = fast();
  s.no_events = true;
  auto k = keeper(s);
  k->start();
  // Lets the first look pass, so that a later one has to find the change.
  std::this_thread::sleep_for(250ms);
  auto changed = Clock::now();
  put("a.txt", "2");
  ASSERT_TRUE(wait_tells(1));
  // Found at the next look (interval), saved a quiet period later.
  EXPECT_LT(tell_at(0) - changed, 400ms + 150ms + 400ms);
  EXPECT_TRUE(logs.empty()) << logs.front();  // no "no file events here"
}

TEST_F(KeepTest, ANewlyKeptFolderIsWatchedAfterKeptChanged) {
  auto k = keeper(fast());
  k->start();
  std::this_thread::sleep_for(200ms);
  put("a.txt", "1");
  ASSERT_OK(kept().save("Desk", "Started keeping versions"));
  k->kept_changed();
  // Gives the keeper's thread time to take up the new folder before it changes.
  std::this_thread::sleep_for(200ms);
  put("a.txt", "2");
  ASSERT_TRUE(wait_tells(1));
  EXPECT_EQ(versions(dir), 2u);
}

TEST_F(KeepTest, FailedSavesAndNotesAreLogged) {
  put("a.txt", "1");
  ASSERT_OK(kept().save("Desk", "Started keeping versions"));
  put("a.txt", "2");
  // The scan's cache cannot be written: every save of the folder fails.
  fs::create_directories(kept().sub_folder() / "seen.json.part" / "x");
  std::atomic<int> note_saves{0};
  std::atomic<bool> note_waiting{true};
  KeepHooks notes;
  // Sooner than the 150 ms quiet period, so the note fails before the folder does and its line is
  // logged first.
  auto due_at = Clock::now() + 100ms;
  notes.next_note_due = [&]() -> std::optional<Clock::time_point> {
    if (note_waiting) return due_at;
    return std::nullopt;
  };
  notes.due_notes = [&] {
    // The exchange hands the note out once and also clears its due time; otherwise it would stay
    // due and be saved again.
    if (!note_waiting.exchange(false)) return std::vector<std::string>{};
    return std::vector<std::string>{"n1"};
  };
  notes.save_note = [&](const std::string& id) -> support::Status {
    ++note_saves;
    return support::fail("note " + id + " is gone");
  };
  auto k = keeper(fast(), std::move(notes));
  k->start();
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (logs.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Ends the loop, so the results below can be read without the lock.
  k.reset();
  EXPECT_EQ(note_saves, 1);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "versions: a note: note n1 is gone");
  EXPECT_TRUE(logs[1].starts_with("versions: " + dir.native() + ": ")) << logs[1];
  EXPECT_EQ(tells(), 0u);
}

TEST_F(KeepTest, AFolderThatCannotBeWatchedIsLookedAtEveryInterval) {
  put("a.txt", "1");
  ASSERT_OK(kept().save("Desk", "Started keeping versions"));
  // A kept folder that is gone cannot be watched; its lookups find nothing.
  fs::path gone = tmp / "gone";
  fs::create_directories(gone);
  ASSERT_OK(store().keep(gone));
  // Removed only after it was kept, so the list still names it.
  fs::remove(gone);
  auto k = keeper(fast());
  k->start();
  std::this_thread::sleep_for(1000ms);  // two intervals: looked at again
  k.reset();
  // One line from the first attempt and at least one from a later look.
  ASSERT_GE(logs.size(), 2u);
  for (const auto& line : logs) {
    EXPECT_TRUE(line.starts_with("versions: can't watch " + gone.native() + " (")) << line;
    EXPECT_TRUE(line.ends_with("): looked at every 300 s")) << line;
  }
  EXPECT_EQ(tells(), 0u);
}

TEST_F(KeepTest, AFolderNoLongerKeptIsLetGo) {
  put("a.txt", "1");
  auto f = kept();
  ASSERT_OK(f.save("Desk", "Started keeping versions"));
  auto k = keeper(fast());
  k->start();
  std::this_thread::sleep_for(300ms);
  // Starts a quiet period of 150 ms; the folder must leave the list before that runs out.
  put("a.txt", "2");
  // Gone from the kept list before the change settles.
  fs::remove(f.sub_folder() / "folder");
  k->kept_changed();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tells(), 0u);
  // `f` still reaches the store after the folder left the list, so the history is counted through
  // it.
  EXPECT_EQ(git(f, "rev-list --count main"), "1\n");
}

TEST_F(KeepTest, RootsOfKeptFolders) {
  put("a.txt", "1");
  auto f = kept();
  fs::create_directories(tmp / "empty");
  ASSERT_OK(store().keep(tmp / "empty"));  // no version, so no root
  EXPECT_TRUE(roots(store(), busy).empty());
  auto v = f.save("Desk", "first");
  ASSERT_OK(v);
  // With a single version the root is that version's id; the empty folder is still left out.
  EXPECT_EQ(roots(store(), busy), (std::vector<std::string>{(*v)->id}));
}

}  // namespace
}  // namespace qiv_versions
