// The worked examples of encoding/FORMAT.md: the documents they describe
// are built and their blobs compared with the hex blocks there, so that the
// text and the writer cannot drift apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-kv-store/sstable.h"

namespace vesk_internal {
namespace {

using vesk_common::ContainerType;
using vesk_common::VeskValue;

// The hex of the first fenced block after the heading `heading`, blanks
// and line breaks dropped.
std::string documented_hex(std::string_view heading) {
  std::ifstream in(VESK_FORMAT_MD);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const auto section = s.find(heading);
  if (section == std::string::npos) return "";
  const auto open = s.find("```\n", section);
  const auto close = s.find("```", open + 4);
  if (open == std::string::npos || close == std::string::npos) return "";
  std::string hex;
  for (char c : s.substr(open + 4, close - open - 4))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  return hex;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (std::uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string value_of(VeskDoc& doc, const ContainerID& id) {
  auto st = doc.inner()->state.lock();
  auto v = (*st)->store().get_value(doc.inner()->arena.register_container(id));
  return v ? v->debug() : "none";
}

TEST(Format, UpdatesExampleIsWhatTheWriterMakes) {
  VeskDoc doc;
  doc.inner()->peer->store(1);
  const auto map = ContainerID::new_root("m", ContainerType::Map);
  ASSERT_TRUE(testing::local_edit(doc, {{map, MapSet{"a", VeskValue::I64(1)}}}));
  auto blob = doc.export_(ExportMode::all_updates());
  ASSERT_TRUE(blob);
  const std::string documented = documented_hex("## Worked example: updates");
  ASSERT_FALSE(documented.empty());
  EXPECT_EQ(hex_of(*blob), documented);
  // And it reads back: another document holds the same entry.
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(*blob, InternalString(), 0));
  EXPECT_EQ(value_of(other, map), "Map(VeskMapValue({\"a\": I64(1)}))");
}

// Three changes of peer 1, each dated, in one block: its header's
// lamports and the change meta's timestamps are delta-of-delta columns.
TEST(Format, BlockOfThreeDatedChangesIsWhatTheWriterMakes) {
  VeskDoc doc;
  doc.inner()->peer->store(1);
  const auto map = ContainerID::new_root("m", ContainerType::Map);
  ASSERT_TRUE(testing::local_edit(doc, {{map, MapSet{"a", VeskValue::I64(1)}}}, 1'700'000'000));
  ASSERT_TRUE(testing::local_edit(doc, {{map, MapSet{"b", VeskValue::I64(2)}}}, 1'700'000'060));
  ASSERT_TRUE(testing::local_edit(doc, {{map, MapSet{"a", VeskValue::I64(3)}}}, 1'700'000'065));
  auto blob = doc.export_(ExportMode::all_updates());
  ASSERT_TRUE(blob);
  const std::string documented = documented_hex("## Worked example: a block of three dated changes");
  EXPECT_EQ(hex_of(*blob), documented);
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(*blob, InternalString(), 0));
  EXPECT_EQ(value_of(other, map), "Map(VeskMapValue({\"a\": I64(3), \"b\": I64(2)}))");
  // The dates read back with their changes.
  auto log = other.inner()->oplog.lock();
  const std::vector<std::int64_t> dates = {1'700'000'000, 1'700'000'060, 1'700'000'065};
  for (Counter c = 0; c < 3; ++c) {
    auto change = (*log)->change_store().get_change(ID{1, c});
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)->timestamp, dates[static_cast<std::size_t>(c)]);
  }
}

TEST(Format, SnapshotExampleIsWhatTheWriterMakes) {
  VeskDoc doc;
  doc.inner()->peer->store(1);
  const auto map = ContainerID::new_root("m", ContainerType::Map);
  const auto text = ContainerID::new_normal({1, 0}, ContainerType::Text);
  const auto tree = ContainerID::new_root("tr", ContainerType::Tree);
  ASSERT_TRUE(testing::local_edit(
      doc, {{map, MapSet{"t", VeskValue::Container(text)}},
            {text, ListOp{RawListInsertText{"hi", 2, 0}}},
            {text, ListOp{StyleStart{0, 2, "bold", VeskValue::Bool(true), 0x84}}},
            {text, ListOp{StyleEnd{}}},
            {tree, std::make_shared<const TreeOp>(
                       TreeOp::create({1, 5}, std::nullopt, FractionalIndex::from_bytes({0x80})))}}));
  auto blob = doc.export_(ExportMode::snapshot());
  ASSERT_TRUE(blob);
  const std::string documented = documented_hex("## Worked example: a snapshot");
  ASSERT_FALSE(documented.empty());
  EXPECT_EQ(hex_of(*blob), documented);
  // The state section's one block, as its plain body.
  auto parsed = parse_header_and_body(*blob);
  ASSERT_TRUE(parsed);
  auto sections = split_snapshot_body(support::SharedBytes::copy_of(parsed->body));
  ASSERT_TRUE(sections);
  ASSERT_TRUE(sections->state_bytes);
  auto table = vesk_kv_store::SsTable::import_all_with(*sections->state_bytes, true);
  ASSERT_TRUE(table);
  ASSERT_EQ((*table)->block_count(), 1u);
  auto block = (*table)->read_block(0);
  ASSERT_TRUE(block);
  std::vector<std::uint8_t> plain;
  (*block)->encode(plain, vesk_kv_store::CompressionType::None);
  plain.resize(plain.size() - 4);  // its checksum
  EXPECT_EQ(hex_of(plain), documented_hex("The state block's plain body"));
  auto other = VeskDoc::from_snapshot(*blob);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(value_of(*other, map), value_of(doc, map));
  EXPECT_EQ(value_of(*other, text), "String(VeskStringValue(\"hi\"))");
  EXPECT_EQ(value_of(*other, tree), value_of(doc, tree));
}

}  // namespace
}  // namespace vesk_internal
