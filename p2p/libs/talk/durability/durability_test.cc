// What a crash can leave of a talk file: a line reported said is on the
// disk before the call returns, a kill at any flush or rename leaves a
// file the next open reads whole (every line reported said, nothing half
// written), and a failed flush leaves the talk as it was.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/testing/temp_home.h"
#include "talk/stored_talk.h"
#include "talk/testing/fixtures.h"

namespace {

std::mutex flushed_lock;
// Files flushed, by device and inode, with their size then.
std::set<std::tuple<dev_t, ino_t, off_t>> flushed;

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
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    std::lock_guard guard(flushed_lock);
    flushed.emplace(st.st_dev, st.st_ino, st.st_size);
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  step();
  return real(from, to);
}

namespace qiv_p2p_talk {
namespace {

namespace fs = std::filesystem;
using qiv_p2p_base::testing::TempHome;
using testing::key_of;
using testing::text_of;

const qiv_identity::Secret kA = key_of(1);
const qiv_identity::Secret kB = key_of(2);
const std::string B = text_of(kB);

bool flushed_whole(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  std::lock_guard guard(flushed_lock);
  return flushed.contains({st.st_dev, st.st_ino, st.st_size});
}

TEST(TalkDurability, ASaidLineIsOnTheDiskBeforeItIsReported) {
  TempHome home;
  Talk t = Talk::start(kA, "Trip", {B}, {}, 1);
  ASSERT_TRUE(t.save());
  const fs::path file = Talk::path(t.id);
  EXPECT_TRUE(flushed_whole(file));
  Stored held = *StoredTalk::open(t.id);
  ASSERT_TRUE(held->say_with(kA, "hello", "c1", 2));
  EXPECT_TRUE(flushed_whole(file));
  Talk b = *Talk::from_start(*t.start_line());
  ASSERT_TRUE(held->insert({*b.say_with(kB, "hi", "b1", 3)}));
  EXPECT_TRUE(flushed_whole(file));
}

// The talk said into lines one after another, and converted from the
// earlier form first, killed at each flush and rename in turn: the next
// open reads the whole file, holding every line reported said and no other
// than those the child made.
TEST(TalkDurability, AKillAtAnyWriteLeavesATalkThatOpens) {
  for (bool convert : {false, true}) {
    for (int k = 1;; ++k) {
      TempHome home;
      Talk t = Talk::start(kA, "Trip", {B}, {}, 1);
      ASSERT_TRUE(t.say_with(kA, "old", "c0", 2));
      if (convert) {
        fs::create_directories(home.path() / "talks");
        home.write("talks/" + t.id + ".json", t.to_json());
      }
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(report[0]);
        kill_at = k;
        if (!convert && !StoredTalk::create(t)) ::_exit(2);
        if (::write(report[1], "c", 1) != 1) ::_exit(2);
        auto held = StoredTalk::open(t.id);
        if (!held) {
          std::fprintf(stderr, "open: %s\n", held.error().to_string().c_str());
          ::_exit(3);
        }
        for (char n = '1'; n <= '3'; ++n) {
          if (!(*held)->say_with(kA, "line", std::string(1, n), 10 + n)) ::_exit(4);
          if (::write(report[1], &n, 1) != 1) ::_exit(2);
        }
        ::_exit(0);
      }
      ::close(report[1]);
      std::string reported;
      char c;
      while (::read(report[0], &c, 1) == 1) reported += c;
      ::close(report[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << k << " " << status;

      auto opened = StoredTalk::open(t.id);
      if (!opened) {
        // Killed before the talk's file was in place: at most its
        // temporary is left.
        EXPECT_TRUE(!convert && reported.empty()) << k << ": " << opened.error().to_string();
      } else {
        ASSERT_TRUE(opened) << "kill at " << k << (convert ? " converting: " : ": ") << opened.error().to_string();
        auto whole = (*opened)->whole();
        ASSERT_TRUE(whole);
        const std::size_t said = reported.empty() ? 0 : reported.size() - 1;
        const std::size_t held = (*opened)->said_count() - 1;  // less the old line
        EXPECT_GE(held, said) << k;
        EXPECT_LE(held, said + 1) << k;
        EXPECT_EQ(whole->feeds.begin()->second.size(), held + 2);
        EXPECT_FALSE(fs::exists(home.path() / "talks" / (t.id + ".json"))) << k;
      }
      if (!killed) break;
      ASSERT_LT(k, 40);
    }
  }
}

TEST(TalkDurability, AFailedFlushLeavesTheTalkAsItWas) {
  TempHome home;
  Talk t = Talk::start(kA, "Trip", {B}, {}, 1);
  ASSERT_TRUE(t.save());
  Stored held = *StoredTalk::open(t.id);
  ASSERT_TRUE(held->say_with(kA, "kept", "c1", 2));
  const std::string before = home.read("talks/" + t.id + ".lines");
  failing_flushes = true;
  auto failed = held->say_with(kA, "lost", "c2", 3);
  failing_flushes = false;
  ASSERT_FALSE(failed);
  EXPECT_EQ(home.read("talks/" + t.id + ".lines"), before);
  auto next = held->say_with(kA, "next", "c2", 4);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 3u);
  EXPECT_EQ((*StoredTalk::open(t.id))->whole()->feeds.at(text_of(kA)).size(), 3u);
}

}  // namespace
}  // namespace qiv_p2p_talk
