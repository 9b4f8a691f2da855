// The sending side against a device in the test's own process that reads
// what is sent and answers whatever the test gives it.
#include "serve/features/send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/devices.h"
#include "base/failed.h"
#include "base/join.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/control/testing/local_peer.h"
#include "serve/control/testing/local_service.h"
#include "serve/protocols.h"
#include "support/async/timeout.h"
#include "support/blake3.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the other device saw of one push.
struct Seen {
  std::string header;
  std::string body;
  std::string close_reason;
  bool whole = false;  // the body came to its end
};

// The other device: takes one push per connection and answers with the
// bytes it holds (a whole frame, length included).
class Receiver {
 public:
  explicit Receiver(testing::LocalService& node)
      : peer_(node, {std::string(alpn::kSend)}, [state = state_](varrow::endpoint::Connection c) {
          return one(std::move(c), state);
        }) {}

  qiv_p2p_base::store::Device record(std::string name) const {
    return testing::device_record(peer_.endpoint(), std::move(name));
  }
  // The answer as a frame of `json_text`.
  void answer(const std::string& json_text) {
    std::string frame(4, '\0');
    auto n = static_cast<std::uint32_t>(json_text.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
    answer_raw(frame + json_text);
  }
  void answer_raw(std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(bytes);
  }
  // The last push once its connection closed, waiting up to 5 s.
  std::optional<Seen> last() {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->last) return std::exchange(state_->last, std::nullopt);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string answer;
    std::optional<Seen> last;
  };

  static Task<void> one(varrow::endpoint::Connection connection, std::shared_ptr<State> state) {
    Seen seen;
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    ConnRecv recv(connection, *stream);
    auto header = co_await qiv_p2p_base::join::read_frame(recv, 4096);
    if (!header) co_return;
    seen.header.assign(header->begin(), header->end());
    auto body = co_await read_to_end(connection, *stream, 1 << 24);
    if (body) {
      seen.body = std::move(*body);
      seen.whole = true;
      std::string answer;
      {
        std::lock_guard lock(state->mutex);
        answer = state->answer;
      }
      auto wrote = co_await connection.write_all(
          *stream, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
      if (wrote) (void)co_await connection.finish(*stream);
    }
    auto closed = co_await support::async::timeout(5s, connection.closed());
    if (closed) seen.close_reason = closed->reason;
    std::lock_guard lock(state->mutex);
    state->last = std::move(seen);
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  testing::LocalPeer peer_;  // after the state its answers read
};

struct Event {
  json value;
  Clock::time_point at;
};

// One send with every event kept; `fail_on` names an event whose write
// fails, as when the control client has gone.
struct Sent {
  support::Status outcome;
  std::vector<Event> events;
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value.value("ev", ""));
    return out;
  }
};

Sent send_now(testing::LocalService& node, json request, std::string fail_on = "") {
  auto events = std::make_shared<std::vector<Event>>();
  EventWriter say = [events, fail_on](const json& event) -> Task<support::Status> {
    events->push_back({event, Clock::now()});
    if (event.value("ev", "") == fail_on) co_return support::fail("the client went away");
    co_return support::Status{};
  };
  Sent sent;
  auto outcome = node.run(send(node.node(), request, std::move(say)));
  if (!outcome) sent.outcome = std::unexpected(std::move(outcome.error()));
  sent.events = *events;
  return sent;
}

std::string hash_of(const std::string& bytes) {
  return support::hex_encode(support::blake3(support::as_bytes(bytes)));
}

class Sending : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_.emplace(node_);
    ASSERT_TRUE(qiv_p2p_base::store::keep(receiver_->record("mini")));
    receiver_->answer(R"({"ok":true,"saved":"/there/a.bin"})");
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = node_.home().path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  testing::LocalService node_{"desk"};
  std::optional<Receiver> receiver_;
};

TEST_F(Sending, PushesTheHeaderAndTheBodyAndReportsTheAnswer) {
  // More pieces than the sender reads ahead, each different, so a piece
  // sent twice, skipped or out of place shows.
  std::string bytes(6500000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 131 + (i >> 12) + (i >> 20) * 7);
  Sent sent = send_now(node_, {{"to", "mini"}, {"path", file("a.bin", bytes).string()}});
  ASSERT_TRUE(sent.outcome) << sent.outcome.error().to_string();
  auto seen = receiver_->last();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header,
            R"({"from":"desk","hash":")" + hash_of(bytes) + R"(","name":"a.bin","size":6500000})");
  EXPECT_TRUE(seen->body == bytes) << "the body differs from the file";
  EXPECT_EQ(seen->close_reason, "sent");

  auto kinds = sent.kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "connected");
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_EQ(sent.events.front().value["to"], "mini");
  EXPECT_TRUE(sent.events.front().value.contains("path"));
  // The first piece is always told, then at most one every 250 ms.
  ASSERT_EQ(kinds[1], "sending");
  EXPECT_EQ(sent.events[1].value["sent"], 1 << 20);
  for (std::size_t i = 2; i + 1 < sent.events.size(); ++i) {
    EXPECT_EQ(kinds[i], "sending");
    EXPECT_GE(sent.events[i].at - sent.events[i - 1].at, 250ms);
  }
  const json& done = sent.events.back().value;
  EXPECT_EQ(done["bytes"], 6500000);
  EXPECT_EQ(done["hash"], hash_of(bytes));
  EXPECT_EQ(done["saved"], "/there/a.bin");
  EXPECT_EQ(done["to"], "mini");
  ASSERT_TRUE(done["secs"].is_number());
  double secs = done["secs"].get<double>();
  ASSERT_GT(secs, 0);
  EXPECT_DOUBLE_EQ(done["mbit_s"].get<double>(), 6500000 * 8 / secs / 1e6);
  EXPECT_EQ(done["path"].value("via", ""), "direct") << done;
}

TEST_F(Sending, SmallAndEmptyFiles) {
  Sent small = send_now(node_, {{"to", "mini"}, {"path", file("small", "hello").string()}});
  ASSERT_TRUE(small.outcome) << small.outcome.error().to_string();
  EXPECT_EQ(small.kinds(), (std::vector<std::string>{"connected", "sending", "done"}));
  EXPECT_EQ(small.events[1].value["sent"], 5);
  EXPECT_EQ(small.events[1].value["total"], 5);
  ASSERT_TRUE(receiver_->last());

  receiver_->answer(R"({"ok":true})");
  Sent empty = send_now(node_, {{"to", "mini"}, {"path", file("empty", "").string()}});
  ASSERT_TRUE(empty.outcome) << empty.outcome.error().to_string();
  EXPECT_EQ(empty.kinds(), (std::vector<std::string>{"connected", "done"}));
  EXPECT_EQ(empty.events.back().value["bytes"], 0);
  EXPECT_TRUE(empty.events.back().value["saved"].is_null());
  auto seen = receiver_->last();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header,
            R"({"from":"desk","hash":")" + hash_of("") + R"(","name":"empty","size":0})");
  EXPECT_EQ(seen->body, "");
}

TEST_F(Sending, AnswersThatAreNotOk) {
  struct Case {
    std::string answer;  // a frame's whole bytes
    std::string why;
    bool refused;
  };
  auto frame = [](const std::string& text) {
    std::string out(4, '\0');
    out[3] = static_cast<char>(text.size());
    return out + text;
  };
  const std::vector<Case> cases = {
      {frame(R"({"ok":false,"why":"no room"})"), R"(mini refused it: "no room")", true},
      {frame(R"({"ok":"yes"})"), "mini refused it: null", true},
      {frame(R"([true])"), "mini refused it: null", true},
      {std::string("\0\0\x13\x88", 4), "a frame of 5000 bytes is too big", false},
      {frame("not json"), "parse error", false},
  };
  const std::string path = file("a.bin", "some bytes").string();
  for (const auto& c : cases) {
    receiver_->answer_raw(c.answer);
    Sent sent = send_now(node_, {{"to", "mini"}, {"path", path}});
    ASSERT_FALSE(sent.outcome) << c.why;
    EXPECT_NE(sent.outcome.error().to_string().find(c.why), std::string::npos)
        << sent.outcome.error().to_string();
    EXPECT_EQ(qiv_p2p_base::failed::kind_of(sent.outcome.error()) == support::FailKind::Refused,
              c.refused)
        << c.why;
    EXPECT_EQ(sent.kinds().back(), "sending") << c.why;
    auto seen = receiver_->last();
    ASSERT_TRUE(seen) << c.why;
    // Closed as sent only after a readable answer.
    EXPECT_EQ(seen->close_reason, c.refused ? "sent" : "") << c.why;
  }
}

TEST_F(Sending, FailsBeforeAnyConnectionOnAWrongRequest) {
  fs::create_directories(node_.home().path() / "folder");
  struct Case {
    json request;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{{"path", file("a.bin", "x").string()}}, "no device given"},
      {{{"to", "nobody"}, {"path", file("a.bin", "x").string()}}, "no such device"},
      {{{"to", "mini"}, {"path", "/"}}, "not a file"},
      {{{"to", "mini"}, {"path", "/tmp/.."}}, "not a file"},
      {{{"to", "mini"}}, "not a file"},
      {{{"to", "mini"}, {"path", (node_.home().path() / "folder").string()}}, "Is a directory"},
      {{{"to", "mini"}, {"path", (node_.home().path() / "none").string()}},
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    Sent sent = send_now(node_, c.request);
    ASSERT_FALSE(sent.outcome) << c.request;
    EXPECT_NE(sent.outcome.error().to_string().find(c.why), std::string::npos)
        << c.request << ": " << sent.outcome.error().to_string();
    EXPECT_TRUE(sent.events.empty()) << c.request;
  }
}

TEST_F(Sending, StopsWhenAnEventCannotBeWritten) {
  Sent sent = send_now(node_, {{"to", "mini"}, {"path", file("a.bin", "x").string()}}, "sending");
  ASSERT_FALSE(sent.outcome);
  EXPECT_EQ(sent.outcome.error().to_string(), "the client went away");
  EXPECT_EQ(sent.kinds(), (std::vector<std::string>{"connected", "sending"}));
  // The connection was dropped before the body's end.
  auto seen = receiver_->last();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->whole);
  EXPECT_EQ(seen->close_reason, "");
}

}  // namespace
}  // namespace qiv_p2p::serve
