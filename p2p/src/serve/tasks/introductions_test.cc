/*
 * Runs introductions and call signals from a real local service against a bare peer whose answers
 * each test scripts. The fixture binds the peer and stores its record as an own device, so the
 * code under test finds and dials it as it would any other. Peer coroutines run beside the test
 * and report through shared state: a string for the list they heard, or a locked `Signals` for
 * messages and connections. A signal counts as sent before the peer has read it, so those tests
 * poll for its arrival.
 */
#include "serve/tasks/introductions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/people.h"
#include "base/store.h"
#include "serve/answer/meet.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/control/testing/local_service.h"
#include "serve/protocols.h"
#include "support/async/testing/run.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {
namespace {

using qiv_p2p_base::store::Device;
using ::testing::HasSubstr;
namespace store = qiv_p2p_base::store;

// A LocalService and one bare peer that answers on the protocols a test
// gives it, kept as one of the node's own devices.
class PeerTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in here returns from this helper only, not from the test that called it.
  void bind_peer(std::vector<std::string> alpns, std::string name = "peer") {
    auto bound = service.run(testing::bind_raw_peer(std::move(alpns)));
    ASSERT_TRUE(bound) << bound.error().to_string();
    peer.emplace(std::move(*bound));
    device = testing::device_record(*peer, std::move(name));
    ASSERT_TRUE(store::keep(device));
  }
  void TearDown() override {
    // A test may fail before it has bound a peer, so there may be nothing to close.
    if (peer) service.run(peer->close());
  }

  testing::LocalService service;
  std::optional<varrow::endpoint::Endpoint> peer;
  Device device;
};

// The peer's side of a meet exchange: reads the node's list into `heard`
// and answers with `answer` (nothing at all when empty).
Task<void> meet_answer(varrow::endpoint::Endpoint peer, std::string answer,
                       std::shared_ptr<std::string> heard) {
  auto incoming = co_await peer.accept().wait();
  if (!incoming) co_return;
  auto connection = co_await std::move(*incoming).wait();
  if (!connection) co_return;
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return;
  auto list = co_await read_to_end(*connection, *stream, kMeetListLimit);
  if (list) *heard = std::move(*list);
  // With no answer the stream is left unfinished, and the node's wait for a list has to end some
  // other way.
  if (!answer.empty()) {
    auto wrote = co_await connection->write_all(*stream, support::as_bytes(answer));
    (void)wrote;
    auto finished = co_await connection->finish(*stream);
    (void)finished;
  }
  // Holds on to the connection until it is closed, rather than letting go of it right after the
  // answer is written.
  co_await connection->closed();
}

// A device record of someone else's that nobody answers for.
Device record_elsewhere(std::string name) {
  Device d;
  d.id = varrow::SecretKey::generate().public_key().to_string();
  d.name = std::move(name);
  d.kind = "phone";
  d.added = 1;
  return d;
}

using IntroductionTest = PeerTest;

TEST_F(IntroductionTest, SendsItsListAndKeepsWhatTheOtherSideKnows) {
  bind_peer({std::string(alpn::kMeet)});
  Device third;
  third.id = varrow::SecretKey::generate().public_key().to_string();
  third.name = "third";
  third.kind = "desktop";
  Device self = device;
  self.added = 0;
  auto heard = std::make_shared<std::string>();
  // `third` is known to the peer alone, so finding it in the node's store afterwards shows that
  // the answer was merged.
  service->spawn("the peer", meet_answer(*peer, list_text({self, third}), heard));

  auto met = service.run(meet(service.node(), device));
  ASSERT_TRUE(met) << met.error().to_string();
  // The peer fills `heard` before it answers, so the text is complete once `meet` has succeeded.
  auto sent = store::devices_from_json(nlohmann::json::parse(*heard));
  ASSERT_TRUE(sent);
  // The list goes out before the peer's answer comes in, so `third` cannot be in it yet.
  ASSERT_EQ(sent->size(), 2u) << "this device, then the peer's own record";
  EXPECT_EQ(sent->front().id, service->endpoint.id().to_string());
  EXPECT_EQ((*sent)[1].id, device.id);

  auto kept = store::devices();
  EXPECT_TRUE(
      std::any_of(kept.begin(), kept.end(), [&](const Device& d) { return d.id == third.id; }));
}

TEST_F(IntroductionTest, ADeviceWithoutTheProtocolIsListedAsOlderOnceAndLeavesWhenItAnswers) {
  // The key is made here and used for both binds, so the updated peer has the same id as the one
  // on the older list.
  auto key = varrow::SecretKey::generate();
  auto bound = service.run(testing::bind_raw_peer({"qiv/e2e-other/1"}, key));
  ASSERT_TRUE(bound);
  peer.emplace(std::move(*bound));
  device = testing::device_record(*peer, "oldie");
  ASSERT_TRUE(store::keep(device));

  // `meet` only reports the error and lists nothing, so the first `introduce` below still finds
  // the device unlisted.
  auto met = service.run(meet(service.node(), device));
  ASSERT_FALSE(met);
  EXPECT_THAT(met.error().to_string(), HasSubstr("known protocol"));

  auto changes = service->changed.subscribe();
  ::testing::internal::CaptureStderr();
  // The first run lists the device, prints the line and raises a change. The second finds it
  // listed and does none of these.
  service.run(introduce(service.node(), device));
  service.run(introduce(service.node(), device));
  std::string log = ::testing::internal::GetCapturedStderr();
  // The list belongs to the whole process, so this exact comparison relies on no earlier test
  // having left a key on it. This test takes its own key off again at the end.
  EXPECT_EQ(older_devices(), std::vector<std::string>{device.id});
  const std::string line =
      " oldie runs an qiv-p2p from before introductions: no introductions with it until it's "
      "updated "
      "(tools/p2p-update)\n";
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once";
  EXPECT_TRUE(changes.try_recv());
  EXPECT_FALSE(changes.try_recv()) << "one change";

  // Updated: the same device now answers introductions.
  service.run(peer->close());
  auto updated = service.run(testing::bind_raw_peer({std::string(alpn::kMeet)}, key));
  ASSERT_TRUE(updated);
  peer.emplace(std::move(*updated));
  // The rebound endpoint gets a new record, kept under the same id, so that the next dial uses its
  // current details.
  device = testing::device_record(*peer, "oldie");
  ASSERT_TRUE(store::keep(device));
  Device self = device;
  self.added = 0;
  service->spawn("the peer",
                 meet_answer(*peer, list_text({self}), std::make_shared<std::string>()));
  service.run(introduce(service.node(), device));
  EXPECT_TRUE(older_devices().empty());
  EXPECT_TRUE(changes.try_recv()) << "no longer older";
}

TEST_F(IntroductionTest, AnAnswerThatIsNotAListFailsTheIntroduction) {
  bind_peer({std::string(alpn::kMeet)});
  auto heard = std::make_shared<std::string>();
  service->spawn("the peer", meet_answer(*peer, "not json", heard));
  auto met = service.run(meet(service.node(), device));
  ASSERT_FALSE(met);
  EXPECT_THAT(met.error().to_string(), HasSubstr("the list is not JSON"));
  EXPECT_FALSE(heard->empty()) << "the list went out first";
}

// What a bare peer answering call signals saw.
struct Signals {
  std::mutex lock;
  int connections = 0;
  std::vector<std::string> messages;
  // Keeps the peer's end of each connection, so a test can close it from that side.
  std::vector<varrow::endpoint::Connection> open;
};

Task<void> take_signals(varrow::endpoint::Connection connection, std::shared_ptr<Signals> seen) {
  while (true) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return;
    // Allows 61441 bytes, one more than the node agrees to send, so the reader's bound is not what
    // limits a message of exactly 61440.
    auto message = co_await read_to_end(connection, *stream, kSignalLimit + 1);
    if (!message) co_return;
    // Taken only after the awaits and released at the end of each round, so the mutex is never
    // held while the coroutine is suspended.
    std::lock_guard guard(seen->lock);
    seen->messages.push_back(std::move(*message));
  }
}

Task<void> answer_signals(varrow::endpoint::Endpoint peer, std::shared_ptr<Signals> seen) {
  while (true) {
    auto incoming = co_await peer.accept().wait();
    if (!incoming) co_return;
    auto connection = co_await std::move(*incoming).wait();
    // One failed handshake is skipped; the loop ends only when the endpoint hands out no more
    // connections.
    if (!connection) continue;
    {
      std::lock_guard guard(seen->lock);
      ++seen->connections;
      seen->open.push_back(*connection);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Reading runs in a coroutine of its own, because a kept connection stays open and would
    // otherwise stop the loop from accepting the next one.
    boost::asio::co_spawn(executor, take_signals(*connection, seen), boost::asio::detached);
  }
}

class SignalTest : public PeerTest {
 protected:
  void SetUp() override {
    // The capital letter matters: the tests address this device as "peer" and "PEER", so a match
    // has to ignore case.
    bind_peer({std::string(alpn::kVcall)}, "Peer");
    service->spawn("the peer", answer_signals(*peer, seen));
  }
  support::Result<nlohmann::json> send(std::string to, nlohmann::json msg) {
    return service.run(vcall_send(*service, std::move(to), std::move(msg)));
  }
  std::vector<std::string> messages() {
    std::lock_guard guard(seen->lock);
    return seen->messages;
  }
  int connections() {
    std::lock_guard guard(seen->lock);
    return seen->connections;
  }

  std::shared_ptr<Signals> seen = std::make_shared<Signals>();
};

TEST_F(SignalTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string to;
    nlohmann::json msg;
    std::string error;
  };
  // The last case is one byte over the limit: 61439 letters and the two JSON quotes make 61441.
  const std::vector<Case> cases = {
      {"", nlohmann::json::object(), "call whom?"},
      {"nobody", nlohmann::json::object(), "nobody isn't one of your devices or people"},
      {"peer", std::string(kSignalLimit - 1, 'x'), "too big"},
  };
  for (const auto& c : cases) {
    auto sent = send(c.to, c.msg);
    ASSERT_FALSE(sent) << c.to;
    EXPECT_EQ(sent.error().to_string(), c.error);
  }
  // All three refusals come before the dial, so the peer never sees a connection.
  EXPECT_EQ(connections(), 0);
}

TEST_F(SignalTest, FindsTheOwnDeviceByNameInAnyCaseOrKeyPrefixAndKeepsOneConnection) {
  // Shares the peer's name but has no endpoint behind it, so choosing the person first would make
  // the send fail.
  Device namesake = record_elsewhere("peer");
  ASSERT_TRUE(qiv_p2p_base::people::keep(namesake));
  auto sent = send("PEER", {{"t", "ring"}});
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, (nlohmann::json{{"sent", "Peer"}}))
      << "the own device comes before the person's";

  std::string largest(kSignalLimit - 2, 'x');  // with its quotes, exactly the limit
  // One character of the key is enough, since own devices are searched before people even if the
  // namesake's key starts with the same one.
  sent = send(device.id.substr(0, 1), largest);
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(support::async::testing::eventually([&] { return messages().size() == 2; }));
  EXPECT_EQ(messages()[0], R"({"t":"ring"})");
  EXPECT_EQ(messages()[1].size(), kSignalLimit);
  EXPECT_EQ(connections(), 1) << "one kept connection for every signal";
}

TEST_F(SignalTest, AClosedConnectionIsNotUsedAgain) {
  ASSERT_TRUE(send("peer", 1));
  ASSERT_TRUE(support::async::testing::eventually([&] { return messages().size() == 1; }));
  {
    std::lock_guard guard(seen->lock);
    for (auto& c : seen->open) c.close(0, "gone");
  }
  // Counts the entries under the service's own lock, as its watcher may be erasing one at the same
  // time.
  auto kept = [&] {
    return service.run([](Service& node) -> Task<std::size_t> {
      auto guard = co_await node.calls_lock.lock();
      co_return node.calls.size();
    }(*service));
  };
  // Waits for the watcher to empty the map before sending again. Without this the second send
  // could succeed through its retry and the test would not show that the watcher works.
  ASSERT_TRUE(support::async::testing::eventually([&] { return kept() == 0; }))
      << "a closed connection leaves the kept ones";
  auto sent = send("peer", 2);
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(support::async::testing::eventually([&] { return messages().size() == 2; }));
  EXPECT_EQ(messages().back(), "2");
  // One connection from before the close and one dialled afresh for the second message.
  EXPECT_EQ(connections(), 2);
}

}  // namespace
}  // namespace qiv_p2p::serve
