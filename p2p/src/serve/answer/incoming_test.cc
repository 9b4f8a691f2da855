// The connection task over real endpoints on the loopback addresses: a node
// side with the node's eighteen protocol identifiers, answered by
// answer_connection, and peers that dial it as a stranger, an own device
// and a Circle member.
#include "serve/answer/incoming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/circle_log.h"
#include "base/devices.h"
#include "base/store.h"
#include "serve/answer/peers.h"
#include "serve/protocols.h"
#include "support/async/testing/run.h"
#include "varrow/endpoint/e2e/fixture.h"

namespace qiv_p2p::serve {
namespace {

namespace e2e = varrow::endpoint::e2e;
using boost::asio::awaitable;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;

// Gives every test a home directory of its own under the system's temporary one. Twelve characters
// of a freshly generated public key go into the name, so runs side by side don't share a device
// store.
class IncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ =
        std::filesystem::temp_directory_path() /
        ("qiv-incoming-" + varrow::SecretKey::generate().public_key().to_string().substr(0, 12));
    std::filesystem::create_directories(home_);
    // Has to be set before a test touches the store, because the store functions take no path: the
    // record kept by with_peers and the about.json written under home_ are both found through this
    // variable.
    setenv("QIV_P2P_HOME", home_.c_str(), 1);
    // These variables change who is admitted and what is offered, so values from the developer's
    // shell would alter the expected refusals. The kShare case, for example, expects that nothing
    // is shared.
    unsetenv("QIV_P2P_AWAY_ONLY");
    unsetenv("QIV_P2P_SHARE");
    unsetenv("QIV_P2P_ENGINE_PORT");
    unsetenv("QIV_P2P_ENGINE_ALLOW");
  }
  void TearDown() override {
    // The environment belongs to the whole process and would outlive the test that sets this.
    unsetenv("QIV_P2P_AWAY_ONLY");
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
};

// Offers every identifier, so a dial completes its handshake and the refusal under test comes from
// answer_connection, not from protocol negotiation.
e2e::EndpointOptions node_side() {
  e2e::EndpointOptions o;
  o.alpns = alpn::all();
  return o;
}

// Ends when accept yields nothing more, which the server's close in with_peers brings about. Each
// connection gets its own task, so one that stays open doesn't hold up the next.
awaitable<void> accept_loop(std::shared_ptr<Service> node) {
  while (true) {
    auto incoming = co_await node->endpoint.accept().wait();
    if (!incoming) co_return;
    node->spawn("a peer connection", answer_connection(node, std::move(*incoming)));
  }
}

// The node's side and three peers; `body` gets the node, the peers and
// their short key texts.
struct Peers {
  std::shared_ptr<Service> node;
  Endpoint stranger, mine, member;
  varrow::EndpointAddr at;
};

// Binds four endpoints, makes `mine` an own device and `member` a Circle member, leaves `stranger`
// in neither list, then runs `body` to its end. The peers live in this coroutine's frame, so the
// references `body` receives stay valid across its suspensions.
template <class F>
void with_peers(F body) {
  e2e::run([&](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto server = co_await e2e::bind_endpoint(node_side());
    auto stranger = co_await e2e::bind_endpoint(e2e::dialing());
    auto mine = co_await e2e::bind_endpoint(e2e::dialing());
    auto member = co_await e2e::bind_endpoint(e2e::dialing());
    // The plain ASSERT macros use `return`, which a coroutine doesn't allow.
    CO_ASSERT_TRUE(server && stranger && mine && member);

    // This record alone makes `mine` an own device. It is written before the accept loop starts,
    // so no connection can be judged without it.
    qiv_p2p_base::store::Device device;
    device.id = mine->id().to_string();
    device.name = "mine";
    device.kind = "mac";
    device.added = 1;
    EXPECT_TRUE(qiv_p2p_base::store::keep(device));

    auto node = std::make_shared<Service>(*server, ex);
    // A Circle founded by the member, so that it is a member and nothing
    // else.
    node->circle = qiv_p2p_base::circle::Log::start(
        qiv_p2p_base::store::identity_secret(member->secret_key()), "ours", "member", "mac", 1);
    node->spawn("the accept loop", accept_loop(node));

    Peers peers{node, *stranger, *mine, *member, e2e::addr_of(*server)};
    co_await body(peers);

    co_await stranger->close();
    co_await mine->close();
    co_await member->close();
    co_await server->close();
  });
}

// The first eight characters, the form in which the log lines name a peer.
std::string short_of(const Endpoint& e) {
  return e.id().to_string().substr(0, 8);
}

// The codes 99 and 98 lie outside those the cases expect (0 and 1): 99 is the unset value and 98 a
// failed dial with its error text as the reason. Neither can pass for a refusal.
struct Outcome {
  std::uint64_t code = 99;
  std::string reason;
  bool remote = false;
};

// Dials and then waits for the connection to end without sending anything. It sets no time limit,
// so it suits cases in which the node does the closing.
awaitable<Outcome> refused(const Endpoint& from, varrow::EndpointAddr at, std::string protocol) {
  auto connection = co_await from.connect(std::move(at), std::move(protocol));
  if (!connection) co_return Outcome{98, connection.error().to_string(), false};
  auto info = co_await connection->closed();
  co_return Outcome{info.code, info.reason, info.remote};
}

TEST_F(IncomingTest, AdmissionRulesAndRefusals) {
  struct Case {
    const char* who;  // "stranger", "mine" or "member"
    std::string_view protocol;
    std::uint64_t code;
    std::string reason;
    std::string line;  // the log line after the stamp with {} for the short key; empty: none
  };
  // An empty `line` means no line is looked for in that row; for the stranger, the count at the
  // end covers the silent rows too. The `mine` and `member` rows show that being known isn't
  // enough for every protocol.
  const std::vector<Case> cases = {
      {"stranger", alpn::kPing, 1, "not yours",
       "refused brannoc/ping/1 from a device that isn't ours ({})"},
      {"stranger", alpn::kHere, 0, "", ""},
      {"stranger", alpn::kAbout, 1, "not yours", ""},
      {"stranger", alpn::kSend, 1, "not yours",
       "refused brannoc/send/1 from a device that isn't ours ({})"},
      {"stranger", alpn::kVcall, 1, "not yours",
       "refused a video call from {} (not this person's device)"},
      {"stranger", alpn::kEngine, 1, "no engine for you",
       "refused the engine to {} (not this person's device, or no engine shared)"},
      {"stranger", alpn::kHome, 1, "no home for you",
       "refused the home door to {} (not this person's device or Circle, or no home server here)"},
      {"stranger", alpn::kMeet, 1, "not yours", ""},
      {"mine", alpn::kShare, 1, "nothing shared with you",
       "refused a shared port to {} (not this person's device, or nothing shared)"},
      {"mine", alpn::kBlobs, 1, "not yours", ""},
      {"member", alpn::kNote, 1, "not yours", ""},
      {"member", alpn::kVersions, 1, "not yours", ""},
  };
  ::testing::internal::CaptureStderr();
  // Filled inside the coroutine, since the keys exist only once the endpoints are bound, and used
  // after it, when the captured log is complete.
  std::vector<std::string> peers_short(cases.size());
  with_peers([&](Peers& p) -> awaitable<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const Endpoint& from = std::string_view(c.who) == "stranger" ? p.stranger
                             : std::string_view(c.who) == "mine"   ? p.mine
                                                                   : p.member;
      peers_short[i] = short_of(from);
      auto outcome = co_await refused(from, p.at, std::string(c.protocol));
      // True when the node closed the connection; a failed dial gives false here.
      EXPECT_TRUE(outcome.remote) << c.who << " on " << c.protocol;
      EXPECT_EQ(outcome.code, c.code) << c.who << " on " << c.protocol;
      EXPECT_EQ(outcome.reason, c.reason) << c.who << " on " << c.protocol;
    }
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.line.empty()) continue;
    std::string line = c.line;
    // With a short key of "ab12cd34", the engine row becomes "refused the engine to ab12cd34 (not
    // this person's device, ...". The space before and the line break after it in the search tie
    // the text to the end of a stamped line.
    line.replace(line.find("{}"), 2, peers_short[i]);
    EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << line << "\nin:\n" << log;
  }
  // The stranger's refusals on here, about and meet say nothing; its other
  // lines are the ones above.
  const std::string stranger = peers_short[0];
  // Eight rows dial as the stranger and three of them are silent, which leaves ping, send, vcall,
  // engine and home: five lines with its key once in each. The key is taken from row 0, so that
  // row must stay a stranger's.
  std::size_t stranger_lines = 0;
  for (std::size_t at = log.find(stranger); at != std::string::npos;
       at = log.find(stranger, at + 1))
    ++stranger_lines;
  EXPECT_EQ(stranger_lines, 5u) << log;
}

TEST_F(IncomingTest, AwayModeLetsPeersInTheHouseThrough) {
  // Set after SetUp has cleared it and before the node exists.
  setenv("QIV_P2P_AWAY_ONLY", "devices", 1);
  with_peers([&](Peers& p) -> awaitable<void> {
    // Loopback is in the house: the stranger reaches the admission rule.
    auto outcome = co_await refused(p.stranger, p.at, std::string(alpn::kPing));
    EXPECT_EQ(outcome.code, 1u);
    EXPECT_EQ(outcome.reason, "not yours");
  });
}

TEST_F(IncomingTest, KnownPeersPingIsEchoed) {
  // Covers both ends of the allowed range: 64 bytes is the longest ping that is echoed, and an
  // empty one is echoed as well. All five go over one connection.
  const std::vector<std::string> pings = {"1", "two", std::string(64, 'x'), "four", ""};
  ::testing::internal::CaptureStderr();
  with_peers([&](Peers& p) -> awaitable<void> {
    auto connection = co_await p.mine.connect(p.at, std::string(alpn::kPing));
    CO_ASSERT_TRUE(connection.has_value());
    for (const auto& ping : pings) {
      auto back = co_await e2e::ask(*connection, ping);
      EXPECT_EQ(back, ping);
    }
    nlohmann::json selected = path(*connection);
    EXPECT_EQ(selected.value("via", ""), "direct") << selected.dump();
    EXPECT_TRUE(selected.value("addr", "").starts_with("Ip(")) << selected.dump();
    // An ordinary close by the dialer must not be logged as a failure; the "one failure only"
    // check below depends on it.
    connection->close(0, "");

    // One byte over: the answer fails with a line, and the connection is
    // let go.
    auto member = co_await p.member.connect(p.at, std::string(alpn::kPing));
    CO_ASSERT_TRUE(member.has_value());
    // 65 bytes, so no echo comes back. The connection then closes with code 0, not 1, because the
    // peer was admitted and it was the answer that failed.
    auto back = co_await e2e::ask(*member, std::string(65, 'y'));
    EXPECT_EQ(back, "");
    auto info = co_await member->closed();
    EXPECT_EQ(info.code, 0u);
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" an incoming connection failed: a ping of more than 64 bytes\n"),
            std::string::npos)
      << log;
  // Looks for a second "failed" after the first. With none at all, npos + 1 wraps to 0 and this
  // check still passes, so the one above is needed to prove that the first exists.
  EXPECT_EQ(log.find("failed", log.find("failed") + 1), std::string::npos) << "one failure only:\n"
                                                                           << log;
}

// Here the node opens the stream and the dialer just reads it to the end, then closes. Failures
// come back as text, so a mismatch in the test shows its cause.
awaitable<std::string> about_from(const Endpoint& from, varrow::EndpointAddr at) {
  auto connection = co_await from.connect(std::move(at), std::string(alpn::kAbout));
  if (!connection) co_return "dial failed: " + connection.error().to_string();
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return "no stream: " + stream.error().to_string();
  auto text = co_await e2e::read_all(*connection, *stream);
  connection->close(0, "");
  co_return text;
}

// The file changes between dials while the same node runs, so the answer has to reflect its
// present content. A missing file and valid JSON that isn't an object both give "{}".
TEST_F(IncomingTest, AboutAnswersTheRecordOrAnEmptyObject) {
  with_peers([&](Peers& p) -> awaitable<void> {
    auto none = co_await about_from(p.mine, p.at);
    EXPECT_EQ(none, "{}");
    EXPECT_TRUE(qiv_p2p_base::store::write_whole(home_ / "about.json", "[1, 2]"));
    auto a_list = co_await about_from(p.member, p.at);
    EXPECT_EQ(a_list, "{}");
    EXPECT_TRUE(
        qiv_p2p_base::store::write_whole(home_ / "about.json", R"({"where": "desk", "a": 1})"));
    // The record is parsed and written anew, not copied: the keys come out sorted and the spaces
    // are gone, so {"where": "desk", "a": 1} arrives as {"a":1,"where":"desk"}.
    auto record = co_await about_from(p.mine, p.at);
    EXPECT_EQ(record, R"({"a":1,"where":"desk"})");
  });
}

}  // namespace
}  // namespace qiv_p2p::serve
