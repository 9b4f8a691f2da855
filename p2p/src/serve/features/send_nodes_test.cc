// Files between real nodes: `send` from one paired device to the other, the
// outbox emptied once its device comes online, and a stranger's send
// refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "serve/testing/nodes.h"
#include "support/blake3.h"
#include "support/encoding.h"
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

// A receipt killed midway leaves its part file; the next start removes it
// once it is old, with a part folder of an export, and leaves alone what
// the node may not have made or may still write: a fresh part file, names
// of other forms, a link.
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
  fs::last_write_time(part, old);
  write_file(downloads / ".photos.qiv-part" / "a.jpg", "a");
  fs::last_write_time(downloads / ".photos.qiv-part" / "a.jpg", old);
  fs::last_write_time(downloads / ".photos.qiv-part", old);
  write_file(downloads / ".fresh.bin.qiv-part", "still written");
  for (const char* mine_not : {"mine.qiv-part", ".mine", ".mine.qiv-part.bak"}) {
    write_file(downloads / mine_not, "a user's");
    fs::last_write_time(downloads / mine_not, old);
  }
  write_file(a.user_home() / "target", "kept");
  fs::create_symlink(a.user_home() / "target", downloads / ".link.qiv-part");

  ASSERT_TRUE(b.restart());
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(downloads / ".photos.qiv-part"));
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{".fresh.bin.qiv-part", ".link.qiv-part",
                                                           ".mine", ".mine.qiv-part.bak",
                                                           "mine.qiv-part"}));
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
