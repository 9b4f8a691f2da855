// Outbox flushes in the test's own process, against devices that cannot be
// reached and folders that name no device (delivery to a real device is
// in send_nodes_test.cc).
#include "serve/features/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/devices.h"
#include "serve/control/testing/local_service.h"

namespace qiv_p2p::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QIV_P2P_OUTBOX", outbox().string());
    // A device with no address: every send to it fails at once.
    away_.id = varrow::SecretKey::generate().public_key().to_string();
    away_.name = "mini";
    away_.kind = "mac";
    away_.added = 1;
    ASSERT_TRUE(qiv_p2p_base::store::keep(away_));
  }
  fs::path outbox() const { return node_.home().path() / "outbox"; }
  // A file that has waited a while (a fresh one may still be being written).
  void put(const fs::path& relative) {
    fs::create_directories((outbox() / relative).parent_path());
    std::ofstream(outbox() / relative) << "waiting";
    fs::last_write_time(outbox() / relative, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Runs one flush; the events it broadcast.
  std::vector<json> flush(std::optional<std::string> device) {
    auto events = node_->events.subscribe();
    node_.run(flush_outbox(node_.node(), std::move(device)));
    std::vector<json> out;
    while (true) {
      auto event = events.try_recv();
      if (!event) break;
      if (auto* value = std::get_if<json>(&*event)) out.push_back(*value);
    }
    return out;
  }

  qiv_p2p_base::testing::EnvGuard env_;
  testing::LocalService node_{"desk"};
  qiv_p2p_base::store::Device away_;
};

TEST_F(Outbox, AFailedSendIsReportedAndTheFileStays) {
  put("mini/report.pdf");
  put("mini/.hidden");
  put("mini/inner/deeper.txt");
  put(away_.id.substr(0, 10) + "/by-id.txt");
  put("nobody/lost.txt");
  put("loose.txt");
  ::testing::internal::CaptureStderr();
  auto events = flush(std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> told;
  for (const auto& e : events) {
    ASSERT_EQ(e.value("ev", ""), "outbox") << e;
    EXPECT_EQ(e.value("to", ""), "mini") << e;
    told.push_back(e.value("file", "") + " " + e.value("state", ""));
    if (e.value("state", "") == "failed") {
      EXPECT_EQ(e.value("kind", ""), "NotReachable") << e;
      EXPECT_FALSE(e.value("why", "").empty()) << e;
    }
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"by-id.txt failed", "by-id.txt sending",
                                            "report.pdf failed", "report.pdf sending"}));
  EXPECT_TRUE(fs::exists(outbox() / "mini" / "report.pdf"));
  EXPECT_TRUE(fs::exists(outbox() / (away_.id.substr(0, 10)) / "by-id.txt"));
  EXPECT_NE(log.find(" outbox: no device \"nobody\"; its files stay\n"), std::string::npos) << log;
  EXPECT_TRUE(node_->sending.empty());
}

TEST_F(Outbox, AFlushForOneDeviceLeavesTheOthersAlone) {
  put("mini/report.pdf");
  EXPECT_TRUE(flush(std::string(64, 'a')).empty());
  EXPECT_EQ(flush(away_.id).size(), 2u);
}

TEST_F(Outbox, NothingHappensWithoutAnOutbox) {
  put("mini/report.pdf");
  env_.unset("QIV_P2P_OUTBOX");
  EXPECT_TRUE(flush(std::nullopt).empty());
  EXPECT_TRUE(fs::exists(outbox() / "mini" / "report.pdf"));
}

}  // namespace
}  // namespace qiv_p2p::serve
