#include "main/control.h"

#include <gtest/gtest.h>

#include <string>

#include "main/testing/stand_in_node.h"

namespace qiv_p2p {
namespace {

using testing::StandInNode;

// A 32 MiB line from the node, read 8 KiB at a time: the reader's work is a
// small multiple of the bytes, not of their square.
TEST(LineReader, ALongLineCostsWorkInProportionToItsLength) {
  const std::string long_line = "{\"ev\":\"done\",\"text\":\"" + std::string(32u << 20, 'x') + "\"}";
  StandInNode node({long_line, R"({"ev":"end"})"});
  auto connection = control();
  ASSERT_TRUE(connection) << connection.error().to_string();
  ASSERT_TRUE(connection->writer.write_all("{\"cmd\":\"id\"}\n"));
  auto first = connection->reader.next_line();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, long_line);
  auto second = connection->reader.next_line();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, R"({"ev":"end"})");
  EXPECT_LE(connection->reader.work(), 8 * long_line.size());
  node.received();
}

}  // namespace
}  // namespace qiv_p2p
