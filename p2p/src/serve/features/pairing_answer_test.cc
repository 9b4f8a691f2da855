// The join answer over real endpoints on the loopback addresses: a node
// that shows an invite (its pairing set up as the invite command sets it)
// and answers every connection with answer_join, and joiners that speak the
// join protocol frame by frame, so that each may also say what a sound
// joiner never would.
#include "serve/features/pairing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/failed.h"
#include "base/join.h"
#include "base/spake2.h"
#include "base/store.h"
#include "serve/answer/conn_streams.h"
#include "serve/protocols.h"
#include "support/async/testing/run.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "varrow/endpoint/e2e/fixture.h"

namespace qiv_p2p::serve {
namespace {

namespace e2e = varrow::endpoint::e2e;
namespace join = qiv_p2p_base::join;
namespace store = qiv_p2p_base::store;
using boost::asio::awaitable;
using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;
using namespace std::chrono_literals;

// The code each shown invite is set up with. The wrong guesses below use "654321", which has to
// stay different from it.
constexpr const char* kCode = "123456";

// Gives each test a home directory and device name of its own through the environment, which must
// be set before the node starts answering. SetUp runs once per test, so nodes started one after
// another inside one test share the same store.
class JoinAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twelve characters of a newly generated public key keep the directories of separate runs
    // apart.
    home_ = std::filesystem::temp_directory_path() /
            ("qiv-join-" + varrow::SecretKey::generate().public_key().to_string().substr(0, 12));
    std::filesystem::create_directories(home_);
    setenv("QIV_P2P_HOME", home_.c_str(), 1);
    // The node gives this name in its hello, and run_exchange checks for it there.
    setenv("QIV_P2P_NAME", "shower", 1);
  }
  void TearDown() override {
    unsetenv("QIV_P2P_NAME");
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
};

// The node side: its Service, what each answer_join returned, and the two
// ends of the pairing that an invite session would hold.
struct Showing {
  Showing(std::shared_ptr<Service> n, varrow::EndpointAddr a)
      : node(std::move(n)), at(std::move(a)) {}
  std::shared_ptr<Service> node;
  // Held by shared pointer because the spawned accept loop and answers append to it from
  // coroutines of their own, each keeping its own reference.
  std::shared_ptr<std::vector<std::string>> outcomes = std::make_shared<std::vector<std::string>>();
  // Both ends stay empty until show_invite fills them, so next_event and a send on decisions need
  // an invite first.
  std::optional<support::async::Receiver<json>> events;
  std::optional<support::async::Sender<bool>> decisions;
  varrow::EndpointAddr at;
};

// The parameters are taken by value because this coroutine is spawned and runs on after
// accept_loop has gone round again; references to the loop's locals would dangle.
awaitable<void> answer_one(std::shared_ptr<Service> node, varrow::endpoint::Incoming incoming,
                           std::shared_ptr<std::vector<std::string>> outcomes) {
  auto connection = co_await std::move(incoming).wait();
  // A connection that fails to establish records nothing, so the number of outcomes counts just
  // the joins that answer_join has finished with.
  if (!connection) co_return;
  auto outcome = co_await answer_join(node, *connection, connection->remote_id().to_string());
  outcomes->push_back(outcome ? "ok" : outcome.error().to_string());
}

// Ends when accept yields nothing more, which is how closing the server at the end of with_node
// stops it.
awaitable<void> accept_loop(std::shared_ptr<Service> node,
                            std::shared_ptr<std::vector<std::string>> outcomes) {
  while (true) {
    auto incoming = co_await node->endpoint.accept().wait();
    if (!incoming) co_return;
    // Each join gets its own coroutine, so one that stalls halfway doesn't hold up the next. The
    // test of parallel joins depends on this, with six joins stalled while two more are answered.
    node->spawn("a join", answer_one(node, std::move(*incoming), outcomes));
  }
}

// Puts up a pairing as the invite command does.
awaitable<void> show_invite(Showing& s, std::chrono::steady_clock::time_point until) {
  auto [events_tx, events_rx] = support::async::channel<json>(9);
  auto [decisions_tx, decisions_rx] = support::async::channel<bool>(1);
  // The channels are split crosswise: the pairing sends events and receives decisions, while the
  // test keeps the receiving end of events and the sending end of decisions, as the showing client
  // would.
  auto pending = std::make_shared<Pending>(kCode, until, std::move(events_tx),
                                           std::make_shared<Decisions>(std::move(decisions_rx)));
  s.events.emplace(std::move(events_rx));
  s.decisions.emplace(std::move(decisions_tx));
  // The answers run beside the test and use the same pending pairing, so it is replaced under its
  // lock. The guard lives to the end of the function and so covers the assignment.
  auto guard = co_await s.node->pending_lock.lock();
  s.node->pending = std::move(pending);
}

awaitable<bool> showing(Service& node) {
  auto guard = co_await node.pending_lock.lock();
  co_return node.pending != nullptr;
}

// Gives 0 both when no guess is running and when no pairing is showing; use showing to tell the
// two apart.
awaitable<std::uint32_t> guesses_running(Service& node) {
  auto guard = co_await node.pending_lock.lock();
  co_return node.pending ? node.pending->guessing : 0;
}

// The next event for the showing client, or null after a while.
awaitable<json> next_event(Showing& s) {
  // A missing event comes back as null after five seconds, so the caller's comparison fails
  // instead of the test hanging.
  auto event = co_await support::async::timeout(5s, s.events->recv());
  co_return event ? *event : json();
}

// Polls for up to 500 times 10 ms, about five seconds, because an outcome is recorded after
// answer_join returns and the joiner may see the connection close before that. It gives up
// silently, so callers check the size themselves.
awaitable<void> outcomes_reach(Showing& s, std::size_t n) {
  for (int i = 0; i < 500 && s.outcomes->size() < n; ++i) co_await e2e::sleep_for(10ms);
}

// CO_ASSERT_TRUE for a coroutine that gives an event.
#define CO_ASSERT_JSON(cond)             \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return json();                  \
    }                                    \
  } while (0)

struct Joiner {
  Endpoint endpoint;
  Connection connection;
  std::int64_t stream;
  ConnSend send;
  ConnRecv recv;
  std::string key() const { return endpoint.id().to_string(); }
};

// Connects under the join protocol and opens the one stream that the whole exchange runs over. An
// error from either step goes back to the caller unchanged.
awaitable<support::Result<Joiner>> dial(Endpoint from, varrow::EndpointAddr at) {
  auto connection = co_await from.connect(std::move(at), std::string(alpn::kJoin));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return Joiner{from, *connection, *stream, ConnSend(*connection, *stream),
                   ConnRecv(*connection, *stream)};
}

// Runs the joiner's half of the code check. Both keys go into the handshake as text, the joiner's
// first. On success the digest is the shared key, from which run_exchange works out the pictures
// it expects.
awaitable<support::Result<support::Digest>> check_code(Joiner& j, const Showing& s,
                                                       std::string code) {
  const std::string mine = j.key();
  const std::string theirs = s.at.id.to_string();
  co_return co_await join::handshake(j.send, j.recv, code, mine, theirs, false);
}

// Dials the node from `from` and offers the right code, for a join the
// node refuses: the code check fails and the node closes the connection
// with 1 and `reason`. False when the dial itself failed.
awaitable<bool> refused(Endpoint from, const Showing& s, std::string reason) {
  auto j = co_await dial(from, s.at);
  EXPECT_TRUE(j) << j.error().to_string();
  if (!j) co_return false;
  // The code is the right one, so a failure here must come from the node's refusal and not from a
  // wrong guess.
  auto checked = co_await check_code(*j, s, kCode);
  EXPECT_FALSE(checked);
  auto info = co_await j->connection.closed();
  EXPECT_EQ(info.code, 1u);
  EXPECT_EQ(info.reason, reason);
  co_return true;
}

// Runs a body against a fresh node. The body is kept by value for the whole run, because a
// coroutine lambda reads its captures from the closure object, which must outlive it. A failed
// CO_ASSERT in the body returns from the body alone, so the server is still closed.
template <class F>
void with_node(F body) {
  e2e::run(
      [&](boost::asio::any_io_executor ex) -> awaitable<void> {
        e2e::EndpointOptions options;
        // Joiners dial with this protocol name, so the server has to offer it.
        options.alpns.push_back(std::string(alpn::kJoin));
        auto server = co_await e2e::bind_endpoint(options);
        CO_ASSERT_TRUE(server);
        Showing s(std::make_shared<Service>(*server, ex), e2e::addr_of(*server));
        // The loop must be running before the body dials, or nothing would answer the joiners.
        s.node->spawn("the accept loop", accept_loop(s.node, s.outcomes));
        co_await body(s);
        co_await server->close();
      },
      60s);
}

awaitable<Endpoint> joiner_endpoint() {
  auto endpoint = co_await e2e::bind_endpoint(e2e::dialing());
  co_return *endpoint;
}

TEST_F(JoinAnswerTest, NoInviteOrAnExpiredOneIsRefused) {
  with_node([&](Showing& s) -> awaitable<void> {
    Endpoint from = co_await joiner_endpoint();
    // The first pass has no pairing at all, the second has one whose time ran out a second ago.
    // The joiner is given the same reason for both, so it can't tell them apart.
    for (bool expired : {false, true}) {
      if (expired) co_await show_invite(s, std::chrono::steady_clock::now() - 1s);
      auto dialed = co_await refused(from, s, "no invite is showing");
      CO_ASSERT_TRUE(dialed);
      co_await outcomes_reach(s, expired ? 2 : 1);
      CO_ASSERT_TRUE(s.outcomes->size() == (expired ? 2u : 1u));
      // The node's own outcome names the joiner's key, while the joiner heard just the short
      // reason.
      EXPECT_EQ(s.outcomes->back(),
                "a join from " + from.id().to_string() + " with no invite showing");
    }
    // The showing client hears nothing of refused joins.
    auto none = s.events->try_recv();
    EXPECT_FALSE(none);
    co_await from.close();
  });
}

TEST_F(JoinAnswerTest, ThreeWrongCodesEndThePairing) {
  with_node([&](Showing& s) -> awaitable<void> {
    // Ten minutes ahead, so that expiry can't be what ends this pairing.
    co_await show_invite(s, std::chrono::steady_clock::now() + 600s);
    Endpoint from = co_await joiner_endpoint();
    // The guesses come one at a time, since the failed event is awaited before the next dial. All
    // three come over new connections from one endpoint, so the count belongs to the pairing and
    // not to a connection.
    for (int i = 0; i < 3; ++i) {
      auto j = co_await dial(from, s.at);
      CO_ASSERT_TRUE(j);
      auto checked = co_await check_code(*j, s, "654321");
      CO_ASSERT_TRUE(!checked);
      EXPECT_EQ(checked.error().to_string(), "the code didn't match");
      EXPECT_EQ(qiv_p2p_base::failed::kind_of(checked.error()), support::FailKind::WrongCode);
      json failed = co_await next_event(s);
      EXPECT_EQ(failed, (json{{"ev", "failed"},
                              {"peer", from.id().to_string()},
                              {"why", "the code didn't match"}}));
    }
    json ended = co_await next_event(s);
    EXPECT_EQ(ended, (json{{"ev", "ended"}, {"why", "three wrong codes"}}));
    // The third wrong code also takes the pairing off the node, which is why the fourth try below
    // is told that no invite is showing, although it offers the right code.
    bool still = co_await showing(*s.node);
    EXPECT_FALSE(still);

    // A fourth try finds no invite.
    auto late = co_await refused(from, s, "no invite is showing");
    CO_ASSERT_TRUE(late);
    // Three wrong codes and the late try make four outcomes.
    co_await outcomes_reach(s, 4);
    CO_ASSERT_TRUE(s.outcomes->size() == 4u);
    EXPECT_EQ((*s.outcomes)[0], "the code didn't match");
    co_await from.close();
  });
}

// A guess is reserved once the joiner's share of the exchange came, before
// this side's confirmation goes out: joiners that all send their share at
// once still get three checks between them, not one each. Joiners that
// never send a whole share make no guess.
TEST_F(JoinAnswerTest, ParallelJoinsNeverGetMoreThanThreeGuesses) {
  with_node([&](Showing& s) -> awaitable<void> {
    co_await show_invite(s, std::chrono::steady_clock::now() + 600s);
    // Half a key-exchange frame, and then nothing: no guess.
    std::vector<Joiner> silent;
    for (int i = 0; i < 3; ++i) {
      auto j = co_await dial(co_await joiner_endpoint(), s.at);
      CO_ASSERT_TRUE(j);
      // The length prefix, most significant byte first, announces 33 bytes that never follow, so
      // the answer is left waiting for the rest of the frame.
      const std::array<std::uint8_t, 4> length{0, 0, 0, 33};
      auto wrote = co_await j->send.write_all(length);
      CO_ASSERT_TRUE(wrote);
      // Keeping the joiner in the vector keeps its connection open, so its answer stays stalled
      // through the checks below.
      silent.push_back(std::move(*j));
    }
    // A whole share, and then no confirmation: the answer has taken its
    // guess and waits.
    std::vector<Joiner> holding;
    for (int i = 0; i < 3; ++i) {
      auto j = co_await dial(co_await joiner_endpoint(), s.at);
      CO_ASSERT_TRUE(j);
      // A well-formed share made from the wrong code. In SPAKE2 a share alone doesn't show whether
      // its code was right, so the node has to count the guess before it learns the result.
      qiv_p2p_base::spake2::Symmetric share("654321", join::identity_text(j->key(), s.at.id.to_string()));
      auto wrote = co_await join::write_frame(j->send, share.message());
      CO_ASSERT_TRUE(wrote);
      holding.push_back(std::move(*j));
    }
    std::uint32_t running = 0;
    // The guesses are taken in the node's coroutines, so the count is polled for about two
    // seconds. Six joins are open by now, but just the three with a whole share may count.
    for (int i = 0; i < 200; ++i) {
      running = co_await guesses_running(*s.node);
      if (running == 3) break;
      co_await e2e::sleep_for(10ms);
    }
    EXPECT_EQ(running, 3u);

    std::vector<Endpoint> late_endpoints;
    for (int i = 0; i < 2; ++i) {
      Endpoint from = co_await joiner_endpoint();
      late_endpoints.push_back(from);
      // Even the right code is turned away here: the three reserved guesses use up the limit
      // although none of them has been judged yet.
      auto dialed = co_await refused(from, s, "no code guesses left");
      CO_ASSERT_TRUE(dialed);
    }
    // The six stalled joins are still inside answer_join and have recorded nothing, so the two
    // outcomes belong to the late joiners.
    co_await outcomes_reach(s, 2);
    CO_ASSERT_TRUE(s.outcomes->size() == 2u);
    EXPECT_EQ((*s.outcomes)[0],
              "a join from " + late_endpoints[0].id().to_string() + " with no code guesses left");

    // The silent ones go having guessed nothing; the three held checks
    // fail, and that is the pairing's three wrong codes.
    for (auto& j : silent) {
      auto finished = co_await j.send.finish();
      EXPECT_TRUE(finished);
    }
    // Ending the stream where the confirmation should come makes the held check fail, which turns
    // the reserved guess into a wrong code.
    for (auto& j : holding) {
      auto finished = co_await j.send.finish();
      EXPECT_TRUE(finished);
    }
    int failed = 0;
    // Reads up to the ended event, or until nothing comes for five seconds. A failed event from a
    // silent or late joiner would push the count past three.
    while (true) {
      json event = co_await next_event(s);
      if (event.is_null()) break;
      if (event["ev"] == "failed") ++failed;
      if (event["ev"] == "ended") {
        EXPECT_EQ(event["why"], "three wrong codes");
        break;
      }
    }
    EXPECT_EQ(failed, 3);
    bool still = co_await showing(*s.node);
    EXPECT_FALSE(still);
    for (auto& j : silent) co_await j.endpoint.close();
    for (auto& j : holding) co_await j.endpoint.close();
    for (auto& e : late_endpoints) co_await e.close();
  });
}

// After a good code: the pictures, the two answers, the two hellos.
struct Exchange {
  // Used just to label failed expectations.
  std::string name;
  bool owner_says;                   // the showing owner's answer
  std::vector<std::uint8_t> answer;  // the joiner's answer frame
  std::string hello;                 // the joiner's hello frame ("" for a sound one)
  std::string closing_why;           // "" when the device is kept
  // The text recorded for answer_join. It stays "ok" when a side says no, because that is a proper
  // end of the exchange; only a frame or hello that breaks the protocol gives an error text.
  std::string outcome = "ok";
};

// Returns the showing client's closing event.
awaitable<json> run_exchange(Showing& s, const Exchange& c, Endpoint from) {
  // Each exchange uses up its invite, so a new one is put up first.
  co_await show_invite(s, std::chrono::steady_clock::now() + 600s);
  auto j = co_await dial(from, s.at);
  CO_ASSERT_JSON(j);
  auto key = co_await check_code(*j, s, kCode);
  CO_ASSERT_JSON(key);
  json pictures = co_await next_event(s);
  // Both sides hold the same key after a good code, so the pictures worked out from the joiner's
  // key must equal those the node sent its owner.
  EXPECT_EQ(pictures, pictures_event(from.id().to_string(), *key)) << c.name;
  EXPECT_EQ(pictures["pictures"].size(), 3u);
  // The owner's decision goes in before the joiner's answer is written; the node passes it on as
  // its own answer frame, read below.
  auto sent = co_await s.decisions->send(c.owner_says);
  EXPECT_TRUE(sent);

  // The answer and the hello are both written before anything is read. The node's own answer and
  // hello are expected in every case, even when the joiner's frames are bad.
  auto wrote = co_await join::write_frame(j->send, c.answer);
  EXPECT_TRUE(wrote);
  std::string hello = c.hello;
  // An empty string stands for a sound hello, so this table can't express a hello of zero bytes.
  // The sound one carries the joiner's own address, whose key matches the connection.
  if (hello.empty()) {
    join::Hello mine{"Mini", "mac", e2e::addr_of(from), "macos"};
    hello = mine.to_json_text();
  }
  wrote = co_await join::write_frame(j->send, hello);
  EXPECT_TRUE(wrote);
  // An answer frame holds at most one byte: 1 for yes, 0 for no.
  auto their_answer = co_await join::read_frame(j->recv, 1);
  CO_ASSERT_JSON(their_answer);
  EXPECT_EQ(*their_answer,
            std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.owner_says ? 1 : 0)})
      << c.name;
  auto their_hello = co_await join::read_frame(j->recv, 8192);
  CO_ASSERT_JSON(their_hello);
  auto read = join::Hello::from_json_text(support::as_text(*their_hello));
  CO_ASSERT_JSON(read);
  EXPECT_EQ(read->name, "shower");
  EXPECT_EQ(read->system, "macos");
  EXPECT_EQ(read->addr.id, s.at.id);
  auto finished = co_await j->send.finish();
  (void)finished;

  json closing = co_await next_event(s);
  const std::string peer = from.id().to_string();
  if (c.closing_why.empty()) {
    EXPECT_EQ(closing["ev"], "done") << c.name;
    EXPECT_EQ(closing["id"], peer);
    EXPECT_EQ(closing["joined"], "Mini");
    // A store that can't be read counts as no device found, which fails the check below.
    auto kept = store::find(peer).value_or(std::nullopt);
    EXPECT_TRUE(kept) << c.name;
    if (kept) {
      EXPECT_EQ(kept->name, "Mini");
      EXPECT_EQ(kept->system, "macos");
      EXPECT_EQ(kept->addr, e2e::addr_of(from));
    }
  } else {
    EXPECT_EQ(closing, (json{{"ev", "ended"}, {"why", c.closing_why}})) << c.name;
    EXPECT_FALSE(store::find(peer).value_or(std::nullopt)) << c.name;
  }
  auto info = co_await j->connection.closed();
  // The connection closes with 0 and "joined" even when nothing was kept, so the joiner can't take
  // the close as proof of a pairing.
  EXPECT_EQ(info.code, 0u) << c.name;
  EXPECT_EQ(info.reason, "joined") << c.name;
  bool still = co_await showing(*s.node);
  EXPECT_FALSE(still) << c.name;
  co_await outcomes_reach(s, 1);
  CO_ASSERT_JSON(s.outcomes->size() == 1u);
  EXPECT_EQ(s.outcomes->back(), c.outcome) << c.name;
  // Lets another exchange on the same node count its outcomes from one again.
  s.outcomes->clear();
  co_return closing;
}

TEST_F(JoinAnswerTest, AnswersAndHellosDecideWhatIsKept) {
  const std::string differ = "one side said the pictures differ; nothing kept";
  // Only a single byte 1 means yes. An empty frame or a byte 2 is read as no and ends like an
  // owner's refusal, while two bytes exceed the one-byte limit and are an error. The hello of 8193
  // spaces is one byte over its limit of 8192.
  const std::vector<Exchange> cases = {
      {"both yes", true, {1}, "", ""},
      {"the owner says no", false, {1}, "", differ},
      {"an empty answer is no", true, {}, "", differ},
      {"a byte other than 1 is no", true, {2}, "", differ},
      {"an answer of two bytes",
       true,
       {1, 1},
       "",
       "a frame of 2 bytes is too big",
       "a frame of 2 bytes is too big"},
      {"a hello over 8192 bytes",
       true,
       {1},
       std::string(8193, ' '),
       "a frame of 8193 bytes is too big",
       "a frame of 8193 bytes is too big"},
      {"a hello that names another key",
       true,
       {1},
       join::Hello{"Mini", "mac", varrow::EndpointAddr(varrow::SecretKey::generate().public_key()),
                   "macos"}
           .to_json_text(),
       "the other device's hello names another key than its connection",
       "the other device's hello names another key than its connection"},
  };
  // The device kept by the first case stays in the shared store, so each case looks for its own
  // joiner's key and not for an empty list.
  for (const auto& c : cases) {
    with_node([&](Showing& s) -> awaitable<void> {
      Endpoint from = co_await joiner_endpoint();
      co_await run_exchange(s, c, from);
      co_await from.close();
    });
  }
}

Exchange kept_case() {
  return {"both yes", true, {1}, "", ""};
}

TEST_F(JoinAnswerTest, AKeptJoinTakesThePlaceOfTheOldPairingAndLeavesTheForgottenList) {
  with_node([&](Showing& s) -> awaitable<void> {
    Endpoint from = co_await joiner_endpoint();
    const std::string peer = from.id().to_string();
    const std::string old_key = varrow::SecretKey::generate().public_key().to_string();
    // The old entry has another key, and its name differs from the joiner's "Mini" in letter case,
    // yet the join is expected to treat it as the same computer.
    store::Device old{.id = old_key, .name = "mini", .kind = "mac", .added = 5, .system = "macos"};
    EXPECT_TRUE(store::keep(old));
    // The joiner's key starts out on the forgotten list. The join must take it off and put the
    // replaced key on, so the list goes from the new key alone to the old key alone.
    EXPECT_TRUE(store::write_forgotten({peer}));

    const Exchange both_yes = kept_case();
    json done = co_await run_exchange(s, both_yes, from);
    EXPECT_EQ(done["replaced"], (json{{"id", old_key}, {"name", "mini"}}));
    EXPECT_FALSE(store::find(old_key).value_or(std::nullopt));
    auto kept = store::find(peer).value_or(std::nullopt);
    CO_ASSERT_TRUE(kept);
    // The new entry remembers which key it took over from.
    EXPECT_EQ(kept->replaces, old_key);
    EXPECT_EQ(store::forgotten(), std::vector<std::string>{old_key});
    co_await from.close();
  });
}

}  // namespace
}  // namespace qiv_p2p::serve
