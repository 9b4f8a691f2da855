/*
 * Tests the relay alone and then whole page requests. The relay tests play the session by hand
 * through `start_relay`, writing raw lines and watching both the events queue and the connection
 * for their end. The bridge tests run `ask` against a local service and gather its events with
 * `all_events`.
 */
#include "serve/control/page_bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/failed.h"
#include "serve/control/socket_lines.h"
#include "serve/control/testing/local_service.h"
#include "support/async/testing/run.h"

namespace qiv_p2p::serve {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

// A relay over a real socket pair, with the session's end in the test's
// hands: what it writes there is what a session would write.
struct RelayRig {
  // Resetting this closes the session's end, which the relay sees as the end of the session's
  // output.
  std::unique_ptr<SocketLines> session;
  support::async::Receiver<json> events;
  support::async::Sender<json> answers;
};

Task<RelayRig> start_relay() {
  auto executor = co_await asio::this_coro::executor;
  Socket session_end(executor);
  Socket page_end(executor);
  asio::local::connect_pair(session_end, page_end);
  auto [events_in, events_out] = support::async::channel<json>(32);
  auto [answers_in, answers_out] = support::async::channel<json>(4);
  // The relay runs detached on a strand of its own, so a test learns that it has stopped only from
  // the queues or the socket.
  asio::co_spawn(asio::make_strand(executor),
                 relay(std::make_unique<SocketLines>(std::move(page_end)), std::move(events_in),
                       std::move(answers_out)),
                 asio::detached);
  co_return RelayRig{std::make_unique<SocketLines>(std::move(session_end)), std::move(events_out),
                     std::move(answers_in)};
}

TEST(PageRelay, EveryLineAsJsonUntilTheEndingEvent) {
  support::async::testing::run([]() -> Task<void> {
    auto rig = co_await start_relay();
    // Five lines go in and four events come out: the unreadable one arrives as null, [1] passes as
    // an ordinary value, and the line after "done" is never forwarded.
    std::string lines =
        "not json\n{\"ev\":\"connected\"}\n[1]\n{\"ev\":\"done\",\"n\":1}\n{\"ev\":\"after\"}\n";
    auto wrote = co_await rig.session->write(lines);
    CO_ASSERT_TRUE(wrote);
    std::vector<json> got;
    while (true) {
      auto event = co_await rig.events.recv();
      if (!event) break;
      got.push_back(std::move(*event));
    }
    EXPECT_EQ(got, (std::vector<json>{nullptr, json::parse(R"({"ev":"connected"})"),
                                      json::parse("[1]"), json::parse(R"({"ev":"done","n":1})")}));
    // The relay has let go of the page's end: the session sees its
    // connection end.
    auto rest = co_await rig.session->read_line();
    // The read must succeed and hold no line: that is an orderly end of the connection, not a read
    // error.
    CO_ASSERT_TRUE(rest);
    EXPECT_FALSE(*rest);
  }());
}

TEST(PageRelay, EndedAndErrorEndItToo) {
  for (std::string last :
       {R"({"ev":"ended","why":"no"})", R"({"ev":"error","kind":"Other","why":"x"})"}) {
    // The lambda takes `last` as a parameter instead of capturing it, so the coroutine's frame
    // holds its own copy across every suspension.
    support::async::testing::run([](std::string last) -> Task<void> {
      auto rig = co_await start_relay();
      std::string lines = last + "\n{\"ev\":\"after\"}\n";
      auto wrote = co_await rig.session->write(lines);
      CO_ASSERT_TRUE(wrote);
      auto first = co_await rig.events.recv();
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(*first, json::parse(last));
      // The "after" line was in the same write as the ending event, so an empty result here shows
      // that the relay stopped by the event and not for want of input.
      auto second = co_await rig.events.recv();
      EXPECT_FALSE(second);
    }(last));
  }
}

TEST(PageRelay, AnswersGoIntoTheSessionAsLines) {
  support::async::testing::run([]() -> Task<void> {
    auto rig = co_await start_relay();
    json answer = {{"same", true}, {"a", "b"}};
    auto sent = co_await rig.answers.send(answer);
    CO_ASSERT_TRUE(sent);
    auto line = co_await rig.session->read_line();
    CO_ASSERT_TRUE(line && *line);
    // The keys come out sorted, "a" before "same", because nlohmann's default object is ordered by
    // key and not by insertion.
    EXPECT_EQ(**line, R"({"a":"b","same":true})");
    // Once the page drops its answers sender, the relay stops.
    { auto gone = std::move(rig.answers); }
    // No ending event was written in this test, so the connection can end here only because the
    // answers sender went out of scope above.
    auto rest = co_await rig.session->read_line();
    CO_ASSERT_TRUE(rest);
    EXPECT_FALSE(*rest);
    auto events = co_await rig.events.recv();
    EXPECT_FALSE(events);
  }());
}

TEST(PageRelay, TheSessionsEndStopsIt) {
  support::async::testing::run([]() -> Task<void> {
    auto rig = co_await start_relay();
    // "pictures" isn't an ending event, so it is the closed connection that must end the queue.
    std::string line = "{\"ev\":\"pictures\"}\n";
    auto wrote = co_await rig.session->write(line);
    CO_ASSERT_TRUE(wrote);
    { auto gone = std::move(rig.session); }
    // The line was written before the session's end was dropped and must still arrive; closing
    // loses nothing already sent.
    auto first = co_await rig.events.recv();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ((*first)["ev"], "pictures");
    auto end = co_await rig.events.recv();
    EXPECT_FALSE(end);
  }());
}

// Every event of one page request, up to the end of the events queue.
Task<std::vector<json>> all_events(std::shared_ptr<Service> node, json request) {
  auto asked = co_await ask(std::move(node), std::move(request));
  std::vector<json> events;
  // A refused request becomes a single entry with "failed" and "kind", so callers can compare
  // refusals and sessions in the same way.
  if (!asked) {
    events.push_back({{"failed", asked.error().to_string()},
                      {"kind", support::to_string(qiv_p2p_base::failed::kind_of(asked.error()))}});
    co_return events;
  }
  // `asked` stays alive through the loop and with it the answers sender; letting that go early
  // would stop the relay before the session had finished.
  while (true) {
    auto event = co_await asked->events.recv();
    if (!event) break;
    events.push_back(std::move(*event));
  }
  co_return events;
}

TEST(PageBridge, RunsTheSessionsOfTheControlSocket) {
  testing::LocalService node("bridge");
  // Command names are matched by case: "ID" is refused with its spelling quoted, while "id" below
  // is answered.
  auto unknown = node.run(all_events(node.node(), {{"cmd", "ID"}}));
  EXPECT_EQ(
      unknown,
      std::vector<json>{json::parse(R"({"ev":"error","kind":"Other","why":"no command \"ID\""})")});

  auto id = node.run(all_events(node.node(), {{"cmd", "id"}}));
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(id[0]["ev"], "done");
  EXPECT_EQ(id[0]["id"], node->endpoint.id().to_string());
  EXPECT_EQ(id[0]["name"], "bridge");
}

TEST(PageBridge, AStoppedNodeTakesNoRequest) {
  testing::LocalService node;
  // The endpoint is passed by value, so the test relies on closing a copy also closing the one
  // that `ask` looks at.
  node.run([](varrow::endpoint::Endpoint e) -> Task<void> { co_await e.close(); }(node->endpoint));
  auto events = node.run(all_events(node.node(), {{"cmd", "id"}}));
  EXPECT_EQ(events,
            std::vector<json>{json({{"failed", "the node is stopped"}, {"kind", "NotStarted"}})});
}

}  // namespace
}  // namespace qiv_p2p::serve
