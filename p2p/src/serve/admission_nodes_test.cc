// Strangers against a real node's shared places: keys of the test's own
// that hold guest visits or open the pairing protocol and say nothing must
// not keep the owner's pairing and Circle joins out, nor end an invite.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/store.h"
#include "base/testing/env_guard.h"
#include "base/testing/json_frames.h"
#include "identity/key.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/connection_roll.h"
#include "serve/answer/incoming.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/protocols.h"
#include "serve/testing/nodes.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "talk/talk.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;
using Runtime = PeerRuntime;

class Admission : public NodesTest {};

varrow::EndpointAddr node_addr(const Node& node) {
  varrow::EndpointAddr at(varrow::PublicKey::from_str(node.id()).value());
  at.addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, node.port())));
  return at;
}

// A connection on `protocol` whose one stream has sent `bytes` and stays
// open; an error when the node refuses it before the stream is written.
Task<support::Result<Connection>> hold_stream(Endpoint ep, varrow::EndpointAddr at, std::string protocol,
                                              std::string bytes, bool finish) {
  auto dialled = co_await support::async::timeout(std::chrono::seconds(20), ep.connect(std::move(at), protocol));
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  QIV_CO_TRY(auto stream, co_await dialled->open_bi());
  QIV_CO_TRY_VOID(co_await dialled->write_all(stream, support::as_bytes(bytes)));
  if (finish) QIV_CO_TRY_VOID(co_await dialled->finish(stream));
  co_return *dialled;
}

// The close of `connection`, or none while it is still open after `bound`.
Task<std::optional<varrow::quic::CloseInfo>> closed_within(Connection connection, std::chrono::seconds bound) {
  auto closed = co_await support::async::timeout(bound, connection.closed());
  if (!closed) co_return std::nullopt;
  co_return *closed;
}

Task<bool> close_endpoints(std::vector<Endpoint> eps) {
  for (auto& ep : eps) co_await ep.close();
  co_return true;
}

std::vector<Endpoint> bind_many(Runtime& rt, std::size_t n) {
  std::vector<Endpoint> eps;
  for (std::size_t i = 0; i < n; ++i) {
    auto ep = rt.run(bind_raw_peer({}));
    EXPECT_TRUE(ep) << ep.error().to_string();
    if (ep) eps.push_back(*ep);
  }
  return eps;
}

// A guest's visit that leaves one message: the node's answer to it (or an
// object with "error").
Task<json> propose_as_guest(Endpoint ep, varrow::EndpointAddr at, std::string text) {
  auto dialled = co_await support::async::timeout(std::chrono::seconds(20), ep.connect(std::move(at), std::string(alpn::kGuest)));
  if (!dialled) co_return json{{"error", dialled.error().to_string()}};
  auto stream = co_await dialled->open_bi();
  if (!stream) co_return json{{"error", stream.error().to_string()}};
  ConnSend send(*dialled, *stream);
  ConnRecv recv(*dialled, *stream);
  const json propose = {{"propose", {{"id", "m0"}, {"text", text}}}};
  if (!co_await qiv_p2p_base::testing::say_frame(send, propose.dump())) co_return json{{"error", "not written"}};
  for (;;) {
    json got = co_await qiv_p2p_base::testing::next_json(recv);
    if (!got.is_object() || !got.contains("hello")) co_return got;
  }
}

// Forty keys hold as many guest visits as they can, each stream having
// sent one byte of a frame: they get half of the strangers' places at
// most, and the owner's pairing and a Circle join still come in.
TEST_F(Admission, GuestsHoldingStreamsLeaveRoomForPairingAndCircleJoins) {
  Node alpha("alpha"), beta("beta"), carol("carol");
  ASSERT_TRUE(alpha.start());
  ASSERT_TRUE(beta.start());
  ASSERT_TRUE(carol.start());

  Runtime rt;
  std::vector<Endpoint> keys = bind_many(rt, 40);
  ASSERT_EQ(keys.size(), 40u);
  const std::size_t per_key = protocol_bounds(alpn::kGuest)->connections;
  std::vector<Connection> held;
  for (auto& key : keys) {
    for (std::size_t i = 0; i < per_key; ++i) {
      auto conn = rt.run(hold_stream(key, node_addr(alpha), std::string(alpn::kGuest), std::string(1, '\0'), false));
      if (conn) held.push_back(*conn);
    }
  }
  // The node has looked at every held stream once the refusals came; the
  // guests' half is full and every one of them busy.
  ASSERT_GE(held.size(), ConnectionRoll::Caps{}.guests) << alpha.stderr_text();
  std::this_thread::sleep_for(2 * std::chrono::milliseconds(500));

  Paired paired;
  ASSERT_TRUE(pair(alpha, beta, paired));
  EXPECT_EQ(paired.join.status, 0) << paired.join << alpha.stderr_text();
  EXPECT_TRUE(paired.join.event("done").is_object()) << paired.join;

  Ran invite = alpha.run_json({"person-invite", "carol"});
  ASSERT_EQ(invite.status, 0) << invite;
  Ran joined = carol.run_json({"person-join", invite.event("done").value("line", "")});
  EXPECT_EQ(joined.status, 0) << joined << alpha.stderr_text();

  std::size_t open = 0;
  for (const auto& c : held) open += c.close_reason() ? 0 : 1;
  EXPECT_LE(open, ConnectionRoll::Caps{}.guests);
  rt.run(close_endpoints(keys));
}

// A guest that sends no whole frame for the quiet bound is let go; one
// whose call rings is not.
TEST_F(Admission, AQuietGuestIsLetGoButARingingOneStays) {
  // The quiet bound, a minute, divided by 30.
  Node alpha("alpha", {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}});
  ASSERT_TRUE(alpha.start());
  Runtime rt;
  std::vector<Endpoint> keys = bind_many(rt, 2);
  ASSERT_EQ(keys.size(), 2u);
  // A frame: four bytes of length, then its JSON.
  auto frame = [](const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + text;
  };
  auto quiet = rt.run(hold_stream(keys[0], node_addr(alpha), std::string(alpn::kGuest),
                                  frame(R"({"hello":{}})") + std::string(2, '\0'), false));
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  auto ringing = rt.run(hold_stream(keys[1], node_addr(alpha), std::string(alpn::kGuest),
                                    frame(R"({"call":{}})"), false));
  ASSERT_TRUE(ringing) << ringing.error().to_string();

  // Two seconds, and a sixth of it between looks.
  auto closed = rt.run(closed_within(*quiet, std::chrono::seconds(15)));
  ASSERT_TRUE(closed) << "a quiet guest still in\n" << alpha.stderr_text();
  EXPECT_EQ(closed->reason, "said nothing for too long");
  EXPECT_FALSE(rt.run(closed_within(*ringing, std::chrono::seconds(5)))) << alpha.stderr_text();
  rt.run(close_endpoints(keys));
}

// Three strangers open the pairing protocol while an invite shows, send a
// byte each and go: none of them made a guess, so the owner's join with
// the right code still pairs.
TEST_F(Admission, StrangersThatNeverSendTheirShareMakeNoGuess) {
  Node alpha("alpha"), beta("beta");
  ASSERT_TRUE(alpha.start());
  ASSERT_TRUE(beta.start());
  Runtime rt;
  std::vector<Endpoint> keys = bind_many(rt, 3);
  ASSERT_EQ(keys.size(), 3u);

  Paired paired;
  ASSERT_TRUE(pair(alpha, beta, paired, "y", "y", std::chrono::seconds(90), [&](const Paired&) {
    for (auto& key : keys) {
      auto conn = rt.run(hold_stream(key, node_addr(alpha), std::string(alpn::kJoin), "x", true));
      ASSERT_TRUE(conn) << conn.error().to_string();
      // The node ends the exchange once the stream ended short.
      EXPECT_TRUE(rt.run(closed_within(*conn, std::chrono::seconds(30)))) << alpha.stderr_text();
    }
  }));
  EXPECT_EQ(paired.join.status, 0) << paired.join << "\n" << paired.invite << alpha.stderr_text();
  EXPECT_TRUE(paired.invite.event("done").is_object()) << paired.invite;
  rt.run(close_endpoints(keys));
}

// A hundred guests left a message each more than a day ago: their talks
// stay, but count no more toward the guests' talks cap, so a new guest's
// message is taken.
TEST_F(Admission, GuestTalksQuietForADayLeaveRoomForNewGuests) {
  Node alpha("alpha", {{"QIV_P2P_HOST_PORT", "47411"}});
  ASSERT_TRUE(alpha.start());
  ASSERT_EQ(alpha.sigterm(), 0);
  const std::size_t cap = protocol_bounds(alpn::kGuest)->leaving.talks;
  {
    qiv_p2p_base::testing::EnvGuard env;
    env.set("QIV_P2P_HOME", alpha.home().string());
    auto key = qiv_p2p_base::store::key();
    ASSERT_TRUE(key) << key.error().to_string();
    const std::uint64_t then = qiv_p2p_base::store::now_ms() - 25 * 3'600'000ull;
    for (std::size_t i = 0; i < cap; ++i) {
      const std::string guest = qiv_identity::Secret::generate().public_key().to_string();
      auto talk = qiv_p2p_talk::Talk::start_for_guest(*key, guest, {}, {}, then);
      ASSERT_TRUE(talk.propose(*key, guest, "hello", "m" + std::to_string(i), then));
      ASSERT_TRUE(talk.save());
    }
  }
  ASSERT_TRUE(alpha.restart());

  Runtime rt;
  std::vector<Endpoint> keys = bind_many(rt, 1);
  ASSERT_EQ(keys.size(), 1u);
  auto said = rt.run(propose_as_guest(keys[0], node_addr(alpha), "a new guest"));
  EXPECT_EQ(said.value("proposed", json()).is_object(), true) << said << alpha.stderr_text();
  Ran talks = alpha.run_json({"talks"});
  EXPECT_EQ(talks.event("done").value("talks", json::array()).size(), cap + 1) << talks;
  rt.run(close_endpoints(keys));
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
