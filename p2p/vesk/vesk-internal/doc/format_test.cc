// The worked example of encoding/FORMAT.md: the document it describes is
// built and its updates blob compared with the hex block there, so that the
// text and the writer cannot drift apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"

namespace vesk_internal {
namespace {

// The hex of the first fenced block after "## Worked example", blanks and
// line breaks dropped.
std::string documented_hex() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / "encoding" / "FORMAT.md";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const auto section = s.find("## Worked example");
  if (section == std::string::npos) return "";
  const auto open = s.find("```\n", section);
  const auto close = s.find("```", open + 4);
  if (open == std::string::npos || close == std::string::npos) return "";
  std::string hex;
  for (char c : s.substr(open + 4, close - open - 4))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

TEST(Format, WorkedExampleIsWhatTheWriterMakes) {
  VeskDoc doc;
  doc.inner()->peer->store(1);
  const auto map = ContainerID::new_root("m", vesk_common::ContainerType::Map);
  ASSERT_TRUE(testing::local_edit(doc, {{map, MapSet{"a", vesk_common::VeskValue::I64(1)}}}));
  auto blob = doc.export_(ExportMode::all_updates());
  ASSERT_TRUE(blob);
  std::string hex;
  for (std::uint8_t b : *blob) hex += fmt::format("{:02x}", b);
  ASSERT_FALSE(documented_hex().empty());
  EXPECT_EQ(hex, documented_hex());
  // And it reads back: another document holds the same entry.
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(*blob, InternalString(), 0));
  auto st = other.inner()->state.lock();
  auto v = (*st)->store().get_value(other.inner()->arena.register_container(map));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->debug(), "Map(VeskMapValue({\"a\": I64(1)}))");
}

}  // namespace
}  // namespace vesk_internal
