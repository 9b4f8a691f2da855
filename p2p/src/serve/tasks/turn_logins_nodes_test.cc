// TURN logins between real nodes: alpha holds the TURN service's key (its
// service is the https stand-in), beta holds none and borrows alpha's list
// over "brannoc/ice/1".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "host/testing/turn_service.h"
#include "serve/testing/nodes.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"

namespace qiv_p2p::serve::testing {
namespace {

using ::testing::HasSubstr;
using TurnLoginNodes = NodesTest;

// alpha is given four settings that beta lacks: the key id, the token file, the service's address
// and the CA. Whatever list beta ends up with must therefore have come through alpha.
TEST_F(TurnLoginNodes, ADeviceWithoutTheKeyBorrowsTheListOfOneThatHoldsIt) {
  varrow::socket::transports::relay::testing::TestCa ca;
  auto cert = ca.issue();
  host::testing::TurnService service(cert.cert_pem, cert.key_pem);
  service.answer(200, R"({"iceServers":[{"urls":"turn:cf.example:3478","username":"u1","credential":"c1"}]})");

  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto folder = std::filesystem::temp_directory_path() / ("qiv-cf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "token") << "t0ken\n";
  std::ofstream(folder / "ca.pem") << ca.cert_pem();

  const Env fast = {{"QIV_P2P_TEST_TIME_DIVISOR", "20"}};
  Env with_key = fast;
  with_key.push_back({"QIV_P2P_CF_TURN_KEY_ID", "key1"});
  with_key.push_back({"QIV_P2P_CF_TURN_TOKEN_FILE", (folder / "token").string()});
  with_key.push_back({"QIV_P2P_CF_TURN_API", service.base()});
  with_key.push_back({"QIV_P2P_TEST_TURN_CA", (folder / "ca.pem").string()});
  Node alpha("alpha", with_key);
  Node beta("beta", fast);
  Paired paired;
  ASSERT_TRUE(start_paired(alpha, beta, paired));

  // The match takes in the leading space and the newline, so it waits for the end of the whole log
  // line, for at most 60 seconds.
  ASSERT_TRUE(wait_until(
      [&] { return beta.stderr_text().find(" TURN logins from alpha (it holds the Cloudflare key)\n") != std::string::npos; },
      std::chrono::seconds(60)))
      << beta.stderr_text();
  // Read after beta's log line on purpose: alpha needs its own answer from the service before it
  // has a list to lend.
  auto seen = service.requests();
  ASSERT_GE(seen.size(), 1u);
  // The token file ends in a newline and the expected header does not, so this also checks that
  // the newline is dropped.
  EXPECT_EQ(seen[0].authorization, "Bearer t0ken");
  EXPECT_EQ(alpha.stderr_text().find("TURN logins from"), std::string::npos) << "the key holder never asks";
  EXPECT_EQ(alpha.stderr_text().find("Cloudflare TURN:"), std::string::npos) << alpha.stderr_text();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
