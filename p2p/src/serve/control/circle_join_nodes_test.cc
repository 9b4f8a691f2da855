// The joining side of a Circle join against an inviter of the test's own:
// a bare endpoint with a Circle and a signed invite of its own key, which
// answers the real node's join with bytes no honest inviter sends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/circle_log.h"
#include "base/join.h"
#include "base/people.h"
#include "base/store.h"
#include "identity/key.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/control/tickets.h"
#include "serve/protocols.h"
#include "serve/service.h"
#include "serve/testing/nodes.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;
using Runtime = PeerRuntime;
namespace circle = qiv_p2p_base::circle;
using namespace std::chrono_literals;

class CircleJoinNodes : public NodesTest {};

// Takes one join: reads the joiner's request frame and sends `answer` (a
// frame's length and bytes, as they are) in its place; then waits for the
// joiner to go.
Task<support::Status> answer_once(Endpoint inviter, std::string answer) {
  auto incoming = co_await support::async::timeout(30s, inviter.accept().wait());
  if (!incoming || !*incoming) co_return support::fail("no join came");
  QIV_CO_TRY(Connection connection, co_await std::move(**incoming).wait());
  QIV_CO_TRY(auto stream, co_await support::async::timeout(30s, connection.accept_bi()));
  ConnRecv recv(connection, stream);
  QIV_CO_TRY(auto request, co_await qiv_p2p_base::join::read_frame(recv, 1 << 20));
  (void)request;
  // The joiner may close before all of it is taken.
  (void)co_await connection.write_all(stream, support::as_bytes(answer));
  (void)co_await support::async::timeout(30s, connection.closed());
  co_return support::Status();
}

Task<bool> close_endpoint(Endpoint ep) {
  co_await ep.close();
  co_return true;
}

std::string frame_head(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// An answer nested 500,000 deep (it fits the answer's bound) and one that
// names more bytes than a Circle log may hold: each join is refused at
// once and says why, and the joining node answers its next request.
TEST_F(CircleJoinNodes, AnAnswerTooDeepOrTooLargeIsRefusedAndTheNodeGoesOn) {
  const qiv_identity::Secret secret = qiv_identity::Secret::generate();
  Runtime rt;
  auto inviter = rt.run(bind_raw_peer({std::string(alpn::kCircle)}, varrow::SecretKey::from_bytes(secret.seed())));
  ASSERT_TRUE(inviter) << inviter.error().to_string();
  const std::uint64_t now = qiv_p2p_base::store::now_ms();
  const circle::Log log = circle::Log::start(secret, "mallory's circle", "mallory", "laptop", now);
  auto invite = log.invite(secret, "bob", now + 3'600'000, ticket(loopback_addr(*inviter)));
  ASSERT_TRUE(invite) << invite.error().to_string();
  const std::string line = qiv_p2p_base::people::invite_line(*invite);

  Node bob("bob");
  ASSERT_TRUE(bob.start());

  constexpr std::size_t kDeep = 500'000;
  const std::string deep = R"({"log":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}";
  struct Case {
    const char* what;
    std::string answer;
    std::string why;
  } cases[] = {
      {"nested 500,000 deep", frame_head(deep.size()) + deep, "nested more than 128 levels deep"},
      {"past the bound", frame_head(2u << 20) + std::string(64 * 1024, ' '),
       "the inviter sent more than a Circle log may hold (2097152 bytes; at most 1048576)"},
  };
  for (const auto& c : cases) {
    Running join = bob.start_client({"person-join", line}, {{"QIV_P2P_JSON", ""}});
    auto answered = rt.run(answer_once(*inviter, c.answer));

    EXPECT_TRUE(answered) << c.what << ": " << answered.error().to_string();
    Ran ran = join.wait(20s);

    EXPECT_FALSE(ran.timed_out) << c.what;
    EXPECT_NE(ran.status, 0) << c.what << ran;
    EXPECT_EQ(ran.event("error").value("why", ""), c.why) << c.what << ran << bob.stderr_text();

    Ran circle = bob.run_json({"circle"}, {}, 20s);
    EXPECT_FALSE(circle.timed_out) << c.what << bob.stderr_text();
    EXPECT_TRUE(circle.event("error").is_object()) << c.what << circle << bob.stderr_text();
  }
  rt.run(close_endpoint(*inviter));
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
