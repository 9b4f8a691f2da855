// The taking side of the versions exchange against a giver in the test's
// own process that writes what the test gives it: a folder that arrives
// whole, and what the taker refuses (offers it cannot read, places it will
// not make, lines and objects that are too long, kinds it does not know);
// the device's share of the bytes of objects, which bounds them alone, and
// the exchanges of one connection at once.
#include "serve/answer/versions_take.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/env_guard.h"
#include "p2p-versions/exchange.h"
#include "serve/answer/stream_read.h"
#include "serve/answer/testing/raw_peer.h"
#include "serve/control/testing/local_peer.h"
#include "serve/control/testing/local_service.h"
#include "serve/protocols.h"
#include "support/async/task_handle.h"
#include "support/async/timeout.h"
#include "support/encoding.h"
#include "versions/versions.h"

namespace qiv_p2p::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varrow::endpoint::Connection;
using varrow::endpoint::Endpoint;
using namespace std::chrono_literals;


std::string frame(int kind, const std::string& content) {
  return qiv_p2p_versions::frame_head(kind, content.size()) + content;
}

// What a giver writes, all at once, and everything the taker answered.
Task<std::string> give_raw(Endpoint from, varrow::EndpointAddr to, std::string bytes) {
  auto connection = co_await from.connect(std::move(to), std::string(alpn::kVersions));
  if (!connection) co_return "no connection: " + connection.error().to_string();
  auto stream = co_await connection->open_bi();
  if (!stream) co_return "no stream: " + stream.error().to_string();
  auto wrote = co_await connection->write_all(*stream, support::as_bytes(bytes));
  if (wrote) wrote = co_await connection->finish(*stream);
  if (!wrote) co_return "not written: " + wrote.error().to_string();
  auto answer = co_await support::async::timeout(60s, read_to_end(*connection, *stream, 1 << 20));
  connection->close(0, "");
  if (!answer) co_return "no answer: " + answer.error().to_string();
  co_return *answer;
}

// The node's side: the versions answer on the one incoming connection,
// from the node's table of shares or from `shares`.
Task<void> answer_one(std::shared_ptr<Service> node, std::optional<DeviceBytes> shares = {}) {
  auto incoming = co_await node->endpoint.accept().wait();
  if (!incoming) co_return;
  auto connection = co_await std::move(*incoming).wait();
  if (!connection) co_return;
  const std::string peer = connection->remote_id().to_string();
  if (shares) {
    (void)co_await answer_versions(node, *connection, peer, *shares);
  } else {
    (void)co_await answer_versions(node, *connection, peer);
  }
}

// Until `ready` holds, looked at every few milliseconds, for a minute at
// most: whether it held.
Task<bool> until(std::function<bool()> ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

class Taking : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qiv-take-XXXXXX").string();
    scratch_ = fs::canonical(::mkdtemp(tmpl.data()));
    env_.set("HOME", (scratch_ / "home").string());
    fs::create_directories(scratch_ / "home");
    giver_.emplace(node_, std::vector<std::string>{});
    ASSERT_TRUE(giver_->bound());
    ASSERT_TRUE(qiv_p2p_base::store::keep(testing::device_record(giver_->endpoint(), "desk")));
    // The giver's objects come from a store of its own.
    fs::create_directories(scratch_ / "source");
    auto folder = qiv_versions::Versions(scratch_ / "source-store").keep(scratch_ / "source");
    ASSERT_TRUE(folder) << folder.error().to_string();
    auto blob = folder->write_object(3, "hello\n");
    std::string raw(reinterpret_cast<const char*>(blob->id), GIT_OID_RAWSZ);
    tree_bytes_ = std::string("100644 hello.txt\0", 17) + raw;
    auto tree = folder->write_object(2, tree_bytes_);
    commit_bytes_ = "tree " + qiv_versions::hex_of(*tree) +
                    "\nauthor desk <> 1700000000 +0000\ncommitter desk <> 1700000000 +0000\n\n"
                    "Started keeping versions\n";
    auto commit = folder->write_object(1, commit_bytes_);
    ASSERT_TRUE(commit);
    root_ = qiv_versions::hex_of(*commit);
  }
  void TearDown() override {
    giver_.reset();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // The taker's answer to `bytes`, each line parsed.
  std::vector<json> exchange(std::string bytes) {
    auto node = node_.node();
    auto to = testing::loopback_addr(node->endpoint);
    std::string answer =
        node_.run([](std::shared_ptr<Service> node, Endpoint giver, varrow::EndpointAddr to,
                     std::string bytes) -> Task<std::string> {
          auto answering = support::async::spawn_task(node->executor, answer_one(node));
          auto answer = co_await give_raw(giver, std::move(to), std::move(bytes));
          // The giver closed its connection: the answer ends with it.
          (void)co_await answering.join();
          co_return answer;
        }(node, giver_->endpoint(), to, std::move(bytes)));
    std::vector<json> out;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);)
      out.push_back(json::parse(line, nullptr, false));
    if (out.empty()) out.push_back(answer);
    return out;
  }
  std::string offer(const std::string& folder = "docs") const {
    return qiv_p2p_versions::line_of({{"folder", folder},
                                      {"head", root_},
                                      {"names", json::array({json::array({root_, "First"})})},
                                      {"root", root_}});
  }
  std::string objects() const {
    return frame(1, commit_bytes_) + frame(2, tree_bytes_) + frame(3, "hello\n");
  }

  qiv_p2p_base::testing::EnvGuard env_;
  testing::LocalService node_{"laptop"};
  std::optional<testing::LocalPeer> giver_;
  fs::path scratch_;
  std::string tree_bytes_, commit_bytes_, root_;
};

TEST_F(Taking, AFolderArrivesWholeAndIsKnownByItsRootAfterwards) {
  auto lines = exchange(offer() + objects() + std::string(1, '\0'));
  ASSERT_EQ(lines.size(), 2u) << lines[0];
  EXPECT_EQ(lines[0], json({{"have", json::array()}}));
  EXPECT_EQ(lines[1], json({{"how", "new"}, {"kept_both", json::array()}}));
  std::ifstream in(scratch_ / "home" / "docs" / "hello.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello\n");
  auto found = qiv_p2p_versions::by_root(root_);
  ASSERT_TRUE(found) << found.error().to_string();
  auto listed = found->list();
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].name, "First");

  // Offered again: the taker holds it, wherever the giver says it lives.
  lines = exchange(offer("elsewhere") + std::string(1, '\0'));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], json({{"have", {root_}}}));
  EXPECT_EQ(lines[1], json({{"how", "same"}, {"kept_both", json::array()}}));
}

TEST_F(Taking, WhatTheTakerRefuses) {
  const std::string big(qiv_p2p_versions::kLongestLine + 1, 'x');
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json\n", "nothing said: not JSON"},
      {"", "nothing said: the stream ended"},
      {"{}\n", "no root"},
      {qiv_p2p_versions::line_of({{"root", root_}}), "no head"},
      {offer("../up"), "not a place for a folder: \"../up\""},
      {offer(".hidden"), "not a place for a folder: \".hidden\""},
      {big, "a line over 33554432 bytes"},
      {offer() + qiv_p2p_versions::frame_head(3, 536'870'913),
       "an object too big (536870913 bytes)"},
      {offer() + objects() + frame(7, "odd") + std::string(1, '\0'), "not a kind of object: 7"},
      {offer() + frame(3, "cut") + "\x03", "the stream ended early"},
  };
  for (const auto& c : cases) {
    auto lines = exchange(c.bytes);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), json({{"error", c.error}})) << c.error << ": " << lines.back();
  }
  EXPECT_FALSE(fs::exists(scratch_ / "up"));
  // The cut exchanges left objects at most, never a version.
  auto found = qiv_p2p_versions::by_root(root_);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->head().value().has_value());
}

// An object larger than all a peer's lines and bodies may hold at once
// (64 MiB) still arrives: the device's share bounds it instead.
TEST_F(Taking, AnObjectBeyondAPeersReadingBoundArrives) {
  const std::string large((65u << 20) + 1, 'x');
  auto lines = exchange(offer() + frame(3, large) + objects() + std::string(1, '\0'));
  ASSERT_EQ(lines.size(), 2u) << lines.back();
  EXPECT_EQ(lines[1], json({{"how", "new"}, {"kept_both", json::array()}})) << lines[1];
  auto found = qiv_p2p_versions::by_root(root_);
  ASSERT_TRUE(found) << found.error().to_string();
  git_oid id;
  ASSERT_EQ(git_odb_hash(&id, large.data(), large.size(), GIT_OBJECT_BLOB), 0);
  auto object = found->read_object(id);
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(object->bytes.size(), large.size());
}

// Two exchanges of one device whose objects together pass its share: the
// second waits before it reads a byte of its object while the first holds
// its part, and goes on once the first ends.
TEST_F(Taking, OneDevicesExchangesTogetherHoldNoMoreThanItsShare) {
  constexpr std::size_t kShare = 1u << 20;
  constexpr std::size_t kObject = 700u << 10;
  DeviceBytes shares(kShare);
  auto node = node_.node();
  auto to = testing::loopback_addr(node->endpoint);
  const std::string device = giver_->endpoint().id().to_string();
  const std::string first = offer() + qiv_p2p_versions::frame_head(3, kObject) + std::string(kObject / 2, 'a');
  const std::string second = offer() + frame(3, std::string(kObject, 'b')) + objects() + std::string(1, '\0');
  struct Seen {
    bool first_held = false, second_waited = false;
    std::size_t most_held = 0;
    std::string first_answer, second_answer;
  };
  Seen seen = node_.run([](std::shared_ptr<Service> node, Endpoint giver, varrow::EndpointAddr to,
                           DeviceBytes shares, std::string device, std::string first,
                           std::string second) -> Task<Seen> {
    Seen out;
    auto answering = support::async::spawn_task(node->executor, answer_one(node, shares));
    auto connection = co_await giver.connect(std::move(to), std::string(alpn::kVersions));
    if (!connection) co_return out;
    auto a = co_await connection->open_bi();
    if (!a || !co_await connection->write_all(*a, support::as_bytes(first))) co_return out;
    out.first_held = co_await until([&] { return shares.held(device) == kObject; });
    // The stream's window takes all of the second's bytes, so its write
    // ends while the taker does not read them.
    auto b = co_await connection->open_bi();
    if (!b || !co_await connection->write_all(*b, support::as_bytes(second)) ||
        !co_await connection->finish(*b))
      co_return out;
    out.second_waited = co_await until([&] {
      out.most_held = std::max(out.most_held, shares.held(device));
      return shares.waiting(device) == 1;
    });
    out.most_held = std::max(out.most_held, shares.held(device));
    // The first ends cut short: its share comes back, and the second takes
    // its object and the version.
    (void)co_await connection->finish(*a);
    auto first_answer = co_await support::async::timeout(60s, read_to_end(*connection, *a, 1 << 20));
    auto second_answer = co_await support::async::timeout(60s, read_to_end(*connection, *b, 1 << 20));
    if (first_answer) out.first_answer = *first_answer;
    if (second_answer) out.second_answer = *second_answer;
    connection->close(0, "");
    (void)co_await answering.join();
    co_return out;
  }(node, giver_->endpoint(), to, shares, device, first, second));
  EXPECT_TRUE(seen.first_held);
  EXPECT_TRUE(seen.second_waited);
  EXPECT_LE(seen.most_held, kShare);
  EXPECT_EQ(seen.first_answer, R"({"have":[]})" "\n" R"({"error":"the stream ended early"})" "\n");
  EXPECT_EQ(seen.second_answer, R"({"have":[]})" "\n" R"({"how":"new","kept_both":[]})" "\n");
  EXPECT_EQ(shares.held(device), 0u);
}

TEST_F(Taking, FourExchangesOfOneConnectionAtOnce) {
  auto node = node_.node();
  auto to = testing::loopback_addr(node->endpoint);
  std::string outcome = node_.run([](std::shared_ptr<Service> node, Endpoint giver,
                                     varrow::EndpointAddr to) -> Task<std::string> {
    auto answering = support::async::spawn_task(node->executor, answer_one(node));
    auto connection = co_await giver.connect(std::move(to), std::string(alpn::kVersions));
    if (!connection) co_return "no connection: " + connection.error().to_string();
    // Four exchanges held open, each inside its first line.
    std::vector<std::int64_t> held;
    for (int i = 0; i < 4; ++i) {
      auto stream = co_await connection->open_bi();
      if (!stream) co_return "no stream";
      auto wrote = co_await connection->write_all(*stream, support::as_bytes("{"));
      if (!wrote) co_return "not written";
      held.push_back(*stream);
    }
    auto fifth = co_await connection->open_bi();
    if (!fifth) co_return "no fifth stream";
    auto wrote = co_await connection->write_all(*fifth, support::as_bytes("not json\n"));
    if (wrote) wrote = co_await connection->finish(*fifth);
    if (!wrote) co_return "fifth not written";
    auto early = co_await support::async::timeout(1s, read_to_end(*connection, *fifth, 1 << 20));
    if (early) co_return "the fifth was answered while four ran: " + *early;
    // One of the four ends: the fifth is taken.
    auto ended = co_await connection->finish(held[0]);
    if (!ended) co_return "not finished";
    auto answer = co_await support::async::timeout(60s, read_to_end(*connection, *fifth, 1 << 20));
    connection->close(0, "");
    (void)co_await answering.join();
    if (!answer) co_return "no answer: " + answer.error().to_string();
    co_return *answer;
  }(node, giver_->endpoint(), to));
  EXPECT_EQ(outcome, R"({"error":"nothing said: not JSON"})" "\n");
}

}  // namespace
}  // namespace qiv_p2p::serve
