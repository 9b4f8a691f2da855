// Folder versions between real `qiv-p2p serve` processes of one owner,
// driven only through the client program: a folder kept on one device is
// saved by the keeping loop, travels to the other, is taken back there and
// comes back; changes made on both sides while apart are brought together;
// a version saved while the other device was away reaches it however soon
// it is back; a node killed during a save leaves a sound store, or between
// an arrival's files and its head, finishes the arrival; an edit made while
// a version arrives is kept. `git fsck --strict` checks both stores after
// every step.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "serve/features/testing/files.h"
#include "serve/testing/nodes.h"
#include "versions/testing/fixture.h"
#include "versions/versions.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using FolderVersions = NodesTest;

const Env kFast = {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string first_word(const std::string& line) {
  return line.substr(0, line.find(' '));
}

// The version lines of `versions list`, newest first; none while the
// folder is not kept there (or the command fails).
std::vector<std::string> listed(const Node& node, const fs::path& folder) {
  Ran ran = node.run({"versions", "list", folder.string()});
  if (ran.status != 0) return {};
  return lines_of(ran.out);
}

std::string head(const Node& node, const fs::path& folder) {
  auto lines = listed(node, folder);
  return lines.empty() ? "" : first_word(lines.front());
}

// `git fsck --strict` on the node's store of the folder; its output when it
// fails, "" when the store is sound.
std::string unsound(const Node& node, const fs::path& folder) {
  const fs::path repo = node.home() / "versions" /
                        qiv_versions::Versions::id_of(fs::canonical(folder).native()) / "repo";
  std::string cmd = qiv_versions::testing::Fixture::git_program() + " --git-dir='" + repo.string() +
                    "' fsck --strict 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return status == 0 ? "" : "fsck " + std::to_string(status) + ": " + out;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FolderVersions, AFolderKeptOnOneDeviceIsSavedGivenTakenBackAndMerged) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  const fs::path da = a.user_home() / "docs", db = b.user_home() / "docs";
  write_file(da / "a.txt", "one\n");
  write_file(da / "sub" / "b.txt", "bee\n");
  Ran kept = a.run({"versions", "keep", da.string()});
  ASSERT_EQ(kept.status, 0) << kept << a.stderr_text();
  ASSERT_NE(kept.out.find("  desk: Started keeping versions"), std::string::npos) << kept;
  const std::string v1 = first_word(kept.out);

  // The keep is offered to the laptop at once; the folder arrives in the
  // same place below its home folder.
  ASSERT_TRUE(wait_until([&] { return listed(b, db).size() == 1; }, 60s, 200ms))
      << a.stderr_text() << b.stderr_text();
  EXPECT_EQ(read_file(db / "a.txt"), "one\n");
  EXPECT_EQ(read_file(db / "sub" / "b.txt"), "bee\n");
  EXPECT_EQ(unsound(a, da), "");
  EXPECT_EQ(unsound(b, db), "");

  // A change on the desk is saved once the folder has been quiet, and
  // reaches the laptop.
  write_file(da / "a.txt", "one\ntwo\n");
  ASSERT_TRUE(wait_until([&] { return listed(b, db).size() == 2; }, 60s, 200ms))
      << a.stderr_text() << b.stderr_text();
  auto on_a = listed(a, da), on_b = listed(b, db);
  ASSERT_EQ(on_a.size(), 2u);
  EXPECT_NE(on_a[0].find("  you: Saved"), std::string::npos) << on_a[0];
  EXPECT_NE(on_b[0].find("  desk: Saved"), std::string::npos) << on_b[0];
  EXPECT_EQ(first_word(on_a[0]), first_word(on_b[0]));
  EXPECT_EQ(read_file(db / "a.txt"), "one\ntwo\n");
  EXPECT_NE(a.stderr_text().find(" versions: " + v1.substr(0, 8) + " to "), std::string::npos);
  EXPECT_NE(b.stderr_text().find(" versions: " + v1.substr(0, 8) + " from desk: moved"),
            std::string::npos)
      << b.stderr_text();
  EXPECT_EQ(unsound(a, da), "");
  EXPECT_EQ(unsound(b, db), "");

  // The laptop takes the first version's file back; the desk follows.
  Ran took = b.run({"versions", "take", db.string(), v1.substr(0, 10), "a.txt"});
  ASSERT_EQ(took.status, 0) << took << b.stderr_text();
  EXPECT_NE(took.out.find("  laptop: Took back a.txt"), std::string::npos) << took;
  EXPECT_EQ(read_file(db / "a.txt"), "one\n");
  ASSERT_TRUE(wait_until([&] { return read_file(da / "a.txt") == "one\n"; }, 60s, 200ms))
      << a.stderr_text() << b.stderr_text();
  ASSERT_TRUE(wait_until([&] { return head(a, da) == head(b, db); }, 30s, 200ms));
  EXPECT_EQ(unsound(a, da), "");
  EXPECT_EQ(unsound(b, db), "");

  // Apart, both change the folder (the same file among others); once they
  // meet again the changes are brought together on both, with the two
  // contents of the same file kept side by side.
  ASSERT_EQ(b.sigterm(), 0) << b.stderr_text();
  write_file(da / "a.txt", "the desk's\n");
  write_file(da / "desk.txt", "d");
  ASSERT_EQ(a.run({"versions", "save", da.string(), "On", "the", "desk"}).status, 0);
  write_file(db / "a.txt", "the laptop's\n");
  write_file(db / "laptop.txt", "l");
  ASSERT_TRUE(b.restart());
  ASSERT_TRUE(wait_until(
      [&] {
        return files_in(da).size() == 5 && files_in(da) == files_in(db) &&
               head(a, da) == head(b, db);
      },
      90s, 250ms))
      << a.stderr_text() << b.stderr_text();
  for (const auto& f : files_in(da)) EXPECT_EQ(read_file(da / f), read_file(db / f)) << f;
  auto both = files_in(da);
  std::string copy;
  for (const auto& f : both)
    if (f.find(" (from ") != std::string::npos) copy = f;
  ASSERT_FALSE(copy.empty()) << ::testing::PrintToString(both);
  std::set<std::string> contents{read_file(da / "a.txt"), read_file(da / copy)};
  EXPECT_EQ(contents, (std::set<std::string>{"the desk's\n", "the laptop's\n"}));
  EXPECT_EQ(read_file(da / "desk.txt"), "d");
  EXPECT_EQ(read_file(da / "laptop.txt"), "l");
  EXPECT_NE(listed(a, da).size(), 0u);
  bool merged = false;
  for (const auto& line : listed(a, da))
    merged = merged || line.find(": kept both") != std::string::npos;
  EXPECT_TRUE(merged) << ::testing::PrintToString(listed(a, da));
  EXPECT_EQ(unsound(a, da), "");
  EXPECT_EQ(unsound(b, db), "");
}

std::size_t objects_in(const Node& node, const fs::path& folder) {
  const fs::path objects = node.home() / "versions" /
                           qiv_versions::Versions::id_of(fs::canonical(folder).native()) / "repo" /
                           "objects";
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec))
    n += it->is_regular_file(ec);
  return n;
}

// A name that differs from another of its folder only in bytes that
// aren't UTF-8 can't be kept as such: the version says so, and holds the
// one it kept.
TEST_F(FolderVersions, ANameThatIsAnothersTextIsToldNotKept) {
  Node a("desk", kFast);
  ASSERT_TRUE(a.start());
  const fs::path docs = a.user_home() / "docs";
  write_file(docs / "a\xfe.txt", "one");
  write_file(docs / "a\xff.txt", "two");
  write_file(docs / "b.txt", "three");
  Ran kept = a.run({"versions", "keep", docs.string()});
  ASSERT_EQ(kept.status, 0) << kept << a.stderr_text();
  EXPECT_NE(kept.out.find("  Not kept: a\uFFFD.txt (a name that isn't UTF-8)\n"), std::string::npos) << kept;
  auto versions = listed(a, docs);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_NE(versions[0].find("Not kept: a\uFFFD.txt (a name that isn't UTF-8)"), std::string::npos) << versions[0];
  EXPECT_EQ(unsound(a, docs), "");
}

TEST_F(FolderVersions, AKillDuringASaveLeavesASoundStore) {
  // The keeping loop stays out of it but for its look at start.
  Node a("desk", {{"QIV_P2P_VERSIONS_NO_EVENTS", ""}, {"QIV_P2P_VERSIONS_SCAN", "100000"}});
  ASSERT_TRUE(a.start());
  const fs::path da = a.user_home() / "docs";
  constexpr int kFiles = 400;
  auto fill = [&](int round) {
    for (int i = 0; i < kFiles; ++i)
      write_file(da / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"),
            "round " + std::to_string(round) + "\nfile " + std::to_string(i) + "\n" +
                std::string(2000, static_cast<char>('a' + (i + round) % 26)) + "\n");
  };
  fill(0);
  Ran kept = a.run({"versions", "keep", da.string()});
  ASSERT_EQ(kept.status, 0) << kept << a.stderr_text();
  std::string reported = first_word(kept.out);
  int reported_round = 0;

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    fill(round);
    const std::size_t before = objects_in(a, da);
    Running save = a.start_client({"versions", "save", da.string()});
    // Killed part-way through writing the round's objects, each round later.
    wait_until([&] { return objects_in(a, da) >= before + 60 * round; }, 60s, 5ms);
    a.kill9();
    Ran ran = save.wait(30s);
    if (ran.status == 0) {
      // The save was answered before the kill: it must have lasted.
      reported = first_word(ran.out);
      reported_round = round;
    } else {
      EXPECT_NE(ran.err.find("the service closed the connection before it answered"),
                std::string::npos)
          << ran << "\nnever carried out a second time in the client's process";
    }
    ASSERT_TRUE(a.restart());
    EXPECT_EQ(unsound(a, da), "");
    bool listed_reported = false;
    for (const auto& line : listed(a, da)) listed_reported |= first_word(line) == reported;
    EXPECT_TRUE(listed_reported) << reported;
    // The last reported version reads back whole.
    Ran back = a.run({"versions", "lines", da.string(), reported, "d3/f3.txt", reported});
    ASSERT_EQ(back.status, 0) << back;
    EXPECT_TRUE(back.out.starts_with("  round " + std::to_string(reported_round) + "\n  file 3\n"))
        << back;
    // And the next save works; the head then holds this round's files,
    // whoever saved them (the cut save itself, the keeping loop's look at
    // start, or this one).
    Ran next = a.run({"versions", "save", da.string()});
    ASSERT_EQ(next.status, 0) << next << a.stderr_text();
    reported = head(a, da);
    reported_round = round;
    EXPECT_EQ(unsound(a, da), "");
  }
}

fs::path store_of(const Node& node, const fs::path& folder) {
  return node.home() / "versions" / qiv_versions::Versions::id_of(fs::canonical(folder).native());
}

// The desk's saves reach the laptop, whose head can't be written after the
// files (a full disk does that; here a folder stands where the head's lock
// file goes), and the laptop is killed there. Started again with the desk
// away, it finishes the arrival: its head is the desk's, with every version
// before it, and no version of its own stands for those files.
TEST_F(FolderVersions, AnArrivalCutBetweenItsFilesAndItsHeadFinishesAtStart) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  const fs::path da = a.user_home() / "docs", db = b.user_home() / "docs";
  write_file(da / "a.txt", "one\n");
  write_file(da / "b.txt", "bee\n");
  ASSERT_EQ(a.run({"versions", "keep", da.string()}).status, 0);
  ASSERT_TRUE(wait_until([&] { return listed(b, db).size() == 1; }, 60s, 200ms)) << b.stderr_text();
  const std::string v1 = head(b, db);

  ASSERT_EQ(b.sigterm(), 0) << b.stderr_text();
  write_file(da / "a.txt", "two\n");
  ASSERT_EQ(a.run({"versions", "save", da.string()}).status, 0);
  const std::string v2 = head(a, da);
  write_file(da / "a.txt", "three\n");
  fs::remove(da / "b.txt");
  ASSERT_EQ(a.run({"versions", "save", da.string()}).status, 0);
  const std::string v3 = head(a, da);
  const fs::path lock = store_of(b, db) / "repo" / "refs" / "heads" / "main.lock";
  fs::create_directories(lock);
  ASSERT_TRUE(b.restart());
  ASSERT_TRUE(wait_until([&] { return read_file(db / "a.txt") == "three\n" && !fs::exists(db / "b.txt"); },
                         60s, 100ms))
      << b.stderr_text();
  EXPECT_EQ(head(b, db), v1);

  ASSERT_EQ(a.sigterm(), 0) << a.stderr_text();
  b.kill9();
  fs::remove(lock);
  ASSERT_TRUE(b.restart());
  ASSERT_TRUE(wait_until([&] { return head(b, db) != v1; }, 60s, 100ms)) << b.stderr_text();
  EXPECT_EQ(head(b, db), v3) << ::testing::PrintToString(listed(b, db));
  // The laptop's own versions show as "you".
  for (const auto& line : listed(b, db)) EXPECT_EQ(line.find("you:"), std::string::npos) << line;
  EXPECT_EQ(unsound(b, db), "");

  std::set<std::string> ids;
  for (const auto& line : listed(b, db)) ids.insert(first_word(line));
  for (const auto& v : {v1, v2, v3}) EXPECT_TRUE(ids.contains(v)) << "the laptop lacks " << v;
}

// The desk saves while the laptop is away, so the version is offered to no
// one (or to a connection that is gone), and the laptop is back well within
// a minute of the two devices' catch-up, which the desk does not repeat so soon. The laptop's own
// catch-up offers its older head; the desk must answer it with the newer
// one, or the laptop stays behind until the desk saves again.
TEST_F(FolderVersions, AVersionSavedWhileTheOtherDeviceWasAwayReachesItWhenItIsBackSoon) {
  // At the real times: the catch-up's rest is what leaves the laptop behind.
  Node a("desk"), b("laptop");
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  const fs::path da = a.user_home() / "docs", db = b.user_home() / "docs";
  write_file(da / "a.txt", "one\n");
  ASSERT_EQ(a.run({"versions", "keep", da.string()}).status, 0);
  ASSERT_TRUE(wait_until([&] { return listed(b, db).size() == 1; }, 60s, 200ms)) << b.stderr_text();

  ASSERT_EQ(b.sigterm(), 0) << b.stderr_text();
  write_file(da / "a.txt", "two\n");
  ASSERT_EQ(a.run({"versions", "save", da.string()}).status, 0);
  const std::string v2 = head(a, da);
  ASSERT_TRUE(b.restart());
  EXPECT_TRUE(wait_until([&] { return head(b, db) == v2; }, 60s, 200ms))
      << a.stderr_text() << b.stderr_text();
  EXPECT_EQ(read_file(db / "a.txt"), "two\n");
  EXPECT_EQ(unsound(b, db), "");
}

// Waits for a file named `name` to be renamed into `folder` (as the
// arrival's files land), up to `bound`; whether it came.
bool landed(int fd, const std::string& name, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  alignas(inotify_event) char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + at);
      if (ev->len > 0 && name == ev->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

// The laptop's user saves an edit of z.txt once the desk's version has
// begun to land there (its first file is in; a large one follows before
// z.txt's turn): the edit stays, the desk's z.txt goes beside it, and both
// reach every version of the two devices.
TEST_F(FolderVersions, AnEditSavedWhileAVersionArrivesIsKept) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  const fs::path da = a.user_home() / "docs", db = b.user_home() / "docs";
  write_file(da / "a.txt", "one\n");
  write_file(da / "z.txt", "zed\n");
  ASSERT_EQ(a.run({"versions", "keep", da.string()}).status, 0);
  ASSERT_TRUE(wait_until([&] { return listed(b, db).size() == 1; }, 60s, 200ms)) << b.stderr_text();

  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, db.c_str(), IN_MOVED_TO), 0);
  std::mt19937_64 random(7);
  std::string large(32u << 20, '\0');
  for (auto& c : large) c = static_cast<char>('a' + random() % 26);
  write_file(da / "a.txt", "two\n");
  write_file(da / "m.bin", large);
  write_file(da / "z.txt", "the desk's z\n");
  ASSERT_EQ(a.run({"versions", "save", da.string()}).status, 0);
  const bool came = landed(fd, "a.txt", 90s);
  write_file(db / "z.txt", "the laptop's z\n");
  ::close(fd);
  ASSERT_TRUE(came) << b.stderr_text();

  const std::string copy = "z (from desk).txt";
  auto settled = [&] {
    return head(a, da) == head(b, db) && read_file(da / "z.txt") == "the laptop's z\n" &&
           read_file(da / copy) == "the desk's z\n" && read_file(db / "z.txt") == "the laptop's z\n" &&
           read_file(db / copy) == "the desk's z\n";
  };
  ASSERT_TRUE(wait_until(settled, 90s, 250ms))
      << read_file(db / "z.txt") << ::testing::PrintToString(files_in(db)) << a.stderr_text() << b.stderr_text();
  EXPECT_EQ(read_file(db / "m.bin"), large);
  EXPECT_EQ(unsound(a, da), "");
  EXPECT_EQ(unsound(b, db), "");
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
