// A stranger's node against a real node: the stranger takes the node for
// one of its own devices, the node has never heard of it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "serve/testing/nodes.h"
#include "varrow/addr/endpoint_addr.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using StrangerNode = NodesTest;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(StrangerNode, IsRefusedOnPingAndLetGoWithoutAWordOnHere) {
  Node alpha("alpha");
  ASSERT_TRUE(alpha.start());

  Node beta("beta");
  ASSERT_TRUE(claim_as_own_device(beta, alpha, "alpha"));
  // Its presence dials alpha on "brannoc/here/1" as it starts.
  ASSERT_TRUE(beta.start());

  Ran ping = beta.run_json({"ping", "alpha", "1"});
  EXPECT_NE(ping.status, 0) << ping;
  EXPECT_TRUE(ping.event("pong").is_null()) << ping;

  const std::string who = beta.id().substr(0, 8);
  const std::string refusal =
      " refused brannoc/ping/1 from a device that isn't ours (" + who + ")\n";
  ASSERT_TRUE(
      wait_until([&] { return alpha.stderr_text().find(refusal) != std::string::npos; }, 10s))
      << alpha.stderr_text();
  // The refusal is the only line that names the stranger: its presence
  // connection was released in silence.
  EXPECT_EQ(count_of(alpha.stderr_text(), who), 1u) << alpha.stderr_text();
  for (const auto& device :
       alpha.run_json({"devices"}).event("done").value("devices", nlohmann::json::array())) {
    EXPECT_NE(device.value("id", ""), beta.id());
  }
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
