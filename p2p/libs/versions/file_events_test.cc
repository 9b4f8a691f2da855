/*
 * Drives the watcher against real folders. Each test creates one with a handler that records
 * events under a lock; changes are then made on disk and awaited in that record. That something is
 * not reported can't be waited for, so those checks either sleep first or wait for the event of a
 * later write, and then search the record.
 */
#include "versions/file_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "versions/testing/fixture.h"

namespace qiv_versions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Filled from the watcher's thread and read from the test's, so every access to the events holds
// the mutex. Each test declares it before the watcher, so that it outlives the thread that calls
// its handler.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<FileEvent::Kind, std::string>> events;
  int errors = 0;

  FileEventHandler handler() {
    return [this](support::Result<FileEvent> ev) {
      std::lock_guard lock(mutex);
      if (!ev) {
        ++errors;
      } else {
        for (auto& p : ev->paths) events.emplace_back(ev->kind, p);
      }
      cv.notify_all();
    };
  }
  bool wait_for(FileEvent::Kind kind, const fs::path& path, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex);
    // The predicate searches everything recorded since the last clear(), so an event that came
    // before this call counts too.
    return cv.wait_for(lock, limit, [&] {
      for (const auto& [k, p] : events)
        if (k == kind && p == path.native()) return true;
      return false;
    });
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [k, p] : events)
      out += (k == FileEvent::Kind::access ? "access " : "change ") + p + "\n";
    return out;
  }
  // A plain prefix match, without regard to path boundaries: callers that mean only what lies
  // inside a folder pass it with a trailing slash.
  bool any_change_below(const fs::path& folder) {
    std::lock_guard lock(mutex);
    for (const auto& [k, p] : events)
      if (k == FileEvent::Kind::change && p.starts_with(folder.native())) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};

using FileEventsTest = testing::Fixture;

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(FileEventsTest, ChangesInTheWholeSubtreeIncludingNewFolders) {
  fs::create_directories(dir / "a/b");
  Heard heard;
  auto w = FileEvents::create(heard.handler());
  ASSERT_OK(w);
  ASSERT_OK((*w)->watch(dir));

  write(dir / "a/b/f.txt", "x");
  EXPECT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "a/b/f.txt"));

  fs::create_directories(dir / "new");
  // The watcher adds its watches before it reports a new folder, so once this event is heard the
  // write below can't come too early.
  ASSERT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "new"));
  write(dir / "new/g.txt", "y");
  EXPECT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "new/g.txt"));

  // A folder moved in from outside is watched too; one moved out is not.
  fs::create_directories(tmp / "outside/deep");
  // The folder deep exists before the move and gets no event of its own; it is found because the
  // whole moved tree is walked.
  fs::rename(tmp / "outside", dir / "moved");
  ASSERT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "moved"));
  write(dir / "moved/deep/h.txt", "z");
  EXPECT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "moved/deep/h.txt"));
  // Let the writes' last events come before the move out is waited for.
  std::this_thread::sleep_for(50ms);
  heard.clear();
  fs::rename(dir / "moved", tmp / "gone");
  ASSERT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "moved"));
  std::this_thread::sleep_for(50ms);
  heard.clear();
  write(tmp / "gone/deep/i.txt", "w");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(heard.any_change_below(dir / "moved/")) << "a folder moved out still reports:\n"
                                                       << heard.all();
}

TEST_F(FileEventsTest, ReadingIsAnAccessAndHiddenFoldersAreNotEntered) {
  write(dir / "f.txt", "x");
  fs::create_directories(dir / ".hidden");
  Heard heard;
  auto w = FileEvents::create(heard.handler());
  ASSERT_OK(w);
  ASSERT_OK((*w)->watch(dir));
  EXPECT_EQ(slurp(dir / "f.txt"), "x");
  EXPECT_TRUE(heard.wait_for(FileEvent::Kind::access, dir / "f.txt"));
  write(dir / ".hidden/secret", "s");
  write(dir / "marker", "m");
  // Events of one watcher come in order, so hearing the later marker shows that nothing from
  // .hidden is still on its way.
  ASSERT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "marker"));
  EXPECT_FALSE(heard.any_change_below(dir / ".hidden/"));
  EXPECT_FALSE(heard.any_change_below(dir / "f.txt"));
}

TEST_F(FileEventsTest, UnwatchKeepsWhatAnotherFolderCovers) {
  fs::create_directories(dir / "inner");
  fs::create_directories(tmp / "other");
  Heard heard;
  auto w = FileEvents::create(heard.handler());
  ASSERT_OK(w);
  ASSERT_OK((*w)->watch(dir));
  ASSERT_OK((*w)->watch(dir / "inner"));
  ASSERT_OK((*w)->watch(tmp / "other"));
  (*w)->unwatch(dir / "inner");
  // The folder still has dir as an owner, so its watch outlived the unwatch above.
  write(dir / "inner/a", "1");
  EXPECT_TRUE(heard.wait_for(FileEvent::Kind::change, dir / "inner/a"));

  (*w)->unwatch(dir);
  (*w)->unwatch(tmp / "not-watched");
  heard.clear();
  write(dir / "inner/b", "2");
  write(tmp / "other/c", "3");
  ASSERT_TRUE(heard.wait_for(FileEvent::Kind::change, tmp / "other/c"));
  // Only the write after the unwatch: one write makes several events, and
  // the last of those for "a" may come after the clear on a busy machine.
  EXPECT_FALSE(heard.any_change_below(dir / "inner/b")) << heard.all();
}

TEST_F(FileEventsTest, WatchingWhatIsNotThereFails) {
  Heard heard;
  auto w = FileEvents::create(heard.handler());
  ASSERT_OK(w);
  // The folder asked for must itself exist; only one that vanishes below it is forgiven.
  EXPECT_FALSE((*w)->watch(dir / "missing"));
  write(dir / "file", "x");
  // A plain file is refused through IN_ONLYDIR.
  EXPECT_FALSE((*w)->watch(dir / "file"));
}

}  // namespace
}  // namespace qiv_versions
