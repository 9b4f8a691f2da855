#include "serve/features/vcall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/devices.h"
#include "base/store.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/protocols.h"
#include "serve/testing/nodes.h"
#include "serve/testing/page_channel.h"
#include "support/async/timeout.h"

namespace qiv_p2p::serve {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view kBase = "https://visit.example/apps/visit/";

TEST(FromHelper, KeepsOnlyWhatThePagesShow) {
  struct Case {
    json msg;
    json want;  // null: refused
  };
  const std::vector<Case> cases = {
      {{{"t", "help-step"}, {"title", "Open settings"}, {"extra", 1}},
       {{"id", ""}, {"press", "Done"}, {"t", "help-step"}, {"text", ""}, {"title", "Open settings"}}},
      {{{"t", "help-step"}, {"title", "x"}, {"text", "a\tb\nc\x7f"}, {"press", "Go"}, {"id", 3}},
       {{"id", ""}, {"press", "Go"}, {"t", "help-step"}, {"text", "ab\nc"}, {"title", "x"}}},
      {{{"t", "help-step"}, {"title", "\x01\x02"}}, nullptr},
      {{{"t", "help-step"}, {"title", std::string(130, 't')}},
       {{"id", ""}, {"press", "Done"}, {"t", "help-step"}, {"text", ""}, {"title", std::string(120, 't')}}},
      {{{"t", "help-phone"}, {"url", std::string(kBase) + "#hostile"}}, nullptr},
      {{{"t", "help-phone"}, {"url", std::string(kBase) + "#host=a b"}}, nullptr},
      {{{"t", "help-phone"}, {"url", "https://elsewhere.example/#host=a"}}, nullptr},
      {{{"t", "ring"}}, nullptr},
      {json::array({1}), nullptr},
  };
  for (const auto& c : cases) {
    auto got = help::from_helper(c.msg, kBase);
    if (c.want.is_null()) {
      EXPECT_FALSE(got) << c.msg;
    } else {
      ASSERT_TRUE(got) << c.msg;
      EXPECT_EQ(*got, c.want) << c.msg;
    }
  }
  auto phone = help::from_helper({{"t", "help-phone"}, {"url", std::string(kBase) + "#host=abc&relay=r"}}, kBase);
  ASSERT_TRUE(phone);
  EXPECT_EQ((*phone)["url"], std::string(kBase) + "#host=abc&relay=r");
  EXPECT_THAT((*phone)["qr"].get<std::string>(), ::testing::HasSubstr("<svg"));
}

using VcallNodes = testing::NodesTest;
using testing::Node;
using testing::PageEvents;

bool is_vcall(const json& ev) {
  return ev.is_object() && ev.value("ev", "") == "vcall";
}

// A call signal sent through a page of one node reaches the pages of the
// other; a ring that finds no page there is answered "nothing" at once.
TEST_F(VcallNodes, SignalsReachTheOtherNodesPages) {
  constexpr std::uint16_t kPortA = 47391, kPortB = 47392;
  Node a("alpha", {{"QIV_P2P_HOST_PORT", std::to_string(kPortA)}});
  Node b("beta", {{"QIV_P2P_HOST_PORT", std::to_string(kPortB)}});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  testing::Paired paired;
  ASSERT_TRUE(testing::pair(a, b, paired));
  ASSERT_EQ(paired.join.status, 0) << paired.join;
  const std::string key_a = testing::page_key_of(a, kPortA), key_b = testing::page_key_of(b, kPortB);
  ASSERT_EQ(key_a.size(), 64u) << a.stderr_text();
  ASSERT_EQ(key_b.size(), 64u) << b.stderr_text();
  auto signal = [&](const json& msg) {
    return testing::page_post(kPortA, key_a, "/api/vcall", {{"to", "BETA"}, {"msg", msg}});
  };

  PageEvents pages_a(kPortA, key_a);
  ASSERT_TRUE(pages_a.open());
  ASSERT_EQ(pages_a.next().value_or(json()).value("ev", ""), "now");

  // No page open on beta: the ring comes back "nothing", with its call or
  // null.
  for (const json& call : {json("c-1"), json(nullptr)}) {
    json ring = {{"t", "ring"}};
    if (!call.is_null()) ring["call"] = call;
    auto sent = signal(ring);
    ASSERT_EQ(sent.status, 200) << sent;
    EXPECT_EQ(sent.json(), (json{{"sent", "beta"}}));
    auto back = pages_a.wait_for(is_vcall);
    ASSERT_TRUE(back) << a.stderr_text() << b.stderr_text();
    EXPECT_EQ(*back, (json{{"ev", "vcall"},
                           {"from", b.id()},
                           {"msg", {{"call", call}, {"t", "nothing"}}},
                           {"name", "beta"}}));
  }

  PageEvents pages_b(kPortB, key_b);
  ASSERT_TRUE(pages_b.open());
  ASSERT_EQ(pages_b.next().value_or(json()).value("ev", ""), "now");
  // In order on beta's page: the ring unchanged, not the helper's step (alpha
  // is no helper let in), the other message as it is.
  const json ring = {{"t", "ring"}, {"call", "c-2"}, {"offer", {{"sdp", "v=0"}}}};
  for (const json& msg : {ring, json{{"t", "help-step"}, {"title", "Open settings"}}, json::array({1, "two"})})
    ASSERT_EQ(signal(msg).status, 200);
  auto got = pages_b.wait_for(is_vcall);
  ASSERT_TRUE(got) << b.stderr_text();
  EXPECT_EQ(*got, (json{{"ev", "vcall"}, {"from", a.id()}, {"msg", ring}, {"name", "alpha"}}));
  got = pages_b.wait_for(is_vcall);
  ASSERT_TRUE(got) << b.stderr_text();
  EXPECT_EQ((*got)["msg"], json::array({1, "two"}));
  EXPECT_THAT(b.stderr_text(),
              ::testing::HasSubstr(" help: let no help-step in from " + a.id().substr(0, 8) +
                                   " (not let help now, or not as a helper sends it)\n"));

  // Beta's page answers; alpha's page sees the answer and never a "nothing"
  // for the ring beta's page saw.
  auto answered = testing::page_post(kPortB, key_b, "/api/vcall",
                                     {{"to", "alpha"}, {"msg", {{"t", "answer"}, {"call", "c-2"}}}});
  ASSERT_EQ(answered.status, 200) << answered;
  auto answer = pages_a.wait_for(is_vcall);
  ASSERT_TRUE(answer) << a.stderr_text();
  EXPECT_EQ((*answer)["msg"], (json{{"t", "answer"}, {"call", "c-2"}}));
}

using Runtime = testing::PeerRuntime;

Task<support::Status> send_message(varrow::endpoint::Connection conn, std::string bytes) {
  auto stream = co_await conn.open_uni();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto wrote = co_await conn.write_all(
      *stream, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!wrote) co_return wrote;
  co_return co_await conn.finish(*stream);
}

// The node's reply: its dial back and the first message on it.
Task<support::Result<json>> reply_of(varrow::endpoint::Endpoint ep) {
  auto incoming = co_await support::async::timeout(std::chrono::seconds(30), ep.accept().wait());
  if (!incoming || !*incoming) co_return support::fail("no dial back");
  auto back = co_await std::move(**incoming).wait();
  if (!back) co_return std::unexpected(std::move(back.error()));
  auto uni = co_await support::async::timeout(std::chrono::seconds(30), back->accept_uni());
  if (!uni) co_return std::unexpected(std::move(uni.error()));
  auto text = co_await read_to_end(*back, *uni, 65536);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return json::parse(*text, nullptr, false);
}

// A device of the node's own played by a bare endpoint, which can send what
// a node never would: a message too long, bytes that are not JSON.
TEST_F(VcallNodes, WhatABarePeerSendsIsReadWithinItsBounds) {
  Runtime rt;
  auto peer = rt.run(testing::bind_raw_peer({std::string(alpn::kVcall)}));
  ASSERT_TRUE(peer) << peer.error().to_string();
  constexpr std::uint16_t kPort = 47393;
  Node alpha("alpha", {{"QIV_P2P_HOST_PORT", std::to_string(kPort)}});
  std::filesystem::create_directories(alpha.home());
  ASSERT_TRUE(qiv_p2p_base::store::write_whole(
      alpha.home() / "devices.json", qiv_p2p_base::store::devices_text({testing::device_record(*peer, "phone")})));
  ASSERT_TRUE(alpha.start());
  const std::string key = testing::page_key_of(alpha, kPort);
  ASSERT_EQ(key.size(), 64u) << alpha.stderr_text();

  varrow::EndpointAddr at(varrow::PublicKey::from_str(alpha.id()).value());
  at.addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, alpha.port())));
  auto conn = rt.run(peer->connect(std::move(at), std::string(alpn::kVcall)));
  ASSERT_TRUE(conn) << conn.error().to_string();

  ASSERT_TRUE(rt.run(send_message(*conn, R"({"t":"ring","call":"c-1"})")));
  auto reply = rt.run(reply_of(*peer));
  ASSERT_TRUE(reply) << reply.error().to_string() << alpha.stderr_text();
  EXPECT_EQ(*reply, json::parse(R"({"call":"c-1","t":"nothing"})"));

  PageEvents pages(kPort, key);
  ASSERT_TRUE(pages.open());
  // A message of exactly the limit is read; one byte more, bytes that are
  // not JSON, or JSON nested deeper than any message needs, are dropped and
  // the next message still comes.
  auto padded = [](std::size_t size) {
    const std::string head = R"({"t":"x","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  // The node may stop the long one's stream before all of it is written.
  (void)rt.run(send_message(*conn, padded(65'537)));
  const std::string deep = std::string(30'000, '[') + std::string(30'000, ']');
  for (const std::string& bytes : {std::string("{not json"), deep, padded(65'536), std::string("[\"end\"]")})
    ASSERT_TRUE(rt.run(send_message(*conn, bytes)));
  std::vector<json> shown;
  while (shown.size() < 2) {
    auto ev = pages.wait_for(is_vcall);
    ASSERT_TRUE(ev) << alpha.stderr_text();
    EXPECT_EQ((*ev)["name"], "phone");
    shown.push_back((*ev)["msg"]);
  }
  EXPECT_EQ(shown[0].dump().size(), 65'536u);
  EXPECT_EQ(shown[1], json::array({"end"}));

  rt.run([](varrow::endpoint::Endpoint ep) -> Task<bool> {
    co_await ep.close();
    co_return true;
  }(*peer));
}

}  // namespace
}  // namespace qiv_p2p::serve
