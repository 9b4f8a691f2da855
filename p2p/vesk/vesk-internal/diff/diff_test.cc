#include <gtest/gtest.h>

#include "vesk-internal/diff/testing/state_peer.h"

namespace vesk_internal {
namespace {

using testing::StatePeer;
using vesk_common::VeskValue;

TEST(DiffCalculatorTest, TwoPeersConvergeOnText) {
  StatePeer a(1), b(2);
  a.commit({{a.net.text, ListOp{RawListInsertText{"hello", 5, 0}}}});
  b.commit({{b.net.text, ListOp{RawListInsertText{"world", 5, 0}}}});
  ASSERT_TRUE(b.import(a.net.export_from(b.log().vv())));
  ASSERT_TRUE(a.import(b.net.export_from(a.log().vv())));
  EXPECT_EQ(a.lines(), b.lines());
  EXPECT_FALSE(a.lines().empty());
  for (const auto& [k, v] : a.lines()) std::cerr << k << " = " << v << "\n";
}

}  // namespace
}  // namespace vesk_internal
