// Guests against a real node: programs of the test's own dialing
// "brannoc/guest/1" from endpoints of their own (any endpoint may come in),
// and the owner's page on the node's page host seeing and answering them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "base/testing/json_frames.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/protocols.h"
#include "serve/service.h"
#include "serve/testing/browser.h"
#include "serve/testing/nodes.h"
#include "serve/testing/page_channel.h"
#include "support/async/timeout.h"
#include "varrow/endpoint/builder.h"
#include "varrow/endpoint/presets.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;
namespace asio = boost::asio;

constexpr auto kBound = std::chrono::seconds(30);

using Runtime = PeerRuntime;

// One guest: its own endpoint, its connection to the node and its stream.
struct Guest {
  Endpoint endpoint;
  Connection connection;
  std::int64_t stream = 0;

  std::string id() const { return endpoint.id().to_string(); }

  // The next frame from the node; an error text when none comes.
  Task<json> next(std::chrono::seconds bound = kBound) {
    ConnRecv recv(connection, stream);
    co_return co_await qiv_p2p_base::testing::next_json(recv, bound);
  }
  Task<bool> say(json msg) {
    ConnSend send(connection, stream);
    co_return co_await qiv_p2p_base::testing::say_frame(send, msg.dump());
  }
};

// Made outside the coroutines (braced lists in them trip g++ 12). A small
// receive window makes a guest that does not read fall behind soon.
support::Result<varrow::endpoint::Builder> guest_builder(std::uint64_t window) {
  auto cfg = varrow::quic::QuicTransportConfig::endpoint_default();
  cfg.idle_timeout = std::chrono::seconds(30);
  cfg.stream_receive_window = window;
  std::vector<std::string> alpns{std::string(alpn::kGuest)};
  auto b = varrow::endpoint::Minimal().apply(varrow::endpoint::Builder::empty()).alpns(alpns).transport_config(cfg);
  return std::move(b).bind_addr_with_opts("127.0.0.1:0", varrow::endpoint::BindAddrOptions{});
}

// Dials the node and opens the guest's stream; the node learns of the
// stream with the guest's first frame, so the guest says hello.
Task<support::Result<std::shared_ptr<Guest>>> come_in(std::string node_id, std::uint16_t port,
                                                      std::uint64_t window) {
  QIV_CO_TRY(auto builder, guest_builder(window));
  QIV_CO_TRY(auto endpoint, co_await std::move(builder).bind());
  varrow::EndpointAddr at(varrow::PublicKey::from_str(node_id).value());
  at.addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, port)));
  auto dialled = co_await support::async::timeout(kBound, endpoint.connect(std::move(at), std::string(alpn::kGuest)));
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  QIV_CO_TRY(auto stream, co_await dialled->open_bi());
  auto guest = std::make_shared<Guest>(Guest{std::move(endpoint), std::move(*dialled), stream});
  const json hello = {{"hello", json::object()}};
  const bool said = co_await guest->say(hello);
  if (!said) co_return support::fail("the hello wasn't written");
  co_return guest;
}

Task<bool> close_all(std::vector<std::shared_ptr<Guest>> guests) {
  for (auto& g : guests) co_await g->endpoint.close();
  co_return true;
}

std::function<bool(const json&)> event_of(std::string ev, std::string guest) {
  return [ev, guest](const json& e) {
    return e.is_object() && e.value("ev", "") == ev && e.value("guest", "") == guest;
  };
}

class GuestNodes : public NodesTest {};

TEST_F(GuestNodes, TwoGuestsRingAndTheOwnersPageAnswersThem) {
  constexpr std::uint16_t kPagePort = 47395;
  Node alpha("alpha", {{"QIV_P2P_HOST_PORT", std::to_string(kPagePort)},
                       {"QIV_P2P_ICE", R"([{"urls":"stun:stun.example:3478"}])"}});
  ASSERT_TRUE(alpha.start());
  const std::string key = page_key_of(alpha, kPagePort);
  ASSERT_EQ(key.size(), 64u) << alpha.stderr_text();
  PageEvents page(kPagePort, key);
  ASSERT_TRUE(page.open());
  ASSERT_EQ(page.next().value_or(json()).value("ev", ""), "now");

  Runtime rt;
  auto one = rt.run(come_in(alpha.id(), alpha.port(), 1 << 20));
  ASSERT_TRUE(one) << one.error().to_string() << alpha.stderr_text();
  auto two = rt.run(come_in(alpha.id(), alpha.port(), 1 << 20));
  ASSERT_TRUE(two) << two.error().to_string() << alpha.stderr_text();
  std::shared_ptr<Guest> guests[] = {*one, *two};

  for (auto& g : guests) {
    json hello = rt.run(g->next());
    ASSERT_TRUE(hello.contains("hello")) << hello;
    EXPECT_EQ(hello["hello"]["name"], "alpha");
    EXPECT_EQ(hello["hello"]["id"], alpha.id());
    EXPECT_EQ(hello["hello"]["ice"]["servers"], json::parse(R"([{"urls":"stun:stun.example:3478"}])"));
    auto came = page.wait_for(event_of("guest", g->id()));
    ASSERT_TRUE(came) << alpha.stderr_text();
    EXPECT_EQ((*came)["pictures"].size(), 3u);
  }

  // Both ring; the page sees both; a signal before the answer is refused.
  for (auto& g : guests) {
    ASSERT_TRUE(rt.run(g->say({{"call", json::object()}})));
    EXPECT_EQ(rt.run(g->next()), json::parse(R"({"ringing":{}})"));
    ASSERT_TRUE(page.wait_for(event_of("ring", g->id()))) << alpha.stderr_text();
  }
  ASSERT_TRUE(rt.run(guests[1]->say({{"signal", {{"sdp", "early"}}}})));
  EXPECT_EQ(rt.run(guests[1]->next()), json::parse(R"({"refused":"signal before the call was answered"})"));

  // The owner's bar asks the pages to answer.
  Ran bar = alpha.run_json({"answer"});
  EXPECT_EQ(bar.event("done"), json::parse(R"({"answered":true,"ev":"done"})")) << bar;
  ASSERT_TRUE(page.wait_for([](const json& e) { return e.value("ev", "") == "answer-now"; }));

  // The page answers each guest, and signals go both ways.
  for (auto& g : guests) {
    auto answered = page_post(kPagePort, key, "/do", {{"do", "answer"}, {"guest", g->id()}});
    ASSERT_EQ(answered.status, 200) << answered;
    EXPECT_EQ(rt.run(g->next()), json::parse(R"({"answered":{}})"));
    ASSERT_TRUE(rt.run(g->say({{"signal", {{"sdp", "offer of " + g->id()}}}})));
    auto offer = page.wait_for(event_of("signal", g->id()));
    ASSERT_TRUE(offer) << alpha.stderr_text();
    EXPECT_EQ((*offer)["signal"], (json{{"sdp", "offer of " + g->id()}}));
    auto sent = page_post(kPagePort, key, "/do", {{"do", "signal"}, {"guest", g->id()}, {"signal", {{"sdp", "answer"}}}});
    ASSERT_EQ(sent.status, 200) << sent;
    EXPECT_EQ(rt.run(g->next()), json::parse(R"({"signal":{"sdp":"answer"}})"));
  }

  // One hangs up; the page ends the other's call; a signal for an ended
  // call is refused to the page.
  ASSERT_TRUE(rt.run(guests[0]->say({{"hangup", json::object()}})));
  ASSERT_TRUE(page.wait_for(event_of("hangup", guests[0]->id())));
  ASSERT_EQ(page_post(kPagePort, key, "/do", {{"do", "hangup"}, {"guest", guests[1]->id()}}).status, 200);
  EXPECT_EQ(rt.run(guests[1]->next()), json::parse(R"({"ended":{}})"));
  auto late = page_post(kPagePort, key, "/do", {{"do", "signal"}, {"guest", guests[1]->id()}, {"signal", 1}});
  EXPECT_EQ(late.status, 400) << late;
  EXPECT_THAT(late.body, ::testing::HasSubstr("no answered call with that guest"));

  // A guest that goes leaves with its "left" event.
  (void)rt.run(close_all({guests[0]}));
  EXPECT_TRUE(page.wait_for(event_of("left", guests[0]->id()), 60s)) << alpha.stderr_text();
  (void)rt.run(close_all({guests[1]}));
}

// A guest leaves messages until its hour is full: by bytes first (long
// messages), then by count (short ones); each refusal reaches the guest
// and keeps nothing.
TEST_F(GuestNodes, AGuestsMessagesAreCappedAndTheGuestIsToldSo) {
  Node alpha("alpha", {{"QIV_P2P_HOST_PORT", "47398"}});
  ASSERT_TRUE(alpha.start());
  Runtime rt;
  auto guest = rt.run(come_in(alpha.id(), alpha.port(), 1 << 20));
  ASSERT_TRUE(guest) << guest.error().to_string() << alpha.stderr_text();
  ASSERT_TRUE(rt.run((*guest)->next()).contains("hello"));

  auto leave = [&](const std::string& text, int n) {
    const json msg = {{"propose", {{"id", "m" + std::to_string(n)}, {"text", text}}}};
    EXPECT_TRUE(rt.run((*guest)->say(msg)));
    return rt.run((*guest)->next());
  };
  const std::string long_text(4000, 'a');
  int n = 0;
  for (; n < 16; ++n) {
    json answer = leave(long_text, n);
    ASSERT_TRUE(answer.contains("proposed")) << n << ": " << answer << alpha.stderr_text();
  }
  EXPECT_EQ(leave(long_text, n++), json({{"refused", "a guest may leave 64 KiB of messages an hour"}}));
  for (int i = 0; i < 4; ++i) {
    json answer = leave("ok", n++);
    ASSERT_TRUE(answer.contains("proposed")) << answer << alpha.stderr_text();
  }
  EXPECT_EQ(leave("ok", n++), json({{"refused", "a guest may leave 20 messages an hour"}}));

  // Only the taken messages are in the guest's talk.
  Ran talks = alpha.run_json({"talks"});
  const json done = talks.event("done");
  ASSERT_TRUE(done.is_object()) << talks;
  ASSERT_EQ(done["talks"].size(), 1u) << talks;
  EXPECT_EQ(done["talks"][0]["lines"], 20) << talks;
  rt.run(close_all({*guest}));
}

TEST_F(GuestNodes, AGuestThatFallsBehindIsDroppedAndTheOtherGetsEveryPress) {
  constexpr std::uint16_t kPagePort = 47396;
  Node alpha("alpha", {{"QIV_P2P_HOST_PORT", std::to_string(kPagePort)}});
  ASSERT_TRUE(alpha.start());
  const std::string key = page_key_of(alpha, kPagePort);
  ASSERT_EQ(key.size(), 64u) << alpha.stderr_text();
  PageEvents page(kPagePort, key);
  ASSERT_TRUE(page.open());

  Runtime rt;
  // The flooded guest's window is small and it never reads a frame.
  auto flooded = rt.run(come_in(alpha.id(), alpha.port(), 16 * 1024));
  ASSERT_TRUE(flooded) << flooded.error().to_string();
  auto reader = rt.run(come_in(alpha.id(), alpha.port(), 1 << 20));
  ASSERT_TRUE(reader) << reader.error().to_string();
  ASSERT_TRUE(rt.run((*reader)->next()).contains("hello"));
  const std::string flooded_id = (*flooded)->id();
  ASSERT_TRUE(rt.run((*flooded)->say({{"call", json::object()}})));
  ASSERT_TRUE(page.wait_for(event_of("ring", flooded_id)));
  ASSERT_EQ(page_post(kPagePort, key, "/do", {{"do", "answer"}, {"guest", flooded_id}}).status, 200);

  // The page sends the flooded guest large signals; between them the other
  // guest presses and reads every press, numbered one after another.
  const json big = {{"sdp", std::string(200'000, 's')}};
  std::uint64_t seen = 0;
  PageReply last;
  int signals = 0;
  for (; signals < 1000; ++signals) {
    last = page_post(kPagePort, key, "/do", {{"do", "signal"}, {"guest", flooded_id}, {"signal", big}});
    if (last.status != 200) break;
    if (signals % 10 != 0) continue;
    ASSERT_TRUE(rt.run((*reader)->say({{"press", "7"}})));
    json press = rt.run((*reader)->next());
    ASSERT_EQ(press, (json{{"n", seen + 1}, {"press", "7"}})) << alpha.stderr_text();
    ++seen;
  }
  // Let go at the signal that found its queue full (or at the next, once
  // it was out of the table).
  EXPECT_EQ(last.status, 400) << last;
  EXPECT_THAT(last.body, ::testing::AnyOf(::testing::HasSubstr("that guest fell behind and was let go"),
                                          ::testing::HasSubstr("no answered call with that guest")));
  EXPECT_GT(seen, 0u);
  EXPECT_TRUE(page.wait_for(event_of("left", flooded_id), 60s));
  EXPECT_TRUE(wait_until(
      [&] {
        return alpha.stderr_text().find(" guest " + flooded_id.substr(0, 8) + " left (fell behind)\n") !=
               std::string::npos;
      },
      30s))
      << alpha.stderr_text();
  auto closed = rt.run([](std::shared_ptr<Guest> g) -> Task<bool> {
    auto info = co_await support::async::timeout(std::chrono::seconds(60), g->connection.closed());
    co_return info.has_value();
  }(*flooded));
  EXPECT_TRUE(closed) << "the node closed the flooded guest's connection";
  // The other guest stays.
  ASSERT_TRUE(rt.run((*reader)->say({{"press", "8"}})));
  EXPECT_EQ(rt.run((*reader)->next()), (json{{"n", seen + 1}, {"press", "8"}}));
  (void)rt.run(close_all({*flooded, *reader}));
}

// The owner's page: answers every ringing guest (those the first picture
// shows and those that ring later), answers a guest's offer, and posts what
// it did to the test's report server.
constexpr std::string_view kAnswerPage = R"(<!doctype html>
<meta charset="utf-8"><title>answer guests</title>
<script>
const q = new URLSearchParams(location.search);
const key = q.get("qivk");
const done = {answered: []};
function act(body) {
  return fetch("/do", {method: "POST", headers: {"x-brannoc-key": key}, body: JSON.stringify(body)})
      .then(async (res) => ({status: res.status, text: await res.text()}));
}
async function answer(guest) {
  if (done.answered.includes(guest)) return;
  done.answered.push(guest);
  const res = await act({do: "answer", guest});
  if (res.status !== 200) done.error = "answer: " + res.text;
}
const es = new EventSource("/events?qivk=" + key);
es.onmessage = async (e) => {
  const ev = JSON.parse(e.data);
  if (ev.ev === "now") {
    for (const g of ev.guests) if (g.ringing) await answer(g.guest);
  } else if (ev.ev === "ring") {
    await answer(ev.guest);
  } else if (ev.ev === "signal") {
    done.offer = ev.signal;
    const res = await act({do: "signal", guest: ev.guest, signal: {sdp: "answer from the page"}});
    done.signalled = res.status;
    es.close();
    await fetch("http://127.0.0.1:" + q.get("report") + "/", {method: "POST", mode: "no-cors", body: JSON.stringify(done)});
  }
};
</script>
)";

class GuestPages : public NodesTest {
 protected:
  void SetUp() override {
    NodesTest::SetUp();
    if (IsSkipped()) return;
    if (!chromium_program()) GTEST_SKIP() << "chromium is not installed (tools/install-deps installs it)";
  }
};

TEST_F(GuestPages, TheOwnersPageInTheBrowserAnswersARingingGuest) {
  const auto web = std::filesystem::temp_directory_path() / fmt::format("guest-pages-{}", ::getpid());
  std::filesystem::remove_all(web);
  std::filesystem::create_directories(web / "surfaces/call");
  std::ofstream(web / "surfaces/call/answer.html") << kAnswerPage;
  constexpr std::uint16_t kPagePort = 47397;
  Node alpha("alpha", {{"QIV_P2P_WEB", web.string()}, {"QIV_P2P_HOST_PORT", std::to_string(kPagePort)}});
  ASSERT_TRUE(alpha.start());
  const std::string key = page_key_of(alpha, kPagePort);
  ASSERT_EQ(key.size(), 64u) << alpha.stderr_text();

  Runtime rt;
  auto guest = rt.run(come_in(alpha.id(), alpha.port(), 1 << 20));
  ASSERT_TRUE(guest) << guest.error().to_string();
  ASSERT_TRUE(rt.run((*guest)->next()).contains("hello"));
  ASSERT_TRUE(rt.run((*guest)->say({{"call", json::object()}})));
  EXPECT_EQ(rt.run((*guest)->next()), json::parse(R"({"ringing":{}})"));

  Reports reports;
  {
    Browser browser(fmt::format("http://127.0.0.1:{}/call/answer.html?qivk={}&report={}", kPagePort, key,
                                reports.port()));
    // The browser may take a while to start on a loaded machine.
    json answered = rt.run((*guest)->next(std::chrono::seconds(150)));
    ASSERT_EQ(answered, json::parse(R"({"answered":{}})")) << browser.log() << alpha.stderr_text();
    ASSERT_TRUE(rt.run((*guest)->say({{"signal", {{"sdp", "offer"}}}})));
    EXPECT_EQ(rt.run((*guest)->next()), json::parse(R"({"signal":{"sdp":"answer from the page"}})"));
    auto body = reports.first(120s);
    ASSERT_TRUE(body) << browser.log();
    json seen = json::parse(*body, nullptr, false);
    EXPECT_EQ(seen, (json{{"answered", {(*guest)->id()}}, {"offer", {{"sdp", "offer"}}}, {"signalled", 200}}));
  }
  (void)rt.run(close_all({*guest}));
  std::filesystem::remove_all(web);
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
