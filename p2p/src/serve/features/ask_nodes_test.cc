// `ask` to an own device that runs no engine: the asker is told so, not how
// the bridge broke.
#include <gtest/gtest.h>

#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

using AskNodes = NodesTest;

TEST_F(AskNodes, ADeviceWithNoEngineIsSaidToHaveNone) {
  Node a("alpha"), b("beta");
  Paired paired;
  ASSERT_TRUE(start_paired(a, b, paired));
  Ran asked = a.run_json({"ask", "beta", "hello?"});
  EXPECT_EQ(asked.status, 1) << asked;
  EXPECT_EQ(asked.event("error").value("why", ""), "beta has no engine running") << asked << b.stderr_text();
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
