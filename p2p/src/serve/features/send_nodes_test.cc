// Files between real nodes: `send` from one paired device to the other, the
// outbox emptied once its device comes online (and what it does with a file
// still written or changed while it is sent), a receiver whose disk is
// full, and a stranger's send refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/devices.h"
#include "base/part_lock.h"
#include "base/store.h"
#include "serve/testing/nodes.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "support/testing/small_disk.h"
#include "support/utf8.h"
#include "varrow/addr/endpoint_addr.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Presence a thirtieth of its length: a device that comes back is linked
// within a second or two.
const Env kFast = {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}};

std::string bytes_of_size(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hash_of(const std::string& bytes) {
  return support::hex_encode(support::blake3(support::as_bytes(bytes)));
}

fs::path downloads_of(const Node& node) {
  return node.home().parent_path() / "downloads";
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::function<bool(const json&)> ev_is(std::string ev) {
  return [ev](const json& e) { return e.value("ev", "") == ev; };
}

// A file that has waited in the outbox a while: one changed within the
// last seconds may still be being written, and waits.
void write_waiting(const fs::path& path, const std::string& bytes) {
  write_file(path, bytes);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::function<bool(const json&)> outbox_is(std::string state) {
  return [state](const json& e) { return e.value("ev", "") == "outbox" && e.value("state", "") == state; };
}

fs::path test_temp(const std::string& what) {
  return fs::path(::testing::TempDir()) /
         ("qiv-" + what + "-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

using support::testing::SmallDisk;

class Files : public NodesTest {};

TEST_F(Files, ASentFileArrivesWholeUnderAFreeName) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  // Several pieces, the last one short.
  const std::string bytes = bytes_of_size(3 * (1 << 20) + 123, 1);
  const fs::path file = a.user_home() / "photo.jpg";
  write_file(file, bytes);
  Running watch = b.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  // Events reach only a watch that is already listening: its first snapshot says so.
  ASSERT_TRUE(next_event(watch, ev_is("state"), 30s).is_object()) << b.stderr_text();

  Ran first = a.run_json({"send", "laptop", file.string()});
  ASSERT_EQ(first.status, 0) << first;
  const auto events = first.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().value("ev", ""), "connected") << first;
  EXPECT_EQ(events.front().value("to", ""), "laptop");
  json sending = first.event("sending");
  ASSERT_TRUE(sending.is_object()) << "the first piece is always reported: " << first;
  EXPECT_EQ(sending["sent"], 1 << 20);
  EXPECT_EQ(sending["total"], bytes.size());
  json done = first.event("done");
  ASSERT_TRUE(done.is_object()) << first;
  EXPECT_EQ(done["bytes"], bytes.size());
  EXPECT_EQ(done["hash"], hash_of(bytes));
  EXPECT_EQ(done["to"], "laptop");
  EXPECT_TRUE(done["secs"].is_number());
  const fs::path saved = downloads_of(b) / "photo.jpg";
  EXPECT_EQ(done["saved"], saved.string());
  EXPECT_EQ(read_file(saved), bytes);

  json received = next_event(watch, ev_is("received"), 10s);
  ASSERT_TRUE(received.is_object()) << b.stderr_text();
  EXPECT_EQ(received["from"], "desk");
  EXPECT_EQ(received["from_id"], a.id());
  EXPECT_EQ(received["name"], "photo.jpg");
  EXPECT_EQ(received["path"], saved.string());
  EXPECT_EQ(received["bytes"], bytes.size());
  EXPECT_NE(b.stderr_text().find(" received \"" + saved.string() + "\" (" +
                                 std::to_string(bytes.size()) + " bytes) from desk\n"),
            std::string::npos)
      << b.stderr_text();

  // The same name again, and an empty file: the first keeps its bytes.
  const std::string other = bytes_of_size(1000, 2);
  write_file(file, other);
  Ran second = a.run_json({"send", "laptop", file.string()});
  ASSERT_EQ(second.status, 0) << second;
  EXPECT_EQ(second.event("done")["saved"], (downloads_of(b) / "photo (1).jpg").string());
  EXPECT_EQ(read_file(downloads_of(b) / "photo (1).jpg"), other);
  EXPECT_EQ(read_file(saved), bytes);

  const fs::path empty = a.user_home() / "empty";
  write_file(empty, "");
  Ran third = a.run_json({"send", b.id().substr(0, 10), empty.string()});
  ASSERT_EQ(third.status, 0) << third;
  EXPECT_TRUE(third.event("sending").is_null()) << third;
  EXPECT_EQ(third.event("done")["bytes"], 0);
  EXPECT_EQ(names_in(downloads_of(b)),
            (std::vector<std::string>{"empty", "photo (1).jpg", "photo.jpg"}))
      << "no part file stays behind";

  // A folder fails while it is hashed, before any connection.
  Ran folder = a.run_json({"send", "laptop", a.user_home().string()});
  EXPECT_NE(folder.status, 0) << folder;
  EXPECT_TRUE(folder.event("connected").is_null()) << folder;
  EXPECT_NE(folder.event("error").value("why", "").find("Is a directory"), std::string::npos)
      << folder;
}

TEST_F(Files, TheOutboxIsSentWhenItsDeviceComesOnlineAndEmptied) {
  const fs::path outbox = fs::path(::testing::TempDir()) /
                          ("qiv-outbox-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(outbox);
  Env with_outbox = kFast;
  with_outbox.emplace_back("QIV_P2P_OUTBOX", outbox.string());
  Node a("desk", with_outbox), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  ASSERT_EQ(b.sigterm(), 0) << b.stderr_text();

  const std::string bytes = bytes_of_size(200000, 3);
  write_file(outbox / "laptop" / "report.pdf", bytes);
  write_file(outbox / "laptop" / ".hidden", "stays");
  write_file(outbox / "laptop" / "inner" / "deeper.txt", "stays");
  write_file(outbox / "nobody" / "lost.txt", "stays");
  write_file(outbox / "loose.txt", "stays");
  Running watch = a.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  ASSERT_TRUE(next_event(watch, ev_is("state"), 30s).is_object()) << a.stderr_text();

  ASSERT_TRUE(b.restart());
  json sent = next_event(
      watch,
      [](const json& e) { return e.value("ev", "") == "outbox" && e.value("state", "") == "sent"; },
      30s);
  ASSERT_TRUE(sent.is_object()) << a.stderr_text();
  EXPECT_EQ(sent["to"], "laptop");
  EXPECT_EQ(sent["file"], "report.pdf");
  EXPECT_EQ(read_file(downloads_of(b) / "report.pdf"), bytes);
  EXPECT_FALSE(fs::exists(outbox / "laptop" / "report.pdf"));
  EXPECT_TRUE(fs::exists(outbox / "laptop" / ".hidden"));
  EXPECT_TRUE(fs::exists(outbox / "laptop" / "inner" / "deeper.txt"));
  EXPECT_TRUE(fs::exists(outbox / "nobody" / "lost.txt"));
  EXPECT_TRUE(fs::exists(outbox / "loose.txt"));
  EXPECT_EQ(names_in(downloads_of(b)), std::vector<std::string>{"report.pdf"});
  EXPECT_NE(a.stderr_text().find(" outbox: no device \"nobody\"; its files stay\n"),
            std::string::npos)
      << a.stderr_text();
  fs::remove_all(outbox);
}

// A file copied into the outbox a piece at a time while its device comes
// online waits until it has been quiet, then arrives whole; it is removed
// only then.
TEST_F(Files, AnOutboxFileStillBeingWrittenWaitsAndArrivesWhole) {
  const fs::path outbox = test_temp("outbox");
  fs::remove_all(outbox);
  Env with_outbox = kFast;
  with_outbox.emplace_back("QIV_P2P_OUTBOX", outbox.string());
  Node a("desk", with_outbox), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  ASSERT_EQ(b.sigterm(), 0) << b.stderr_text();
  Running watch = a.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  ASSERT_TRUE(next_event(watch, ev_is("state"), 30s).is_object()) << a.stderr_text();

  // 64 KiB every 100 ms, 40 times.
  const std::string bytes = bytes_of_size(40 << 16, 4);
  const fs::path file = outbox / "laptop" / "big.bin";
  fs::create_directories(file.parent_path());
  std::atomic<unsigned> pieces{0};
  std::thread writer([&] {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t at = 0; fd >= 0 && at < bytes.size(); at += 1 << 16) {
      if (::write(fd, bytes.data() + at, 1 << 16) != 1 << 16) break;
      ++pieces;
      std::this_thread::sleep_for(100ms);
    }
    if (fd >= 0) ::close(fd);
  });
  ASSERT_TRUE(wait_until([&] { return pieces >= 10; }, 30s, 10ms));
  const bool restarted = b.restart();
  writer.join();
  ASSERT_TRUE(restarted) << b.stderr_text();
  ASSERT_EQ(pieces, 40u);

  json sent = next_event(watch, outbox_is("sent"), 60s);
  ASSERT_TRUE(sent.is_object()) << a.stderr_text();
  EXPECT_EQ(sent["file"], "big.bin");
  EXPECT_EQ(names_in(downloads_of(b)), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(read_file(downloads_of(b) / "big.bin"), bytes);
  EXPECT_FALSE(fs::exists(file));
  fs::remove_all(outbox);
}

// A file that grows while it is sent stays and goes again as it is then:
// the first copy holds what was hashed, the second the whole file.
TEST_F(Files, AnOutboxFileChangedWhileItIsSentStaysAndGoesAgain) {
  const fs::path outbox = test_temp("outbox");
  fs::remove_all(outbox);
  Env with_outbox = kFast;
  with_outbox.emplace_back("QIV_P2P_OUTBOX", outbox.string());
  Node a("desk", with_outbox), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  ASSERT_EQ(b.sigterm(), 0) << b.stderr_text();
  Running watch = a.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  ASSERT_TRUE(next_event(watch, ev_is("state"), 30s).is_object()) << a.stderr_text();

  const std::string first = bytes_of_size(128u << 20, 5);
  const fs::path file = outbox / "laptop" / "big.bin";
  write_waiting(file, first);
  ASSERT_TRUE(b.restart());
  const fs::path part = downloads_of(b) / ".big.bin.qiv-part";
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) > (1u << 20) && !ec;
      },
      60s, 5ms))
      << a.stderr_text();
  const std::string more = "and a last line\n";
  std::ofstream(file, std::ios::binary | std::ios::app) << more;

  json changed = next_event(watch, outbox_is("changed"), 60s);
  ASSERT_TRUE(changed.is_object()) << a.stderr_text();
  EXPECT_EQ(changed["file"], "big.bin");
  EXPECT_TRUE(fs::exists(file));
  json sent = next_event(watch, outbox_is("sent"), 60s);
  ASSERT_TRUE(sent.is_object()) << a.stderr_text();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(names_in(downloads_of(b)), (std::vector<std::string>{"big (1).bin", "big.bin"}));
  EXPECT_TRUE(read_file(downloads_of(b) / "big.bin") == first);
  EXPECT_TRUE(read_file(downloads_of(b) / "big (1).bin") == first + more);
  fs::remove_all(outbox);
}

// A receiver whose disk fills says so: the sender reads it in words, and
// the outbox keeps the file through any number of such failures and sends
// it once there is room.
TEST_F(Files, AFullDiskIsToldInWordsAndTheOutboxTriesAgain) {
  SmallDisk disk(4, test_temp("small-disk"));
  if (!disk.why_not().empty()) GTEST_SKIP() << "can't mount a small disk: " << disk.why_not();
  const fs::path outbox = test_temp("outbox");
  fs::remove_all(outbox);
  Env with_outbox = kFast;
  with_outbox.emplace_back("QIV_P2P_OUTBOX", outbox.string());
  Env small = kFast;
  small.emplace_back("QIV_P2P_DOWNLOADS", (disk.path() / "downloads").string());
  Node a("desk", with_outbox), b("laptop", small);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  const std::string bytes = bytes_of_size(6u << 20, 6);
  write_file(a.user_home() / "big.bin", bytes);
  Ran sent = a.run_json({"send", "laptop", (a.user_home() / "big.bin").string()});
  EXPECT_NE(sent.status, 0) << sent;
  EXPECT_EQ(sent.event("error").value("kind", ""), "NoRoom") << sent;
  EXPECT_EQ(sent.event("error").value("why", ""), "laptop has no room for big.bin (6 MiB)") << sent;
  EXPECT_TRUE(names_in(disk.path() / "downloads").empty()) << "the part file goes";
  EXPECT_NE(b.stderr_text().find(" refused \"big.bin\" from desk: "), std::string::npos)
      << b.stderr_text();

  Running watch = a.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  ASSERT_TRUE(next_event(watch, ev_is("state"), 30s).is_object()) << a.stderr_text();
  auto ended = [](const json& e) {
    const std::string state = e.value("state", "");
    return e.value("ev", "") == "outbox" && (state == "failed" || state == "set aside" || state == "sent");
  };
  ASSERT_EQ(b.sigterm(), 0);
  write_waiting(outbox / "laptop" / "big.bin", bytes);
  // More failures than set a lasting one aside.
  // A send that a second link started may be cut by the test's own stop
  // of the laptop; such a failure says nothing about room.
  auto cut_by_the_stop = [](const json& e) {
    return e.value("kind", "") == "NotReachable" ||
           e.value("why", "").find("closed by peer application") != std::string::npos;
  };
  for (int tries = 0; tries < 4; ++tries) {
    ASSERT_TRUE(b.restart());
    json failed = next_event(watch, ended, 60s);
    while (failed.value("state", "") == "failed" && cut_by_the_stop(failed))
      failed = next_event(watch, ended, 60s);
    ASSERT_TRUE(failed.is_object()) << a.stderr_text();
    ASSERT_EQ(failed.value("state", ""), "failed") << failed;
    EXPECT_EQ(failed.value("kind", ""), "NoRoom") << failed;
    EXPECT_EQ(failed.value("why", ""), "laptop has no room for big.bin (6 MiB)") << failed;
    ASSERT_EQ(b.sigterm(), 0);
  }
  EXPECT_TRUE(fs::exists(outbox / "laptop" / "big.bin"));

  ASSERT_TRUE(disk.grow(16));
  ASSERT_TRUE(b.restart());
  // Both nodes' links may have flushed before the stop: such a failure
  // may still come first.
  json delivered = next_event(watch, ended, 60s);
  while (delivered.value("state", "") == "failed" &&
         (delivered.value("kind", "") == "NoRoom" || cut_by_the_stop(delivered)))
    delivered = next_event(watch, ended, 60s);
  ASSERT_EQ(delivered.value("state", ""), "sent") << delivered << a.stderr_text();
  EXPECT_EQ(read_file(disk.path() / "downloads" / "big.bin"), bytes);
  EXPECT_FALSE(fs::exists(outbox / "laptop" / "big.bin"));
  ASSERT_EQ(b.sigterm(), 0);
  fs::remove_all(outbox);
}

// A node whose whole folder, its log with it, lies on a disk that fills:
// it keeps answering, tells a sender there is no room and refuses shares,
// and takes the file and shares again once there is. The lines it can't
// write are lost, not the node.
TEST_F(Files, ANodeWhoseDiskFillsKeepsRunningAndTakesWorkOnceThereIsRoom) {
  Node a("desk", kFast), b("laptop", kFast);
  SmallDisk disk(16, b.home().parent_path());
  if (!disk.why_not().empty()) GTEST_SKIP() << "can't mount a small disk: " << disk.why_not();
  fs::create_directories(b.user_home());
  fs::create_directories(downloads_of(b));
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  // Small files, which the store keeps in its database alone.
  auto small = [&](int i) { return b.user_home() / ("full-" + std::to_string(i) + ".txt"); };
  for (int i = 0; i < 3; ++i) write_file(small(i), "refused " + std::to_string(i));
  write_file(b.user_home() / "later.txt", "shared once there is room");
  const fs::path filler = disk.path() / "filler";
  disk.fill(filler);
  // The log's last page has room of its own: filled too, so that the
  // node's next line finds none.
  disk.fill(disk.path() / "serve.err");
  for (int i = 0; i < 3; ++i) {
    Ran shared = b.run_json({"share", small(i).string()});
    EXPECT_NE(shared.status, 0) << shared;
  }
  write_file(a.user_home() / "note.txt", "kept for later");
  for (int i = 0; i < 3; ++i) {
    Ran sent = a.run_json({"send", "laptop", (a.user_home() / "note.txt").string()});
    EXPECT_NE(sent.status, 0) << sent;
    ASSERT_TRUE(sent.event("error").is_object()) << sent;
    EXPECT_EQ(sent.event("error").value("kind", ""), "NoRoom") << sent;
  }
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.run_json({"id"}).status, 0) << b.stderr_text();

  fs::remove(filler);
  Ran sent = a.run_json({"send", "laptop", (a.user_home() / "note.txt").string()});
  ASSERT_EQ(sent.status, 0) << sent;
  EXPECT_EQ(read_file(downloads_of(b) / "note.txt"), "kept for later");
  EXPECT_NE(b.stderr_text().find(" received \"" + (downloads_of(b) / "note.txt").string()), std::string::npos)
      << b.stderr_text();
  Ran shared = b.run_json({"share", (b.user_home() / "later.txt").string()});
  ASSERT_EQ(shared.status, 0) << shared << b.stderr_text();
  const std::string hash = shared.event("done").value("hash", "");
  Ran files = b.run_json({"files"});
  ASSERT_EQ(files.status, 0) << files;
  std::vector<std::string> listed;
  const json listing = files.event("done");
  for (const auto& f : listing["files"]) listed.push_back(f.value("hash", ""));
  EXPECT_EQ(listed, std::vector<std::string>{hash}) << files;
}

// A node started while its disk is full runs without its file store, which
// it opens once there is room: shares work again without a restart.
TEST_F(Files, AFileStoreAFullDiskKeptClosedOpensOnceThereIsRoom) {
  Node b("laptop", kFast);
  // The data folder alone: the log, which the test reads, has room.
  SmallDisk disk(16, b.home());
  if (!disk.why_not().empty()) GTEST_SKIP() << "can't mount a small disk: " << disk.why_not();
  write_file(b.user_home() / "later.txt", "shared once there is room");
  ASSERT_TRUE(b.start());
  ASSERT_EQ(b.sigterm(), 0);

  const fs::path filler = disk.path() / "filler";
  disk.fill(filler);
  ASSERT_TRUE(b.restart());
  Ran refused = b.run_json({"share", (b.user_home() / "later.txt").string()});
  EXPECT_NE(refused.status, 0) << refused;

  fs::remove(filler);
  Ran shared;
  EXPECT_TRUE(wait_until(
      [&] {
        shared = b.run_json({"share", (b.user_home() / "later.txt").string()});
        return shared.status == 0;
      },
      20s, 200ms))
      << shared << b.stderr_text();
  EXPECT_NE(b.stderr_text().find("files: the file store is open"), std::string::npos) << b.stderr_text();
}

// Names up to the longest the file system takes arrive, the same name
// again under a free name cut to fit, with no part file left behind.
TEST_F(Files, NamesAsLongAsTheFileSystemTakesArrive) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  // 255 bytes, with two-byte characters where the cut falls.
  std::string longest;
  while (longest.size() < 251) longest += "\xc3\xa9";
  longest.resize(251);
  longest.pop_back();
  longest += "x.txt";
  ASSERT_EQ(longest.size(), 255u);
  const std::string shorter = std::string(242, 's') + ".txt";  // 246 bytes
  for (const std::string& name : {longest, shorter}) {
    write_file(a.user_home() / name, name.substr(0, 10));
    Ran sent = a.run_json({"send", "laptop", (a.user_home() / name).string()});
    ASSERT_EQ(sent.status, 0) << sent;
    EXPECT_EQ(sent.event("done")["saved"], (downloads_of(b) / name).string());
    EXPECT_EQ(read_file(downloads_of(b) / name), name.substr(0, 10));
  }
  Ran again = a.run_json({"send", "laptop", (a.user_home() / longest).string()});
  ASSERT_EQ(again.status, 0) << again;
  const fs::path second = again.event("done").value("saved", "");
  EXPECT_EQ(second.parent_path(), downloads_of(b));
  const std::string second_name = second.filename().string();
  EXPECT_LE(second_name.size(), 255u);
  EXPECT_TRUE(second_name.ends_with(" (1).txt")) << second_name;
  EXPECT_TRUE(support::is_utf8(second_name)) << "cut between characters";
  EXPECT_EQ(read_file(second), longest.substr(0, 10));
  EXPECT_EQ(names_in(downloads_of(b)).size(), 3u) << "no part file stays behind";
}

// A file whose sends fail the same way (here the receiver's downloads
// folder can't be made) is tried three times and then set aside, with why,
// rather than tried again for ever.
TEST_F(Files, AnOutboxFileThatFailsTheSameWayThriceIsSetAside) {
  const fs::path outbox = fs::path(::testing::TempDir()) /
                          ("qiv-outbox-aside-" + std::to_string(::getpid()));
  fs::remove_all(outbox);
  Env with_outbox = kFast;
  with_outbox.emplace_back("QIV_P2P_OUTBOX", outbox.string());
  const fs::path not_a_folder = outbox.parent_path() / ("qiv-not-a-folder-" + std::to_string(::getpid()));
  write_file(not_a_folder, "a file");
  Env blocked = kFast;
  blocked.emplace_back("QIV_P2P_DOWNLOADS", (not_a_folder / "downloads").string());
  Node a("desk", with_outbox), b("laptop", blocked);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  Running watch = a.start_client({"watch"}, {{"QIV_P2P_JSON", ""}});
  ASSERT_TRUE(next_event(watch, ev_is("state"), 30s).is_object()) << a.stderr_text();
  write_file(outbox / "laptop" / "report.pdf", "report");

  auto failed_or_aside = [](const json& e) {
    const std::string state = e.value("state", "");
    return e.value("ev", "") == "outbox" && (state == "failed" || state == "set aside");
  };
  // Each time the laptop comes back its outbox is flushed.
  unsigned failures = 0;
  json aside;
  for (int restarts = 0; restarts < 5 && !aside.is_object(); ++restarts) {
    ASSERT_EQ(b.sigterm(), 0);
    ASSERT_TRUE(b.restart());
    json event = next_event(watch, failed_or_aside, 60s);
    ASSERT_TRUE(event.is_object()) << a.stderr_text();
    // The send the new file started at once may be cut by the laptop's
    // first stop. A failure to reach it counts toward setting the file
    // aside neither in the node nor here; the flush after the restart
    // comes next.
    if (restarts == 0 && event.value("kind", "") == "NotReachable") {
      event = next_event(watch, failed_or_aside, 60s);
      ASSERT_TRUE(event.is_object()) << a.stderr_text();
    }
    ASSERT_EQ(event.value("state", ""), "failed") << event;
    EXPECT_NE(event.value("kind", ""), "NotReachable") << event;
    ++failures;
    if (failures == 3) aside = next_event(watch, failed_or_aside, 30s);
  }
  EXPECT_EQ(failures, 3u);
  ASSERT_TRUE(aside.is_object()) << a.stderr_text();
  EXPECT_EQ(aside.value("state", ""), "set aside") << aside;
  EXPECT_EQ(aside.value("path", ""), (outbox / "laptop" / "not sent" / "report.pdf").string());
  EXPECT_FALSE(fs::exists(outbox / "laptop" / "report.pdf"));
  EXPECT_EQ(read_file(outbox / "laptop" / "not sent" / "report.pdf"), "report");
  const std::string why = read_file(outbox / "laptop" / "not sent" / "why.txt");
  EXPECT_EQ(why, "\"report.pdf\": " + aside.value("why", "") + "\n");
  fs::remove_all(outbox);
  fs::remove(not_a_folder);
}

// A receipt killed midway leaves its part file; the restart right after
// removes it, however fresh, with a part folder of an export, and leaves
// alone what the node may not have made or what another node sharing the
// folder writes now: a held part file, names of other forms, a link.
TEST_F(Files, PartFilesKilledTransfersLeftAreRemovedAtStart) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  const fs::path downloads = downloads_of(b);
  write_file(a.user_home() / "big.bin", bytes_of_size(256u << 20, 3));
  Running sending = a.start_client({"send", "laptop", (a.user_home() / "big.bin").string()});
  const fs::path part = downloads / ".big.bin.qiv-part";
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) > (1u << 20) && !ec;
      },
      60s, 10ms));
  b.kill9();
  sending.wait(60s);
  ASSERT_TRUE(fs::exists(part));

  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  write_file(downloads / ".photos.qiv-part" / "a.jpg", "a");
  write_file(downloads / ".written.bin.qiv-part", "still written by another node");
  auto written = qiv_p2p_base::part_lock::PartLock::claimed(downloads / ".written.bin.qiv-part");
  ASSERT_TRUE(written) << written.error().to_string();
  for (const char* mine_not : {"mine.qiv-part", ".mine", ".mine.qiv-part.bak"}) {
    write_file(downloads / mine_not, "a user's");
    fs::last_write_time(downloads / mine_not, old);
  }
  write_file(a.user_home() / "target", "kept");
  fs::create_symlink(a.user_home() / "target", downloads / ".link.qiv-part");

  ASSERT_TRUE(b.restart());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(downloads / ".photos.qiv-part"));
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{".link.qiv-part", ".mine",
                                                           ".mine.qiv-part.bak",
                                                           ".written.bin.qiv-part", "mine.qiv-part"}));
  EXPECT_EQ(read_file(a.user_home() / "target"), "kept");
  EXPECT_NE(b.stderr_text().find("removed \"" + part.string() + "\", left by a transfer"),
            std::string::npos)
      << b.stderr_text();
}

// A name with a line feed is one escaped line in the log, not two.
TEST_F(Files, NamesReachTheLogEscaped) {
  Node a("desk", kFast), b("laptop", kFast);
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  const std::string name = "two\n12:00:00 received a forged line.txt";
  write_file(a.user_home() / name, "x");
  Ran sent = a.run_json({"send", "laptop", (a.user_home() / name).string()});
  ASSERT_EQ(sent.status, 0) << sent;
  const std::string log = b.stderr_text();
  EXPECT_NE(log.find(" received \"" + downloads_of(b).string() +
                     "/two\\n12:00:00 received a forged line.txt\" (1 bytes) from desk\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n12:00:00 received"), std::string::npos) << log;
}

TEST_F(Files, AStrangersSendIsRefused) {
  Node alpha("alpha");
  ASSERT_TRUE(alpha.start());
  // Beta takes alpha for one of its own devices; alpha has never heard of
  // beta.
  Node beta("beta");
  ASSERT_TRUE(claim_as_own_device(beta, alpha, "alpha"));
  ASSERT_TRUE(beta.start());

  const fs::path file = beta.user_home() / "secret.txt";
  write_file(file, "not for you");
  Ran sent = beta.run_json({"send", "alpha", file.string()});
  EXPECT_NE(sent.status, 0) << sent;
  EXPECT_TRUE(sent.event("done").is_null()) << sent;
  EXPECT_EQ(sent.event("error").value("kind", ""), "Refused") << sent;
  const std::string refusal =
      " refused brannoc/send/1 from a device that isn't ours (" + beta.id().substr(0, 8) + ")\n";
  EXPECT_TRUE(
      wait_until([&] { return alpha.stderr_text().find(refusal) != std::string::npos; }, 10s))
      << alpha.stderr_text();
  EXPECT_TRUE(names_in(downloads_of(alpha)).empty());
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
