/*
 * Drives a GuestHall over local socket pairs, playing both the guests and the owner's page on one
 * thread. `come_in` gives one half of a pair to `hall.answer` as a link and keeps the other as a
 * TestGuest; a test then writes frames, reads the replies, calls `hall.act` as a page would and
 * checks the page events. The hall's visits and the test body share one io_context, which moves
 * only while `run` pumps it. Page events arrive as a single stream that `event` consumes, so the
 * order of waits matters. Tests with guests see the guests' "left" events before they end.
 */
#include "host/guest_hall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <random>

#include "base/testing/json_frames.h"
#include "base/testing/socket_streams.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::host {
namespace {

template <class T>
using Task = boost::asio::awaitable<T>;

using nlohmann::json;
using qiv_p2p_base::testing::Socket;
using qiv_p2p_base::testing::SocketRecv;
using qiv_p2p_base::testing::SocketSend;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace async = support::async;

// Bounds each wait for a frame or a page event, so a message that never comes fails the test
// instead of hanging it.
constexpr auto kBound = 30s;

// The generator is static with a fixed seed: successive calls give different keys, while a run
// repeats the same sequence. Each byte is the low eight bits of one 32-bit draw.
std::array<std::uint8_t, 32> fresh_key() {
  static std::mt19937 gen(7);
  std::array<std::uint8_t, 32> key{};
  for (auto& b : key) b = static_cast<std::uint8_t>(gen());
  return key;
}

// Gives the 64-digit form in which the hall names a guest in its events and actions; `ended` uses
// the same string as its key.
std::string hex(const std::array<std::uint8_t, 32>& key) {
  return support::hex_encode(support::ByteView(key.data(), key.size()));
}

// Small kernel buffers make a guest that doesn't read hold up the hall's writer after a few
// kilobytes. The kernel may adjust the sizes, so no test counts on an exact capacity.
void small_buffers(Socket& s) {
  int size = 4096;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The hall's end of a guest's stream: one half of a socket pair.
class SocketLink final : public GuestLink {
 public:
  explicit SocketLink(Socket s) : socket_(std::move(s)) {}
  qiv_p2p_base::SendStream& send() override { return send_; }
  qiv_p2p_base::RecvStream& recv() override { return recv_; }
  // Shuts down the sending direction only, so frames from the guest can still be read. A socket
  // error is dropped, since the guest may already have closed its end.
  Task<support::Status> finish() override {
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return support::Status();
  }
  // Closing the socket cancels the reads and writes pending on it and fails later ones, which is
  // what GuestLink asks of `cut`. The reason isn't passed on to the guest here.
  void cut(std::string_view) override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // Must stay ahead of the two halves: members are initialised in declaration order, and both
  // halves are built from this socket.
  Socket socket_;
  SocketSend send_{socket_};
  SocketRecv recv_{socket_};
};

// A link whose every write fails, as a stream the guest stopped reading
// with an error.
class BrokenLink final : public GuestLink {
  // Fails at once without touching the socket, so the hall's writer ends on its first frame while
  // the reading half goes on working.
  struct Failing final : qiv_p2p_base::SendStream {
    Task<support::Status> write_all(std::span<const std::uint8_t>) override {
      co_return support::fail("stream reset by peer");
    }
  };

 public:
  explicit BrokenLink(Socket s) : socket_(std::move(s)) {}
  qiv_p2p_base::SendStream& send() override { return failing_; }
  qiv_p2p_base::RecvStream& recv() override { return recv_; }
  Task<support::Status> finish() override { co_return support::Status(); }
  void cut(std::string_view) override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  Socket socket_;
  Failing failing_;
  SocketRecv recv_{socket_};
};

// The guest's end, on the other half of the socket pair.
struct TestGuest {
  explicit TestGuest(Socket s) : socket(std::move(s)) {}
  Task<json> next() { co_return co_await qiv_p2p_base::testing::next_json(recv, kBound); }
  Task<void> say(const json& msg) { co_await say_raw(msg.dump()); }
  // Writes without checking: the hall may have closed the stream already.
  Task<bool> try_say(const json& msg) { co_return co_await qiv_p2p_base::testing::say_frame(send, msg.dump()); }
  // Sends the text as it is, so a test can send a frame that isn't JSON. It uses EXPECT because
  // ASSERT macros contain a plain `return`, which a coroutine can't have.
  Task<void> say_raw(const std::string& text) {
    EXPECT_TRUE(co_await qiv_p2p_base::testing::say_frame(send, text)) << "the frame wasn't written";
  }

  // Never sent over the socket: `come_in` hands it to `hall.answer` as the endpoint key, and tests
  // derive the guest's id from it.
  std::array<std::uint8_t, 32> key = fresh_key();
  Socket socket;
  SocketSend send{socket};
  SocketRecv recv{socket};
};

// Holds one hall, the loop it runs on and a page event subscription made before any guest comes
// in, so a visit's first event can't be missed.
class GuestHallTest : public ::testing::Test {
 protected:
  // A guest connected to the hall; its visit's result lands in `ended`.
  std::unique_ptr<TestGuest> come_in(bool small = false, bool broken = false) {
    Socket hall_side(io), guest_side(io);
    boost::asio::local::connect_pair(hall_side, guest_side);
    // Both ends are shrunk, because unread data piles up in the hall side's send buffer as well as
    // in the guest side's receive buffer.
    if (small) {
      small_buffers(hall_side);
      small_buffers(guest_side);
    }
    auto guest = std::make_unique<TestGuest>(std::move(guest_side));
    std::shared_ptr<GuestLink> link;
    if (broken) {
      link = std::make_shared<BrokenLink>(std::move(hall_side));
    } else {
      link = std::make_shared<SocketLink>(std::move(hall_side));
    }
    // The id is worked out now and stored in the handler, since the TestGuest may be gone by the
    // time the visit ends. The null log is what the greeting then shows as "log".
    boost::asio::co_spawn(io, hall.answer(link, guest->key, nullptr),
                          [this, id = hex(guest->key)](std::exception_ptr, support::Status s) {
                            ended[id] = s ? "" : s.error().to_string();
                          });
    return guest;
  }

  // Skips page events until one whose "ev" is `ev`.
  Task<json> event(std::string ev) {
    // Events passed over are consumed for good: waiting for "signal" discards a "ring" queued
    // before it. The time bound starts anew for each event received.
    for (;;) {
      auto got = co_await async::timeout(kBound, events.recv());
      // A timeout or a closed broadcast comes back as a JSON string. Indexing that by name throws
      // in nlohmann::json, and `run` rethrows it, so the test fails with an exception.
      if (!got) co_return json("no event: " + got.error().to_string());
      // The received value is a variant; anything but its first alternative, the event itself, is
      // skipped.
      if (auto* value = std::get_if<0>(&*got); value && (*value)["ev"] == ev) co_return *value;
    }
  }

  // Pumps the loop on the calling thread until the test coroutine is done, then returns even if
  // other coroutines are still waiting. The 100ms slices let the future be checked again when no
  // handler is ready.
  void run(Task<void> test) {
    auto done = boost::asio::co_spawn(io, std::move(test), boost::asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
    // Rethrows whatever escaped the test coroutine, so that it isn't lost in the future.
    done.get();
  }

  boost::asio::io_context io;
  std::array<std::uint8_t, 32> own = fresh_key();
  // With no Ice given, the greeting is expected to carry the policy "all" and an empty server
  // list.
  GuestHall hall{"alpha", own, nullptr};
  // Declared after `hall`, whose broadcast it subscribes to. It is the one page stream open in
  // these tests, hence the count of 1 from `pages_open`.
  async::BroadcastReceiver<json> events = hall.page_events.subscribe();
  std::map<std::string, std::string> ended;  // guest id -> its visit's error ("" for none)
};

TEST(KeyOk, TakesCalculatorKeysOnly) {
  // The last key has 31 digits after "recall:", the longest number allowed; the list below has the
  // same with 32.
  for (std::string_view key : {"7", "=", "back", "clear", "negate", "percent", "recall:3.5", "recall:-1e10",
                               "recall:1234567890123456789012345678901"})
    EXPECT_TRUE(key_ok(key)) << key;
  // "recall:1e400" is well formed but overflows a double, so it isn't finite; "recall:1 " shows
  // that trailing bytes after the number are refused too.
  for (std::string_view key : {"77", "Back", "", "recall:", "recall:inf", "recall:nan", "recall:1e400",
                               "recall:0x10", "recall:12345678901234567890123456789012", " 7", "recall:1 "})
    EXPECT_FALSE(key_ok(key)) << key;
}

TEST_F(GuestHallTest, GuestsRingTheOwnerAnswersAndSignalsGoBothWays) {
  // The closure is a temporary that lives until `run` returns, so the captured `this` stays valid
  // across every suspension of the coroutine. Starting such a lambda and leaving it running past
  // the statement would leave the capture dangling.
  run([this]() -> Task<void> {
    auto a = come_in();
    auto b = come_in();
    const std::string id_a = hex(a->key), id_b = hex(b->key);

    json hello = co_await a->next();
    EXPECT_EQ(hello["hello"]["name"], "alpha");
    EXPECT_EQ(hello["hello"]["id"], hex(own));
    EXPECT_TRUE(hello["hello"]["log"].is_null());
    EXPECT_EQ(hello["hello"]["ice"], json::parse(R"({"policy":"all","servers":[]})"));
    EXPECT_EQ(hello["hello"]["calc"], json::array());
    (void)co_await b->next();
    json came = co_await event("guest");
    EXPECT_EQ(came["pictures"].size(), 3u);

    const json msg1 = {{"hello", {{"v", 1}}}};
    co_await a->say(msg1);
    const json msg2 = {{"signal", {{"sdp", "early"}}}};
    co_await a->say(msg2);
    EXPECT_EQ(co_await a->next(), json::parse(R"({"refused":"signal before the call was answered"})"))
        << "a hello gets no answer: the refusal is the next message";
    const json msg3 = {{"call", json::object()}};
    co_await a->say(msg3);
    EXPECT_EQ(co_await a->next(), json::parse(R"({"ringing":{}})"));
    json ring = co_await event("ring");
    EXPECT_EQ(ring["guest"], id_a);

    const json msg4 = {{"do", "answer"}, {"guest", id_a}};
    auto answered = co_await hall.act(msg4);
    EXPECT_TRUE(answered);
    EXPECT_EQ(co_await a->next(), json::parse(R"({"answered":{}})"));
    const json msg5 = {{"signal", {{"sdp", "offer"}}}};
    co_await a->say(msg5);
    json signal = co_await event("signal");
    EXPECT_EQ(signal["guest"], id_a);
    EXPECT_EQ(signal["signal"], json({{"sdp", "offer"}}));
    const json msg6 = {{"hangup", json::object()}};
    co_await a->say(msg6);
    EXPECT_EQ((co_await event("hangup"))["guest"], id_a);
    const json msg7 = {{"signal", 2}};
    co_await a->say(msg7);
    EXPECT_EQ((co_await event("signal"))["signal"], 2) << "the guest's hangup leaves the call answered";

    const json msg8 = {{"do", "signal"}, {"guest", id_a}, {"signal", {{"sdp", "answer"}}}};
    EXPECT_TRUE(co_await hall.act(msg8));
    EXPECT_EQ(co_await a->next(), json::parse(R"({"signal":{"sdp":"answer"}})"));
    // Unlike the guest's own hangup above, the owner's ends the answered state: the first refusal
    // below is a signal to this same guest.
    const json msg9 = {{"do", "hangup"}, {"guest", id_a}};
    EXPECT_TRUE(co_await hall.act(msg9));
    EXPECT_EQ(co_await a->next(), json::parse(R"({"ended":{}})"));

    struct Refused {
      json body;
      std::string why;
    };
    // Guest a was hung up on and guest b was never answered, so both signals get the same text.
    // "say" is refused because no talker has been installed in this test.
    const std::vector<Refused> refusals = {
        {{{"do", "signal"}, {"guest", id_a}}, "no answered call with that guest"},
        {{{"do", "signal"}, {"guest", id_b}}, "no answered call with that guest"},
        {{{"do", "answer"}, {"guest", "00"}}, "no such guest"},
        {{{"do", "press"}, {"key", 5}}, "that isn't a calculator key"},
        {{{"do", "fly"}}, R"(nothing called "fly")"},
        {json::object(), R"(nothing called "")"},
        {{{"do", "say"}, {"guest", id_a}, {"text", "hi"}}, "messages aren't taken here"},
    };
    for (const auto& r : refusals) {
      auto got = co_await hall.act(r.body);
      EXPECT_FALSE(got) << r.body;
      if (!got) {
        EXPECT_EQ(got.error().to_string(), r.why) << r.body;
      }
    }
    // Hanging up on an unknown guest succeeds, where answering one is an error; a page may hang up
    // just as the guest leaves.
    const json msg10 = {{"do", "hangup"}, {"guest", "not-here"}};
    EXPECT_TRUE(co_await hall.act(msg10));

    const json msg11 = {{"press", "7"}};
    co_await b->say(msg11);
    // The press goes to the guest that made it as well as to the other, under one shared count
    // that starts at 1.
    EXPECT_EQ(co_await a->next(), json::parse(R"({"n":1,"press":"7"})"));
    EXPECT_EQ(co_await b->next(), json::parse(R"({"n":1,"press":"7"})"));
    EXPECT_EQ(co_await event("press"), json::parse(R"({"ev":"press","key":"7","n":1})"));
    const json msg12 = {{"do", "press"}, {"key", "5"}};
    EXPECT_TRUE(co_await hall.act(msg12));
    EXPECT_EQ((co_await a->next())["n"], 2);

    hall.answer_from_bar();
    EXPECT_EQ(co_await event("answer-now"), json::parse(R"({"ev":"answer-now"})"));
    EXPECT_EQ(hall.pages_open(), 1u);

    b->socket.close();
    EXPECT_EQ((co_await event("left"))["guest"], id_b);
    EXPECT_EQ(ended[id_b], "");
    const json msg13 = {{"do", "answer"}, {"guest", id_b}};
    EXPECT_FALSE(co_await hall.act(msg13)) << "a guest that left is gone";
    a->socket.close();
    (void)co_await event("left");
  }());
}

TEST_F(GuestHallTest, WhatAGuestMayNotAskForIsRefusedAndTheVisitGoesOn) {
  run([this]() -> Task<void> {
    auto a = come_in();
    (void)co_await a->next();
    struct Case {
      std::string sent;
      std::string refusal;
    };
    // In the first case nlohmann::json keeps object keys sorted, so "alpha" comes ahead of "call"
    // although it was sent second. The long run of brackets inside a string isn't nesting, so that
    // message parses and is refused for its call state instead.
    const std::vector<Case> cases = {
        {R"({"call":{},"alpha":1})", R"(a guest can't ask for "alpha")"},
        {"{}", R"(a guest can't ask for "")"},
        {"[1,2]", R"(a guest can't ask for "")"},
        {"not json", "not JSON"},
        // Deeper than any message needs: parsing it could exhaust the stack.
        {R"({"signal":)" + std::string(20'000, '[') + std::string(20'000, ']') + "}", "not JSON"},
        {R"({"signal":{"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}})",
         "signal before the call was answered"},
        {R"({"press":"77"})", "that isn't a calculator key"},
        {R"({"press":7})", "that isn't a calculator key"},
        {R"({"propose":{"text":"   "}})", "a message is 1 to 4000 characters"},
        {R"({"propose":{"text":"hello"}})", "messages aren't taken here"},
    };
    ::testing::internal::CaptureStderr();
    // One refusal is read per frame, so a visit that ended early or answered twice would throw off
    // the next comparison.
    for (const auto& c : cases) {
      co_await a->say_raw(c.sent);
      const json refused = {{"refused", c.refusal}};
      EXPECT_EQ(co_await a->next(), refused) << c.sent;
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    // Log lines name a guest by the first 8 digits of its id.
    const std::string who = hex(a->key).substr(0, 8);
    EXPECT_THAT(log, HasSubstr(" guest " + who + ": refused \"alpha\"\n"));
    EXPECT_THAT(log, HasSubstr(" guest " + who + ": refused press 7\n"));
    a->socket.close();
    (void)co_await event("left");
  }());
}

TEST_F(GuestHallTest, AMessageForTheOwnerGoesThroughTheTalker) {
  run([this]() -> Task<void> {
    auto ends = async::channel<TalkAction>(16);
    auto& requests = ends.second;
    hall.set_talker(ends.first);
    std::vector<json> seen;
    // The talk side: records each request and answers the first two, then
    // drops the third's answer channel.
    boost::asio::co_spawn(
        io,
        [](async::Receiver<TalkAction> rx, std::vector<json>& seen) -> Task<void> {
          // The receiver and the vector are parameters, not captures: the closure dies with the
          // co_spawn statement, while the coroutine frame keeps its parameters. `seen` itself
          // lives in the test's own frame.
          for (;;) {
            auto next = co_await rx.recv();
            if (!next) co_return;
            seen.push_back(next->first);
            // The size is read after the push, so 1 means the first request. From the third on
            // nothing is sent, and the answer channel is dropped with `next` at the end of the
            // round.
            if (seen.size() == 1) (void)next->second.send(TalkReply(json{{"cmd", "m-1"}}));
            if (seen.size() == 2) (void)next->second.send(TalkReply(support::fail("talk full")));
          }
        }(std::move(requests), seen),
        boost::asio::detached);

    auto a = come_in();
    (void)co_await a->next();
    // Exactly at the limit once trimmed: 4003 characters are sent, and the 3 of surrounding white
    // space must go before the length is checked.
    const std::string ok(4000, 'x');
    const json msg14 = {{"propose", {{"text", "  " + ok + "\n"}, {"id", "mine"}}}};
    co_await a->say(msg14);
    EXPECT_EQ(co_await a->next(), json::parse(R"({"proposed":{"cmd":"m-1"}})"));
    EXPECT_EQ((co_await event("proposed"))["guest"], hex(a->key));
    EXPECT_EQ(seen.size(), 1u);
    // Leaves before `seen[0]` is read out of bounds; an ASSERT can't be used in a coroutine.
    if (seen.size() != 1) co_return;
    EXPECT_EQ(seen[0], json({{"guest", hex(a->key)}, {"id", "mine"}, {"op", "propose"}, {"text", ok}}));

    // 4001 characters, or 8002 bytes in UTF-8, one character past the limit. The hall refuses it
    // before the talker, so `seen[1]` below is the message after it.
    std::string wide;
    for (int i = 0; i < 4001; ++i) wide += "é";
    const json msg15 = {{"propose", {{"text", wide}}}};
    co_await a->say(msg15);
    EXPECT_EQ(co_await a->next(), json::parse(R"({"refused":"a message is 1 to 4000 characters"})"));
    const json msg16 = {{"propose", {{"text", "second"}, {"id", std::string(65, 'i')}}}};
    co_await a->say(msg16);
    EXPECT_EQ(co_await a->next(), json::parse(R"({"refused":"talk full"})"));
    EXPECT_TRUE(seen[1]["id"].is_null()) << "an id over 64 bytes is left out";
    const json msg17 = {{"propose", {{"text", "third"}}}};
    co_await a->say(msg17);
    EXPECT_EQ(co_await a->next(), json::parse(R"({"refused":"no answer"})"));
    a->socket.close();
    (void)co_await event("left");
  }());
}

TEST_F(GuestHallTest, AGuestThatDoesNotReadIsDroppedAndTheOthersGetEveryPress) {
  run([this]() -> Task<void> {
    // This guest never reads, not even its greeting. Its socket buffers fill first, the hall's
    // writer then stalls, and its queue of kGuestQueue messages overflows under further presses.
    auto slow = come_in(true);
    auto quick = come_in();
    (void)co_await quick->next();
    const std::string slow_id = hex(slow->key);
    ::testing::internal::CaptureStderr();
    std::uint64_t n = 0;
    bool dropped = false;
    // Each press is read back before the next is sent, so the quick guest's own queue stays short.
    // The cap ends the loop if the slow guest is never dropped.
    while (!dropped && n < 20'000) {
      const json msg18 = {{"press", "1"}};
      co_await quick->say(msg18);
      json got = co_await quick->next();
      EXPECT_EQ(got["n"], ++n) << "every press reaches the guest that reads, in order";
      if (got["n"] != n) break;
      // The slow guest's "left" shows on the page events once it is dropped.
      while (auto e = events.try_recv()) {
        // Emptying the events each round also keeps this subscription from falling behind the
        // broadcast's room of 256.
        if (auto* v = std::get_if<0>(&*e); v && (*v)["ev"] == "left" && (*v)["guest"] == slow_id) dropped = true;
      }
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dropped) << "the slow guest stayed through " << n << " presses";
    EXPECT_THAT(log, HasSubstr(" guest " + slow_id.substr(0, 8) + " left (fell behind)\n"));
    const json msg19 = {{"do", "answer"}, {"guest", slow_id}};
    EXPECT_FALSE(co_await hall.act(msg19));
    const json msg20 = {{"press", "2"}};
    co_await quick->say(msg20);
    EXPECT_EQ((co_await quick->next())["n"], n + 1);
    quick->socket.close();
    (void)co_await event("left");
  }());
}

TEST_F(GuestHallTest, TheKeyLogKeepsTheLatestPressesAndCountsThemAll) {
  run([this]() -> Task<void> {
    // Runs one past the cap: 1001 presses with the cap at 1000, so the first "3" falls out of the
    // log and the closing "=" is its newest entry.
    for (std::size_t i = 0; i <= kKeyLogCap; ++i) {
      const json msg21 = {{"do", "press"}, {"key", i == kKeyLogCap ? "=" : "3"}};
      auto pressed = co_await hall.act(msg21);
      EXPECT_TRUE(pressed);
    }
    auto a = come_in();
    json calc = (co_await a->next())["hello"]["calc"];
    EXPECT_EQ(calc.size(), kKeyLogCap);
    EXPECT_EQ(calc.back(), "=");
    const json msg22 = {{"press", "4"}};
    co_await a->say(msg22);
    // 1001 presses came before this one, so it is number 1002 although the log holds 1000.
    EXPECT_EQ((co_await a->next())["n"], kKeyLogCap + 2);
    a->socket.close();
    (void)co_await event("left");
  }());
}

TEST_F(GuestHallTest, AGuestWhoseStreamFailsLeavesWithItsLeftEvent) {
  run([this]() -> Task<void> {
    auto a = come_in(false, true);
    const std::string id = hex(a->key);
    (void)co_await event("guest");
    ::testing::internal::CaptureStderr();
    // Each of these is answered into a queue whose writer has already failed.
    for (int i = 0; i < 3; ++i) {
      const json nope = {{"nope", i}};
      auto sent = co_await a->try_say(nope);
      // The hall may end the visit between two sends, so a failed write here is expected and only
      // stops the loop.
      if (!sent) break;
    }
    json left = co_await event("left");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(left["guest"], id);
    EXPECT_THAT(log, HasSubstr(" left (its stream failed)\n"));
    // The visit reports the queue that closed under it, not the writer's "stream reset by peer",
    // yet the guest still leaves the table and its "left" event is sent.
    EXPECT_THAT(ended[id], HasSubstr("queue closed"));
    const json msg24 = {{"do", "answer"}, {"guest", id}};
    auto answered = co_await hall.act(msg24);
    EXPECT_FALSE(answered) << "the guest is out of the table";
  }());
}

}  // namespace
}  // namespace qiv_p2p::host
