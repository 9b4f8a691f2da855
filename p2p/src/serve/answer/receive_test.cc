// The receiving answer against senders in the test's own process: names,
// free names, checks, limits, the unknown sender, receipts of one name at
// once and a push cut off midway. The node's side accepts and runs
// `receive` itself, so that a sender it does not know reaches it too.
#include "serve/answer/receive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/join.h"
#include "base/store.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/control/testing/local_service.h"
#include "serve/protocols.h"
#include "support/async/pause.h"
#include "support/async/task_handle.h"
#include "support/async/timeout.h"
#include "support/blake3.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;
using namespace std::chrono_literals;

// Hashes the whole text in one call, while receive feeds its hasher piece by piece, so a matching
// answer also shows that the pieces were hashed in order.
std::string hash_of(const std::string& bytes) {
  return support::hex_encode(support::blake3(support::as_bytes(bytes)));
}

// Builds the frame by hand: a four-byte length, highest byte first, then the bytes. A text of 300
// bytes gets the prefix 00 00 01 2c, from shifts by 24, 16, 8 and 0.
std::string frame(const std::string& bytes) {
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (24 - 8 * i));
  return out + bytes;
}

// Bytes that differ from one offset to the next and from one MiB to the
// next, so a piece skipped, written twice or out of place shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // The i >> 12 term grows by 256 over one MiB and so vanishes in a byte; the last term keeps the
  // pieces apart. Offset 0 gives 0, while offset 1 << 20 gives 256 + 7, which is stored as 7.
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(i * 131 + (i >> 12) + (i >> 20) * 7);
  return out;
}

// One push as the sender sees it: the answer frame's text, or why none
// came.
struct Pushed {
  std::optional<std::string> answer;
  std::string failure;
};

// A sender's whole push: header frame bytes, then the body, in two halves
// with `between` awaited after the first; `reset` abandons the stream
// after the first half instead.
struct Push {
  std::string header;  // the frame's bytes, length included
  std::string body;
  // May be empty, in which case the second half follows at once.
  std::function<Task<void>()> between;
  bool reset = false;
};

// Connects, sends the header and body, and reads one answer frame. The first step that fails ends
// the push with its error in `failure`; a failed write therefore returns without looking for an
// answer.
Task<Pushed> push(const Endpoint& from, varrow::EndpointAddr to, Push what) {
  Pushed out;
  auto connection = co_await from.connect(std::move(to), std::string(alpn::kSend));
  if (!connection) {
    out.failure = connection.error().to_string();
    co_return out;
  }
  auto stream = co_await connection->open_bi();
  if (!stream) {
    out.failure = stream.error().to_string();
    co_return out;
  }
  // An odd size puts the extra byte in the second half: 13 bytes split into 6 and 7. The header
  // travels with the first half, so the receiver can open its part file while `between` holds the
  // sender back.
  const std::string half = what.body.substr(0, what.body.size() / 2);
  const std::string rest = what.body.substr(half.size());
  auto wrote = co_await connection->write_all(*stream, support::as_bytes(what.header + half));
  if (wrote && what.between) co_await what.between();
  if (wrote && what.reset) {
    (void)co_await connection->reset(*stream, 7);
    // Gives the reset time to reach the receiver before the close ends the whole connection.
    co_await support::async::pause(200ms);
    connection->close(0, "");
    out.failure = "reset";
    co_return out;
  }
  if (wrote) wrote = co_await connection->write_all(*stream, support::as_bytes(rest));
  if (wrote) wrote = co_await connection->finish(*stream);
  if (!wrote) {
    out.failure = wrote.error().to_string();
    co_return out;
  }
  ConnRecv recv(*connection, *stream);
  auto answer = co_await qiv_p2p_base::join::read_frame(recv, 4096);
  if (answer) {
    out.answer = std::string(answer->begin(), answer->end());
  } else {
    out.failure = answer.error().to_string();
  }
  // The receiver waits up to 5 s for this close after answering, so closing at once keeps the
  // tests quick.
  connection->close(0, "sent");
  co_return out;
}

// As the connection task runs it: the connection closes once the answer
// is done.
Task<support::Status> receipt(std::shared_ptr<Service> node, Connection connection) {
  std::string peer = connection.remote_id().to_string();
  auto outcome = co_await receive(node, connection, std::move(peer));
  // Closes after a failure too. receive sends no answer when it returns an error, and the close is
  // what ends the sender's wait for one.
  connection.close(0, "");
  co_return outcome;
}

// The node's side of `count` pushes: each incoming connection runs
// `receive`; their outcomes in the order they came.
Task<std::vector<support::Status>> take(std::shared_ptr<Service> node, std::size_t count) {
  // Receipts are spawned as they come and joined only after the accept loop. Joining inside the
  // loop would run them one by one, and senders that wait for each other's part files would be
  // stuck.
  std::vector<support::async::TaskHandle<support::Status>> receipts;
  for (std::size_t i = 0; i < count; ++i) {
    auto incoming = co_await node->endpoint.accept().wait();
    // A failed accept ends the loop early, so the result can hold fewer outcomes than `count`;
    // callers check for that.
    if (!incoming) break;
    auto connection = co_await std::move(*incoming).wait();
    if (!connection) break;
    receipts.push_back(support::async::spawn_task(node->executor, receipt(node, *connection)));
  }
  std::vector<support::Status> outcomes;
  for (auto& receipt : receipts) {
    auto outcome = co_await receipt.join();
    outcomes.push_back(std::move(outcome));
  }
  co_return outcomes;
}

class Receiving : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QIV_P2P_DOWNLOADS", downloads().string());
    // Four senders, as many as the test of simultaneous receipts needs. Each has its own endpoint
    // and so its own key.
    for (int i = 0; i < 4; ++i) {
      auto bound = node_.run(testing::bind_raw_peer({}));
      ASSERT_TRUE(bound) << bound.error().to_string();
      senders_.push_back(std::move(*bound));
    }
    // Only the first sender is recorded as a device. Its receipts carry the label "mini" and
    // "known": true; the others reach receive as unknown devices.
    ASSERT_TRUE(qiv_p2p_base::store::keep(testing::device_record(senders_[0], "mini")));
  }
  void TearDown() override {
    for (auto& sender : senders_) {
      node_.run([](Endpoint e) -> Task<void> {
        // Bounded, so an endpoint that is slow to close holds up the teardown for 3 s at most.
        auto closed = co_await support::async::timeout(3s, e.close());
        (void)closed;
      }(sender));
    }
  }

  fs::path downloads() const { return node_.home().path() / "Downloads"; }
  // The names in the folder, part files included, sorted because directory order is unspecified.
  // receive creates the folder on its first receipt; until then the iterator only sets `ec` and
  // the list is empty.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads(), ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(downloads() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // One push from sender `from`; the node's outcome and the sender's view.
  std::pair<support::Status, Pushed> one(Push what, std::size_t from = 0) {
    auto node = node_.node();
    auto to = testing::loopback_addr(node->endpoint);
    // The lambda captures nothing and takes everything as parameters, because a coroutine keeps
    // its parameters in its own frame, whereas captures would live in the lambda object.
    auto both = node_.run([](std::shared_ptr<Service> node, Endpoint from, varrow::EndpointAddr to,
                             Push what) -> Task<std::pair<support::Status, Pushed>> {
      // The accepting side is started before the push, since push waits for its answer and would
      // otherwise have nobody to talk to.
      auto taking = support::async::spawn_task(node->executor, take(node, 1));
      auto pushed = co_await push(from, std::move(to), std::move(what));
      auto outcomes = co_await taking.join();
      // Stands when take accepted no connection or its task failed, so the caller sees an error
      // and not an empty success.
      support::Status outcome = support::fail("nothing came");
      if (outcomes && !outcomes->empty()) outcome = std::move(outcomes->front());
      co_return std::pair{std::move(outcome), std::move(pushed)};
    }(node, senders_[from], to, std::move(what)));
    return both;
  }

  // A push whose header tells the truth about its body. A discarded `name` leaves the member out
  // altogether, which differs from an empty name.
  static Push file(const json& name, const std::string& body) {
    json header = {{"hash", hash_of(body)}, {"size", body.size()}};
    if (!name.is_discarded()) header["name"] = name;
    return Push{frame(header.dump()), body, nullptr, false};
  }

  qiv_p2p_base::testing::EnvGuard env_;
  testing::LocalService node_{"desk"};
  std::vector<Endpoint> senders_;
};

TEST_F(Receiving, KeepsEachFileUnderAFreePlainName) {
  struct Case {
    json name;  // discarded: no "name" member
    std::string plain;
    std::string saved;
  };
  const json none(json::value_t::discarded);
  // The order matters, because files stay in the folder from one case to the next: the third
  // photo.jpg becomes "photo (2).jpg" although another name came between. Every header without a
  // usable name falls back to "file" and shares one numbering, up to "file (4)".
  const std::vector<Case> cases = {
      {"photo.jpg", "photo.jpg", "photo.jpg"},
      {"photo.jpg", "photo.jpg", "photo (1).jpg"},
      {"../../etc/passwd", "passwd", "passwd"},
      {"photo.jpg", "photo.jpg", "photo (2).jpg"},
      {"notes", "notes", "notes"},
      {"notes", "notes", "notes (1)"},
      {"..", "file", "file"},
      {"/", "file", "file (1)"},
      {"", "file", "file (2)"},
      {5, "file", "file (3)"},
      {none, "file", "file (4)"},
      {"dir/.", "dir", "dir"},
  };
  // Subscribed before the first push, so that no event is missed.
  auto events = node_->events.subscribe();
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string body = "body " + std::to_string(i);
    auto [outcome, pushed] = one(file(c.name, body));
    ASSERT_TRUE(outcome) << c.saved << ": " << outcome.error().to_string();
    ASSERT_TRUE(pushed.answer) << c.saved << ": " << pushed.failure;
    const std::string saved = (downloads() / c.saved).string();
    // Whole texts can be compared because the JSON type keeps its keys sorted, whatever order they
    // were written in.
    EXPECT_EQ(*pushed.answer, json({{"known", true}, {"ok", true}, {"saved", saved}}).dump());
    EXPECT_EQ(read(c.saved), body) << c.saved;

    // No wait is needed: receive broadcasts the event before it writes the answer, and the answer
    // has already arrived here.
    auto event = events.try_recv();
    ASSERT_TRUE(event) << c.saved;
    EXPECT_EQ(std::get<json>(*event), json({{"bytes", body.size()},
                                            {"ev", "received"},
                                            {"from", "mini"},
                                            {"from_id", senders_[0].id().to_string()},
                                            {"name", c.plain},
                                            {"path", saved}}));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The passwd case has index 2, so its body is "body 2", 6 bytes long.
  EXPECT_NE(log.find(" received \"" + (downloads() / "passwd").string() + "\" (6 bytes) from mini\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(node_.home().path() / "etc"));
  EXPECT_EQ(downloaded().size(), cases.size()) << "no part file stays behind";
}

TEST_F(Receiving, ABodyOfMorePiecesThanBuffersIsKeptInOrder) {
  // More than the receipt's buffers hold, ending mid-piece, with a pause
  // halfway that leaves the reader waiting inside a piece.
  const std::string body = pattern((9 << 20) + 12345);
  // At 9 MiB and 12345 bytes the body takes ten pieces of 1 MiB, two more than the eight the
  // receipt can buffer, and the last holds 12345 bytes. The first half ends at byte 4724764, which
  // is 530460 bytes into the fifth piece.
  Push what = file("big.bin", body);
  what.between = [] { return support::async::pause(100ms); };
  auto [outcome, pushed] = one(std::move(what));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(pushed.answer) << pushed.failure;
  EXPECT_EQ(*pushed.answer,
            json({{"known", true}, {"ok", true}, {"saved", (downloads() / "big.bin").string()}})
                .dump());
  // Compared as a plain bool, so a failure does not print megabytes of body.
  EXPECT_TRUE(read("big.bin") == body) << "the kept file differs from what was sent";
}

TEST_F(Receiving, AnswersAMismatchAndKeepsNothing) {
  const std::string body = "twelve bytes";
  const std::string right = hash_of(body);
  std::string upper = right;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    json header;
  };
  // The body really has 12 bytes and the hash `right`, and each header spoils one thing: the size
  // is one too high or too low, the hash is in upper case, the size is a string or a float, the
  // hash is absent, or the header is an array. 12.0 fails although it equals 12, because only an
  // unsigned whole number counts.
  const std::vector<Case> cases = {
      {{{"name", "a"}, {"size", 13}, {"hash", right}}},
      {{{"name", "a"}, {"size", 11}, {"hash", right}}},
      {{{"name", "a"}, {"size", 12}, {"hash", upper}}},
      {{{"name", "a"}, {"size", "12"}, {"hash", right}}},
      {{{"name", "a"}, {"size", 12.0}, {"hash", right}}},
      {{{"name", "a"}, {"size", 12}}},
      {json::array({"a", 12, right})},
  };
  for (const auto& c : cases) {
    auto [outcome, pushed] = one(Push{frame(c.header.dump()), body, nullptr, false});
    // A mismatch is still a success for receive, since the sender got its answer.
    ASSERT_TRUE(outcome) << c.header << ": " << outcome.error().to_string();
    ASSERT_TRUE(pushed.answer) << c.header << ": " << pushed.failure;
    // The text is the same for every case because it reports what arrived, not what the header
    // claimed.
    EXPECT_EQ(*pushed.answer,
              R"({"ok":false,"why":"got 12 bytes, hash )" + right + R"(: not what was sent"})")
        << c.header;
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(downloaded().empty()) << downloaded().front();
}

TEST_F(Receiving, HeaderLimitAndEmptyBody) {
  // A header of exactly 4096 bytes is read.
  json header = {{"hash", hash_of("")}, {"name", "empty"}, {"pad", ""}, {"size", 0}};
  // With an empty pad the dump shows how much the rest takes. Each 'p' needs no escaping and adds
  // exactly one byte, which brings the header to 4096.
  header["pad"] = std::string(4096 - header.dump().size(), 'p');
  ASSERT_EQ(header.dump().size(), 4096u);
  auto [kept, kept_push] = one(Push{frame(header.dump()), "", nullptr, false});
  ASSERT_TRUE(kept) << kept.error().to_string();
  ASSERT_TRUE(kept_push.answer) << kept_push.failure;
  EXPECT_EQ(json::parse(*kept_push.answer)["ok"], true);
  EXPECT_EQ(downloaded(), std::vector<std::string>{"empty"});
  EXPECT_EQ(read("empty"), "");

  // One byte more is refused before anything is written.
  header["pad"] = header["pad"].get<std::string>() + "p";
  // The frame reader refuses this by its length, so receive returns the error and sends no answer.
  auto [refused, refused_push] = one(Push{frame(header.dump()), "body", nullptr, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "a frame of 4097 bytes is too big");
  EXPECT_FALSE(refused_push.answer);

  // The frame is complete and only the JSON in it is cut short, so this reaches the parser and
  // fails there.
  auto [not_json, not_json_push] = one(Push{frame("{\"name\":"), "body", nullptr, false});
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().to_string().find("parse error"), std::string::npos)
      << not_json.error().to_string();
  EXPECT_FALSE(not_json_push.answer);

  // Nesting that copying or writing the header would recurse through.
  const std::string deep = R"({"name":"deep","pad":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The 200 arrays inside the object exceed the limit of 128 levels. The header is far below 4096
  // bytes and is valid JSON, so the depth check is what refuses it.
  auto [too_deep, too_deep_push] = one(Push{frame(deep), "body", nullptr, false});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "nested more than 128 levels deep");
  EXPECT_FALSE(too_deep_push.answer);
  // The refused headers left nothing behind, because receive opens its part file only after the
  // header has passed its checks.
  EXPECT_EQ(downloaded(), std::vector<std::string>{"empty"});
}

TEST_F(Receiving, AnUnknownSenderIsLabelledSo) {
  ::testing::internal::CaptureStderr();
  // Sender 1 has no device record. The file is kept all the same, and the difference shows in
  // "known" and in the label.
  auto [outcome, pushed] = one(file("note.txt", "hi"), 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(pushed.answer) << pushed.failure;
  EXPECT_EQ(json::parse(*pushed.answer)["known"], false);
  const std::string label = "an unknown device (" + senders_[1].id().to_string().substr(0, 8) + ")";
  EXPECT_NE(log.find(" received \"" + (downloads() / "note.txt").string() + "\" (2 bytes) from " +
                     label + "\n"),
            std::string::npos)
      << log;
}

TEST_F(Receiving, ReceiptsOfOneNameAtOnceEachKeepTheirOwnFile) {
  auto node = node_.node();
  auto to = testing::loopback_addr(node->endpoint);
  const fs::path folder = downloads();
  // Each sender stops halfway until every receipt has had its part file. Once
  // one sender saw all four the others go on too: a sender that reaches its
  // halfway point late would otherwise wait for files already moved away.
  auto all_seen = std::make_shared<std::atomic<bool>>(false);
  // The function is copied into each push, and the shared pointer makes all copies use one flag.
  // Its captures stay valid while it is suspended, because push keeps the function in its own
  // frame.
  std::function<Task<void>()> all_writing = [folder, all_seen]() -> Task<void> {
    // Looks up to 200 times, 25 ms apart, so it gives up after roughly 5 s and fails the test
    // instead of hanging.
    for (int i = 0; i < 200; ++i) {
      std::size_t parts = 0;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec))
        parts += entry.path().filename().string().ends_with(".qiv-part");
      if (parts == 4) all_seen->store(true);
      if (all_seen->load()) co_return;
      co_await support::async::pause(25ms);
    }
    ADD_FAILURE() << "the receipts never all had their part files";
  };
  std::vector<std::string> bodies;
  // Sizes run from 100000 to 100003 and each body has its own letter, so mixed-up files would show
  // by length and by content.
  for (int i = 0; i < 4; ++i) bodies.push_back(std::string(100000 + i, static_cast<char>('a' + i)));
  auto results = node_.run(
      [](std::shared_ptr<Service> node, std::vector<Endpoint> senders, varrow::EndpointAddr to,
         std::vector<std::string> bodies, std::function<Task<void>()> between)
          -> Task<std::pair<std::vector<support::Status>, std::vector<Pushed>>> {
        auto taking = support::async::spawn_task(node->executor, take(node, senders.size()));
        std::vector<support::async::TaskHandle<Pushed>> pushes;
        for (std::size_t i = 0; i < senders.size(); ++i) {
          json header = {
              {"hash", hash_of(bodies[i])}, {"name", "same.txt"}, {"size", bodies[i].size()}};
          // Spawned, not awaited in turn: the first push would otherwise sit at its halfway point
          // waiting for part files of pushes not yet started.
          pushes.push_back(support::async::spawn_task(
              node->executor,
              push(senders[i], to, Push{frame(header.dump()), bodies[i], between, false})));
        }
        std::vector<Pushed> pushed;
        for (auto& p : pushes) {
          auto one = co_await p.join();
          // A push task that failed outright becomes a Pushed without an answer, so the checks
          // below report its error.
          pushed.push_back(one ? std::move(*one) : Pushed{std::nullopt, one.error().to_string()});
        }
        auto outcomes = co_await taking.join();
        co_return std::pair{outcomes ? std::move(*outcomes) : std::vector<support::Status>{},
                            std::move(pushed)};
      }(node, senders_, to, bodies, all_writing));

  ASSERT_EQ(results.first.size(), 4u);
  for (const auto& outcome : results.first) EXPECT_TRUE(outcome) << outcome.error().to_string();
  // Which sender gets which number depends on who finishes first, so the names are checked as a
  // set, and each body is looked up through the path in its own sender's answer.
  std::set<std::string> saved;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& pushed = results.second[i];
    ASSERT_TRUE(pushed.answer) << pushed.failure;
    json answer = json::parse(*pushed.answer);
    ASSERT_EQ(answer["ok"], true) << *pushed.answer;
    fs::path path = answer["saved"].get<std::string>();
    saved.insert(path.filename().string());
    EXPECT_EQ(read(path.filename().string()), bodies[i]) << path;
  }
  EXPECT_EQ(saved,
            (std::set<std::string>{"same.txt", "same (1).txt", "same (2).txt", "same (3).txt"}));
  EXPECT_EQ(downloaded().size(), 4u);
}

TEST_F(Receiving, APushCutOffMidwayLeavesNoFile) {
  // The header announces 300000 bytes, but the stream is reset after 150000. The read in receive
  // then fails and it returns the error without answering.
  auto [outcome, pushed] = one(Push{
      frame(
          json({{"hash", hash_of(std::string(300000, 'z'))}, {"name", "big.bin"}, {"size", 300000}})
              .dump()),
      std::string(300000, 'z'), nullptr, true});
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(pushed.answer);
  EXPECT_TRUE(downloaded().empty()) << downloaded().front();
}

}  // namespace
}  // namespace qiv_p2p::serve
