/*
 * Checks the merge of a received device list in two ways: `take_list` called directly on bytes
 * made by `list_text`, and `answer_meet` run over a loopback connection. Both fixtures own a local
 * service and put records in the device store before each test, so the sizes the tests expect
 * include those records. The direct tests also subscribe to the service's changes, which shows
 * whether a merge announced anything. In the connection tests the answering side runs as a spawned
 * task and hands its status back through a oneshot, while the test body plays the dialer and reads
 * the reply.
 */
#include "serve/answer/meet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/build_text.h"
#include "serve/control/testing/local_service.h"
#include "serve/protocols.h"
#include "support/async/oneshot.h"

namespace qiv_p2p::serve {
namespace {

using qiv_p2p_base::store::Device;
using ::testing::HasSubstr;
namespace store = qiv_p2p_base::store;

// The text of a newly generated key, so that an entry built with it passes as a device id. It
// differs on each run, which is why the tests compare against the record's `id` and not a literal.
std::string fresh_key() {
  return varrow::SecretKey::generate().public_key().to_string();
}

// The default id is evaluated at each call, so two records made without one are two different
// devices. `added` is a fixed 7, easy to tell from the 0 of a self-description and from a time
// taken during the test.
Device record(std::string name, std::string id = fresh_key()) {
  Device device;
  device.id = std::move(id);
  device.name = std::move(name);
  device.kind = "laptop";
  device.added = 7;
  return device;
}

// The pointer goes into `list` and is good only while that list lives; null means that no entry
// has the id.
const Device* find(const std::vector<Device>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// The store holds exactly two own devices, `sender` and `other`, when a test body starts; an
// expected size of 2 therefore means that nothing was added. `service` is declared first because
// the initializer of `changes` subscribes to it.
class TakeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::keep(sender));
    ASSERT_TRUE(store::keep(other));
  }
  support::Status take(const std::vector<Device>& list) {
    return take_list(service.node(), sender.id, list_text(list));
  }
  // Empties the receiver while counting, so each call gives the changes since the previous call
  // and a second merge can be judged alone.
  int notified() {
    int n = 0;
    while (changes.try_recv()) ++n;
    return n;
  }
  std::string me() const { return service->endpoint.id().to_string(); }

  testing::LocalService service;
  support::async::BroadcastReceiver<Changed> changes = service->changed.subscribe();
  // Unlike `other`, this record has an address and a system, so a test can see whether an entry
  // lacking them wipes the stored values. The id comes from a generated key, so parsing it back
  // gives a key to dereference.
  Device sender = [] {
    Device d = record("sender");
    d.addr = varrow::EndpointAddr(*varrow::PublicKey::from_str(d.id));
    d.addr->addrs.insert(varrow::TransportAddr(varrow::SocketAddr::v4({127, 0, 0, 1}, 1)));
    d.system = "macos";
    return d;
  }();
  Device other = record("other");
};

// The list holds one entry of each known kind: the receiver itself, the sender, and a third device
// already stored. Only the sender may speak for its own record, so `other` keeps its name although
// the list gives it a new one.
TEST_F(TakeListTest, TheSendersEntryRefreshesItsRecordAndNothingElseKnownChanges) {
  Device self = record("me-as-they-know-it", me());
  Device renamed = sender;
  renamed.name = "sender-renamed";
  // The address and the system are left out on purpose: fields absent from the entry must not
  // clear what is stored, while the name and the build, which are present, must be taken.
  renamed.addr.reset();
  renamed.system.reset();
  renamed.build = "2026-11-26 b88293ea";
  Device other_changed = other;
  other_changed.name = "not-from-them";
  ASSERT_TRUE(take({self, renamed, other_changed}));

  auto now = store::devices();
  EXPECT_EQ(now.size(), 2u);
  EXPECT_FALSE(find(now, me())) << "this device is never kept from a list";
  const Device* s = find(now, sender.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "sender-renamed");
  EXPECT_EQ(s->build, renamed.build);
  EXPECT_EQ(s->addr, sender.addr) << "an entry without an address keeps the stored one";
  EXPECT_EQ(s->system, "macos");
  EXPECT_EQ(s->added, sender.added);
  EXPECT_EQ(find(now, other.id)->name, "other");
  EXPECT_EQ(notified(), 1);

  // The same entry again: the stored record already has this name and build, so the merge finds
  // nothing to write and must stay silent.
  ASSERT_TRUE(take({renamed}));
  EXPECT_EQ(notified(), 0) << "nothing new: nothing written, no change";
}

TEST_F(TakeListTest, ADeviceMetForTheFirstTimeIsKeptAndLogged) {
  Device fresh = record("fresh");
  // With 0 in the entry, a stored time at or after `before` can only have been set by the
  // receiving side.
  fresh.added = 0;
  auto before = store::now_ms();
  ::testing::internal::CaptureStderr();
  // The sender's entry equals its stored record, so the single change expected below comes from
  // `fresh`, and its second copy must not add another. The three records are `sender`, `other` and
  // `fresh`.
  ASSERT_TRUE(take({sender, fresh, fresh}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" met fresh (" + fresh.id.substr(0, 8) + ") through sender\n"));

  auto now = store::devices();
  const Device* kept = find(now, fresh.id);
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->added, before) << "added is when it was met here";
  EXPECT_EQ(now.size(), 3u) << "a device named twice is kept once";
  EXPECT_EQ(notified(), 1);
}

TEST_F(TakeListTest, AReplacementForgetsTheOldDeviceAndComesBackFromTheForgottenList) {
  Device old = record("old-laptop");
  ASSERT_TRUE(store::keep(old));
  Device successor = record("new-laptop");
  successor.replaces = old.id;
  // Both `successor` and `forgotten` are on the forgotten list before the merge. They differ in
  // that `successor` names a stored device in `replaces`, and that alone brings it back.
  ASSERT_TRUE(store::forget(successor.id));
  Device forgotten = record("gone");
  ASSERT_TRUE(store::forget(forgotten.id));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(take({successor, forgotten}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(" new-laptop (" + successor.id.substr(0, 8) +
                             ") took the place of the old old-laptop (" + old.id.substr(0, 8) +
                             "): forgotten here\n"));

  auto now = store::devices();
  EXPECT_FALSE(find(now, old.id));
  EXPECT_TRUE(find(now, successor.id)) << "taken off the forgotten list and kept";
  EXPECT_FALSE(find(now, forgotten.id)) << "forgotten and replacing nothing: not brought back";
  auto gone = store::forgotten();
  // The replaced device is not just dropped from the records but put on the forgotten list, so the
  // two ids have changed places: `old` is on it and `successor` is off it.
  EXPECT_NE(std::find(gone.begin(), gone.end(), old.id), gone.end());
  EXPECT_EQ(std::find(gone.begin(), gone.end(), successor.id), gone.end());
  EXPECT_NE(std::find(gone.begin(), gone.end(), forgotten.id), gone.end());
}

TEST_F(TakeListTest, EntriesPastTheFirst256AndEntriesThatAreNotKeysAreIgnored) {
  // Fills all 256 places with this device's own id, which is never kept, so the filler cannot
  // change the store. Entries 0 and 1 are then overwritten, and the push below puts `late` at
  // index 256, the first one past the limit.
  std::vector<Device> list(kMeetEntries, record("me", me()));
  Device bad = record("bad", "not-a-key");
  list.front() = bad;
  Device upper = record("upper", fresh_key());
  // The same key in upper case is not accepted as an id either: the store must still hold two
  // devices after the merge.
  std::transform(upper.id.begin(), upper.id.end(), upper.id.begin(), ::toupper);
  list[1] = upper;
  Device late = record("late");
  list.push_back(late);
  ASSERT_TRUE(take(list));
  auto now = store::devices();
  EXPECT_EQ(now.size(), 2u);
  EXPECT_FALSE(find(now, late.id)) << "the 257th entry";
}

TEST_F(TakeListTest, BytesThatAreNotAListOfDevicesChangeNothing) {
  // In order: no bytes, an object in place of an array, an array of a number, an object with
  // nothing but an id, and JSON cut off in the middle.
  for (std::string bytes : {"", "{}", "[1]", "[{\"id\":\"x\"}]", "[{\"id\":"}) {
    auto taken = take_list(service.node(), sender.id, bytes);
    EXPECT_FALSE(taken) << bytes;
  }
  EXPECT_EQ(store::devices().size(), 2u);
  EXPECT_EQ(notified(), 0);
}

// The answering side over a real connection: a bare endpoint that is an
// own device dials the node and plays the dialer.
class AnswerMeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = service.run(testing::bind_raw_peer({}));
    ASSERT_TRUE(bound) << bound.error().to_string();
    peer.emplace(std::move(*bound));
    // Stored under the name "dialer", so that a later entry with another name shows whether the
    // merge took place.
    ASSERT_TRUE(store::keep(testing::device_record(*peer, "dialer")));
  }
  // Closing runs on the service, so it has to happen while `service` still exists; there is no
  // peer to close when binding failed in `SetUp`.
  void TearDown() override {
    if (peer) service.run(peer->close());
  }

  struct Outcome {
    support::Status answered;
    support::Result<std::string> reply;
  };

  // The node's side, as its connection task runs it: the answer, then the
  // connection is let go.
  static Task<void> answering(std::shared_ptr<Service> node, std::string dialer,
                              support::async::OneshotSender<support::Status> done) {
    auto incoming = co_await node->endpoint.accept().wait();
    if (!incoming) co_return;
    auto accepted = co_await std::move(*incoming).wait();
    if (!accepted) {
      (void)done.send(support::Status(std::unexpected(accepted.error())));
      co_return;
    }
    auto answered = co_await answer_meet(node, *accepted, dialer);
    accepted->close(0, "done");
    (void)done.send(std::move(answered));
  }

  // Sends `bytes` as the dialer's list and reads the node's answer.
  Outcome exchange(std::string bytes) {
    // The lambda captures nothing and takes what it needs as parameters: these live in the
    // coroutine's frame, so the data stays valid across each suspension.
    return service.run([](std::shared_ptr<Service> node, varrow::endpoint::Endpoint dialer,
                          std::string bytes) -> Task<Outcome> {
      Outcome outcome;
      auto [done, answered] = support::async::oneshot<support::Status>();
      // Started before the dial, so that someone is there to accept the connection while this
      // coroutine waits in `connect`.
      node->spawn("the test's answer", answering(node, dialer.id().to_string(), std::move(done)));
      auto connection =
          co_await dialer.connect(testing::loopback_addr(node->endpoint), std::string(alpn::kMeet));
      if (!connection) {
        outcome.reply = std::unexpected(connection.error());
        co_return outcome;
      }
      auto stream = co_await connection->open_bi();
      if (!stream) {
        outcome.reply = std::unexpected(stream.error());
        co_return outcome;
      }
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size());
      // The results of the write and the finish are dropped because the node may give up on the
      // list before all of it is sent; the reply and the status tell the outcome. The finish marks
      // the end of the list, which has no length or terminator of its own.
      auto wrote = co_await connection->write_all(*stream, data);
      auto finished = co_await connection->finish(*stream);
      (void)wrote;
      (void)finished;
      // Reads up to twice the list limit, so this reader's bound is not what decides the outcome.
      outcome.reply = co_await read_to_end(*connection, *stream, kMeetListLimit * 2);
      connection->close(0, "bye");
      // The merge comes after the reply, so having read the reply does not mean that the store is
      // settled; the status does.
      auto status = co_await answered.recv();
      if (status) {
        outcome.answered = std::move(*status);
      } else {
        outcome.answered = std::unexpected(status.error());
      }
      co_return outcome;
    }(service.node(), *peer, std::move(bytes)));
  }

  testing::LocalService service;
  std::optional<varrow::endpoint::Endpoint> peer;
};

TEST_F(AnswerMeetTest, AnswersWithItsOwnListAndMergesTheDialers) {
  Device dialer = testing::device_record(*peer, "dialer-renamed");
  Device known = record("known");
  ASSERT_TRUE(store::keep(known));
  auto outcome = exchange(list_text({dialer}));
  ASSERT_TRUE(outcome.answered) << outcome.answered.error().to_string();
  ASSERT_TRUE(outcome.reply) << outcome.reply.error().to_string();

  auto answer = store::devices_from_json(nlohmann::json::parse(*outcome.reply));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 3u) << "this device, then its two own devices";
  const Device& self = answer->front();
  EXPECT_EQ(self.id, service->endpoint.id().to_string());
  EXPECT_EQ(self.name, "here");
  EXPECT_EQ(self.added, 0u);
  EXPECT_EQ(self.build, std::string(kBuild));
  EXPECT_EQ(self.system, "macos");
  EXPECT_FALSE(self.replaces);
  EXPECT_EQ(self.addr, service->endpoint.addr());
  EXPECT_EQ((*answer)[1].name, "dialer") << "the list is made before the merge";
  EXPECT_EQ((*answer)[2].id, known.id);

  // The temporary list lives until the comparison is done, so the pointer into it is still good
  // here.
  EXPECT_EQ(find(store::devices(), dialer.id)->name, "dialer-renamed");
}

TEST_F(AnswerMeetTest, AListOverTheLimitIsRefusedBeforeAnythingIsSent) {
  // 262145 spaces, one byte over the limit. The expected error text shows that the size stopped it
  // and not the JSON parser.
  auto outcome = exchange(std::string(kMeetListLimit + 1, ' '));
  ASSERT_FALSE(outcome.answered);
  EXPECT_EQ(outcome.answered.error().to_string(), "more than 262144 bytes");
  // Depending on how the stream ended, the dialer sees a read error or an empty reply; both mean
  // that no list went out.
  EXPECT_TRUE(!outcome.reply || outcome.reply->empty()) << "nothing was sent back";
}

TEST_F(AnswerMeetTest, AListThatIsNotOneChangesNothingHereButGetsTheAnswer) {
  // The bytes are valid JSON but the id is a number. The reply goes out before the list is merged,
  // so the dialer still gets a full answer while the status carries the error.
  auto outcome = exchange("[{\"id\": 5}]");
  EXPECT_FALSE(outcome.answered);
  ASSERT_TRUE(outcome.reply);
  EXPECT_TRUE(store::devices_from_json(nlohmann::json::parse(*outcome.reply)));
  EXPECT_EQ(find(store::devices(), peer->id().to_string())->name, "dialer");
}

}  // namespace
}  // namespace qiv_p2p::serve
