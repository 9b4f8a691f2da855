// The giving side of the versions exchange against a taker in the test's
// own process that answers what the test gives it: every object the taker
// lacks in frames, a folder with no version not offered, and the taker's
// errors and silence.
#include "serve/features/versions_give.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/env_guard.h"
#include "p2p-versions/act.h"
#include "p2p-versions/exchange.h"
#include "serve/answer/stream_reader.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/control/testing/local_peer.h"
#include "serve/control/testing/local_service.h"
#include "serve/protocols.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;
using namespace std::chrono_literals;


// What the taker saw: the offer, the kinds of the frames, whether the end
// byte came.
struct Seen {
  // Stays null when no offer line was read.
  json offer;
  // In order of arrival, each added only once its content was read whole.
  std::vector<int> kinds;
  bool ended = false;
  // Set as soon as a stream is accepted, before anything is read from it, so a test can tell an
  // unopened stream from a silent exchange.
  bool streamed = false;
};

// The taker: answers the offer with `first` (nothing at all when empty),
// reads the frames and answers `last`.
Task<Seen> taker(Endpoint endpoint, std::string first, std::string last) {
  // Each early exit returns what was seen so far, so a broken step shows up as missing values in
  // the test's checks, not as an error from the taker.
  Seen seen;
  auto incoming = co_await endpoint.accept().wait();
  if (!incoming) co_return seen;
  auto connection = co_await std::move(*incoming).wait();
  if (!connection) co_return seen;
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return seen;
  seen.streamed = true;
  StreamReader reader(*connection, *stream);
  auto offer = co_await reader.line(1 << 20);
  if (offer && *offer) seen.offer = json::parse(**offer, nullptr, false);
  // Silence lasts until the giving side closes the connection, which give_to does once give has
  // returned.
  if (first.empty()) {
    (void)co_await connection->closed();
    co_return seen;
  }
  (void)co_await connection->write_all(*stream, support::as_bytes(first));
  for (;;) {
    std::string head;
    auto kind = co_await reader.exact(1, head);
    if (!kind) break;
    // The end byte stands alone: no length follows it.
    if (head[0] == 0) {
      seen.ended = true;
      break;
    }
    std::string length, content;
    auto length_read = co_await reader.exact(8, length);
    if (!length_read) break;
    std::uint64_t n = 0;
    // The length is eight bytes, highest first: a tail of 01 02 after zeros makes n 1, then 1 *
    // 256 + 2 = 258. The bytes are read as unsigned because a negative char would fill the upper
    // bits of n with ones.
    for (unsigned char c : length) n = (n << 8) | c;
    auto content_read = co_await reader.exact(n, content);
    if (!content_read) break;
    seen.kinds.push_back(head[0]);
  }
  (void)co_await connection->write_all(*stream, support::as_bytes(last));
  (void)co_await connection->finish(*stream);
  (void)co_await support::async::timeout(5s, connection->closed());
  co_return seen;
}

// Runs both sides in one process: node_ gives and taker_ supplies the endpoint that the taker
// coroutine answers on. Each test has its own scratch folder, which is also HOME, so the folders
// it keeps lie directly below it.
class Giving : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qiv-give-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer;
    // canonical then resolves links in the path of the temporary folder.
    scratch_ = fs::canonical(::mkdtemp(tmpl.data()));
    env_.set("HOME", scratch_.string());
    taker_.emplace(node_, std::vector<std::string>{std::string(alpn::kVersions)});
    ASSERT_TRUE(taker_->bound());
  }
  void TearDown() override {
    // The peer goes before the scratch folder is removed, and the error code keeps a failed
    // removal from throwing out of TearDown.
    taker_.reset();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // Returns the id of the version that the keep made, or an empty string when the keep failed or
  // its answer holds no version object. A failure is recorded but does not stop the test.
  std::string keep(const std::string& name, bool with_file = true) {
    fs::create_directories(scratch_ / name);
    if (with_file) std::ofstream(scratch_ / name / "a.txt") << "a";
    auto kept = qiv_p2p_versions::act({{"op", "keep"}, {"folder", (scratch_ / name).string()}});
    EXPECT_TRUE(kept) << kept.error().to_string();
    return kept && (*kept)["version"].is_object() ? (*kept)["version"]["id"].get<std::string>()
                                                  : std::string();
  }

  // Runs one whole exchange and returns what give answered together with what the taker saw. The
  // taker's two replies are passed as raw text, so the caller supplies the newline that ends each
  // line.
  std::pair<support::Result<json>, Seen> give_to(std::string root, std::string first,
                                                 std::string last) {
    auto node = node_.node();
    // The lambda captures nothing and takes all it needs as parameters, so the values live in the
    // coroutine's own frame across its suspensions.
    return node_.run([](std::shared_ptr<Service> node, Endpoint taker, std::string root,
                        std::string first,
                        std::string last) -> Task<std::pair<support::Result<json>, Seen>> {
      // The taker is started before the connect, since both sides must run for the connection to
      // come about. The full name is needed because the parameter taker hides the function.
      auto taking =
          support::async::spawn_task(node->executor, ::qiv_p2p::serve::taker(taker, first, last));
      auto connection = co_await node->endpoint.connect(testing::loopback_addr(taker),
                                                        std::string(alpn::kVersions));
      if (!connection)
        co_return std::pair{support::Result<json>(std::unexpected(connection.error())), Seen{}};
      auto given = co_await give(node, *connection, root);
      // Closing must come before the join: a silent taker waits for the close without a limit, and
      // one that was offered no stream is still waiting in accept_bi.
      connection->close(0, "");
      auto seen = co_await taking.join();
      co_return std::pair{std::move(given), seen ? std::move(*seen) : Seen{}};
    }(node, taker_->endpoint(), std::move(root), std::move(first), std::move(last)));
  }

  qiv_p2p_base::testing::EnvGuard env_;
  testing::LocalService node_{"desk"};
  std::optional<testing::LocalPeer> taker_;
  fs::path scratch_;
};

TEST_F(Giving, EveryObjectTheTakerLacksThenTheEnd) {
  const std::string root = keep("docs");
  // A have line without "have" counts as none held.
  auto [given, seen] = give_to(root, "{}\n",
                               R"({"how":"new","kept_both":[]})"
                               "\n");
  ASSERT_TRUE(given) << given.error().to_string();
  // The taker's answer comes back unchanged but for sent, which give adds from its own count of
  // the objects written.
  EXPECT_EQ(*given, json({{"how", "new"}, {"kept_both", json::array()}, {"sent", 3}}));
  EXPECT_EQ(seen.kinds, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.offer["folder"], "docs");
  // The folder has a single version, so its head and its root are the same id.
  EXPECT_EQ(seen.offer["head"], root);
  EXPECT_EQ(seen.offer["root"], root);

  // Holding the version already: only the end byte.
  auto [again, seen_again] = give_to(root, qiv_p2p_versions::line_of({{"have", {root, 7}}}),
                                     R"({"how":"same"})"
                                     "\n");
  ASSERT_TRUE(again) << again.error().to_string();
  // The have list also holds the number 7, which is no id; the exchange still succeeds and the
  // root beside it still counts as held.
  EXPECT_EQ((*again)["sent"], 0);
  EXPECT_TRUE(seen_again.kinds.empty());
  EXPECT_TRUE(seen_again.ended);
}

TEST_F(Giving, NothingYetAndTheTakersRefusals) {
  // A folder made for an offer whose objects never came: its root is known,
  // but it has no version to give, and no stream is opened for it.
  const std::string arrived(40, 'e');
  ASSERT_TRUE(qiv_p2p_versions::prepare({{"root", arrived}, {"folder", "arrived"}}, "laptop"));
  auto [nothing, nothing_seen] = give_to(arrived, "{}\n", "");
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_EQ(*nothing, json({{"how", "nothing yet"}}));
  // The taker did get a connection, but its accept_bi ended with the close, so streamed was not
  // set.
  EXPECT_FALSE(nothing_seen.streamed);

  const std::string root = keep("docs");
  auto [refused, _] = give_to(root,
                              R"({"error":"not a place for a folder: \"docs\""})"
                              "\n",
                              "");
  ASSERT_FALSE(refused);
  // The text is compared after JSON decoding, so the escaped quotes of the line are plain quotes
  // here, with nothing put before or after the device's words.
  EXPECT_EQ(refused.error().to_string(), "not a place for a folder: \"docs\"");

  // Here the error comes in place of the last answer: the taker has read all the frames and the
  // end byte, and give must still fail.
  auto [late, last_seen] = give_to(root, "{}\n",
                                   R"({"error":"the writer stopped"})"
                                   "\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "the writer stopped");
  EXPECT_TRUE(last_seen.ended);

  // An empty first reply keeps the taker silent, so this call lasts the full 8 s of kHaveWait; the
  // stream was opened and the offer sent before that wait began.
  auto [silent, silent_seen] = give_to(root, "", "");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "no answer on the connection");
  EXPECT_TRUE(silent_seen.streamed);
}

}  // namespace
}  // namespace qiv_p2p::serve
