// The help ask as the helper's device receives it: a bare peer kept as a
// person's device takes the call signal, which carries the note cut to 500
// characters and this computer's facts from the real checker.
#include "serve/features/help.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/people.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/control/testing/local_service.h"
#include "serve/control/testing/memory_lines.h"
#include "serve/protocols.h"
#include "serve/tasks/introductions.h"

namespace qiv_p2p::serve {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Filled by the listening task and read by the test's own thread, so both take the lock around
// `messages`.
struct Heard {
  std::mutex lock;
  std::vector<std::string> messages;
};

// Every unidirectional stream of every connection, read whole.
Task<void> listen(varrow::endpoint::Endpoint peer, std::shared_ptr<Heard> heard) {
  // Ends when accept yields no further connection. A connection that fails to set up is skipped,
  // and a failed stream or read moves on to the next connection. Connections are read one after
  // another, not side by side.
  for (;;) {
    auto incoming = co_await peer.accept().wait();
    if (!incoming) co_return;
    auto connection = co_await std::move(*incoming).wait();
    if (!connection) continue;
    for (;;) {
      auto stream = co_await connection->accept_uni();
      if (!stream) break;
      auto message = co_await read_to_end(*connection, *stream, kSignalLimit + 1);
      if (!message) break;
      // Taken after the read is complete, so the mutex isn't held over a co_await, where the
      // coroutine could resume on another thread.
      std::lock_guard guard(heard->lock);
      heard->messages.push_back(std::move(*message));
    }
  }
}

TEST(HelpAsk, TheHelperGetsTheNoteAndTheCheckersFacts) {
  testing::LocalService service("desk");
  qiv_p2p_base::testing::EnvGuard env;
  // The real checker, beside qiv-p2p.
  env.set("QIV_CHECK", (std::filesystem::path(QIV_P2P_PROGRAM).parent_path() / "qiv-check").string());
  // The ask travels as a call signal, so the peer has to offer the call protocol to be reached.
  auto bound = service.run(testing::bind_raw_peer({std::string(alpn::kVcall)}));
  ASSERT_TRUE(bound) << bound.error().to_string();
  auto peer = std::move(*bound);
  // The command names its target "carol", so her record must be kept before the ask is sent.
  ASSERT_TRUE(qiv_p2p_base::people::keep(testing::device_record(peer, "carol")));
  auto heard = std::make_shared<Heard>();
  service->spawn("the helper", listen(peer, heard));

  std::string note;
  // 600 characters make 1200 bytes, over the 500 characters a note may carry.
  for (int i = 0; i < 600; ++i) note += "é";
  auto events = service.run(testing::command(
      service.node(), {{"cmd", "help-ask"}, {"to", "carol"}, {"note", note}}));
  ASSERT_EQ(events.size(), 1u);
  const json done = events[0];
  ASSERT_EQ(done.value("ev", ""), "done") << done;
  EXPECT_EQ(done["asked"], "carol");
  const json facts = done["facts"];
  EXPECT_EQ(facts["computer"], "desk");
  // An object rules out the two other outcomes: null when the checker gave no JSON, and the text
  // "too big to send".
  ASSERT_TRUE(facts["check"].is_object()) << facts;
  EXPECT_TRUE(facts["check"].contains("facts")) << facts["check"];
  EXPECT_LE(facts.dump().size(), 48u * 1024);

  // The listener stores the message on its own schedule, so the command's answer doesn't mean it
  // is in the list yet. The lock is released between polls to let the listener in.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard guard(heard->lock);
        return !heard->messages.empty();
      },
      30s));
  std::lock_guard guard(heard->lock);
  json message = json::parse(heard->messages[0]);
  EXPECT_EQ(message["t"], "help-ask");
  // 500 characters of two bytes each are the first 1000 bytes of the note.
  EXPECT_EQ(message["note"], note.substr(0, 1000));
  // The facts shown to the asker are the ones the helper receives, not a second run of the checker
  // with other values.
  EXPECT_EQ(message["facts"], facts);
  service.run(peer.close());
}

TEST(HelpPhoneLink, WithoutARelayThereIsNoLink) {
  testing::LocalService service("desk");
  auto events = service.run(testing::command(service.node(), {{"cmd", "help-phone-link"}}));
  // A refusal is also a single event, with its reason in "why".
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("why", ""), "no relay yet: a phone reaches this computer through one")
      << events[0];
  // With no asks received the list is an empty array, not null or an error.
  events = service.run(testing::command(service.node(), {{"cmd", "help-asks"}}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json({{"ev", "done"}, {"asks", json::array()}}));
}

}  // namespace
}  // namespace qiv_p2p::serve
