// The worked examples of encoding/FORMAT.md: the documents they describe
// are built and their blobs compared with the hex blocks there, so that the
// text and the writer cannot drift apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/local_edit.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-kv-store/compression.h"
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

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (std::uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The documented bytes themselves, so that a reader's test reads what the
// text shows and not only what the writer made.
std::vector<std::uint8_t> documented_bytes(std::string_view heading) {
  const std::string hex = documented_hex(heading);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Snapshot sections_of(std::span<const std::uint8_t> blob) {
  auto parsed = parse_header_and_body(blob);
  if (!parsed) return {};
  auto sections = split_snapshot_body(support::SharedBytes::copy_of(parsed->body));
  return sections ? std::move(*sections) : Snapshot{};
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
  // And the documented bytes read back: another document holds the entry.
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(documented_bytes("## Worked example: updates"),
                                             InternalString(), 0));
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
  const std::string heading = "## Worked example: a block of three dated changes";
  ASSERT_FALSE(documented_hex(heading).empty());
  EXPECT_EQ(hex_of(*blob), documented_hex(heading));
  // The documented block read on its own: the three changes with the
  // lengths, dependencies, lamports and dates the reading gives.
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(documented_bytes(heading), InternalString(), 0));
  EXPECT_EQ(value_of(other, map), "Map(VeskMapValue({\"a\": I64(3), \"b\": I64(2)}))");
  auto log = other.inner()->oplog.lock();
  struct Expected {
    std::int64_t date;
    Lamport lamport;
    Frontiers deps;
  };
  const Expected expected[] = {
      {1'700'000'000, 0, Frontiers()},
      {1'700'000'060, 1, Frontiers(ID{1, 0})},
      {1'700'000'065, 2, Frontiers(ID{1, 1})},
  };
  for (Counter c = 0; c < 3; ++c) {
    auto change = (*log)->change_store().get_change(ID{1, c});
    ASSERT_TRUE(change);
    const Expected& e = expected[static_cast<std::size_t>(c)];
    EXPECT_EQ((*change)->id, (ID{1, c}));
    EXPECT_EQ((*change)->atom_len(), 1u);
    EXPECT_EQ((*change)->timestamp, e.date) << "change " << c;
    EXPECT_EQ((*change)->lamport, e.lamport) << "change " << c;
    EXPECT_EQ((*change)->deps, e.deps) << "change " << c;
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

// A document with nothing in it: the op log still holds both version keys,
// and the state of no containers is a section of no bytes.
TEST(Format, EmptyDocumentExampleIsWhatTheWriterMakes) {
  VeskDoc doc;
  doc.inner()->peer->store(1);
  auto blob = doc.export_(ExportMode::snapshot());
  ASSERT_TRUE(blob);
  const std::string heading = "## Worked example: an empty document";
  ASSERT_FALSE(documented_hex(heading).empty());
  EXPECT_EQ(hex_of(*blob), documented_hex(heading));
  const Snapshot s = sections_of(documented_bytes(heading));
  ASSERT_TRUE(s.state_bytes);
  EXPECT_TRUE(s.state_bytes->empty());
  EXPECT_TRUE(s.shallow_root_state_bytes.empty());

  // Read as a state with no containers, the section empty or a table of
  // no blocks alike; `E` instead would ask for the state to be computed.
  std::vector<std::uint8_t> no_blocks = {'V', 'E', 'S', 'K', 0, 0, 0, 0, 0};
  const std::uint32_t none = vesk_kv_store::checksum({});
  for (int i = 0; i < 4; ++i) no_blocks.push_back(static_cast<std::uint8_t>(none >> (8 * i)));
  no_blocks.insert(no_blocks.end(), {5, 0, 0, 0});
  const std::vector<std::uint8_t> no_state;
  const std::vector<std::uint8_t>* states[] = {&no_state, &no_blocks};
  for (const auto* state : states) {
    Snapshot alt{.oplog_bytes = s.oplog_bytes,
                 .state_bytes = support::SharedBytes::copy_of(*state),
                 .shallow_root_state_bytes = {}};
    std::vector<std::uint8_t> bytes;
    write_blob_header(EncodeMode::FastSnapshot, bytes);
    encode_snapshot_sections(alt, bytes);
    seal_blob(bytes);
    auto loaded = VeskDoc::from_snapshot(bytes);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->oplog_frontiers().empty());
  }
}

// Three changes of one op each on a root counter (+1, +2, +4): a shallow
// history starting at the second keeps that op in its op log, with `sv`
// below it, and the root holds its effect, which loading does not repeat.
TEST(Format, ShallowStartOpIsInTheRootAndNotReplayed) {
  VeskDoc doc;
  doc.inner()->peer->store(1);
  const auto counter = ContainerID::new_root("c", ContainerType::Counter);
  for (double d : {1.0, 2.0, 4.0}) ASSERT_TRUE(testing::local_edit(doc, {{counter, RawCounter{d}}}));
  const Frontiers start(ID{1, 1});

  struct Case {
    const char* name;
    ExportMode mode;
    bool state_computed;  // the state section is `E`
    bool state_empty;     // or has no bytes
    const char* value;
  };
  const Case cases[] = {
      {"shallow", ExportMode::shallow_snapshot(start), true, false, "Double(7.0)"},
      {"state only", ExportMode::state_only(start), false, true, "Double(3.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = doc.export_(c.mode);
    ASSERT_TRUE(blob);
    const Snapshot s = sections_of(*blob);
    EXPECT_EQ(!s.state_bytes, c.state_computed);
    EXPECT_EQ(s.state_bytes && s.state_bytes->empty(), c.state_empty);
    auto log = vesk_kv_store::SsTable::import_all_with(s.oplog_bytes, true);
    ASSERT_TRUE(log);
    const auto version_key = [&](std::string_view key) {
      auto v = (*log)->get(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
      return v && *v ? std::vector<std::uint8_t>((*v)->begin(), (*v)->end()) : std::vector<std::uint8_t>{};
    };
    auto sv = VersionVector::decode(version_key("sv"));
    ASSERT_TRUE(sv);
    EXPECT_EQ(sv->get(1), std::optional<Counter>(1));
    auto sf = Frontiers::decode(version_key("sf"));
    ASSERT_TRUE(sf);
    EXPECT_EQ(*sf, start);
    // The op log's first block of peer 1 starts at the op `sf` names.
    ASSERT_GE((*log)->meta().size(), 1u);
    EXPECT_EQ(hex_of((*log)->meta()[0].first_key.span()), "000000000000000100000001");
    auto other = VeskDoc::from_snapshot(*blob);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(value_of(*other, counter), c.value);
  }
}

// A state entry above the block size: a large block, its stored body an
// LZ4 frame of the value alone.
TEST(Format, LargeBlockExampleIsWhatTheWriterMakes) {
  VeskDoc doc;
  doc.inner()->peer->store(1);
  const auto text = ContainerID::new_root("t", ContainerType::Text);
  ASSERT_TRUE(testing::local_edit(doc, {{text, ListOp{RawListInsertText{std::string(5000, 'a'), 5000, 0}}}}));
  auto blob = doc.export_(ExportMode::snapshot());
  ASSERT_TRUE(blob);
  const Snapshot written = sections_of(*blob);
  ASSERT_TRUE(written.state_bytes);
  const std::string heading = "## Worked example: a large block";
  ASSERT_FALSE(documented_hex(heading).empty());
  EXPECT_EQ(hex_of(written.state_bytes->span()), documented_hex(heading));

  const auto documented = support::SharedBytes::copy_of(documented_bytes(heading));
  auto table = vesk_kv_store::SsTable::import_all_with(documented, true);
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ((*table)->block_count(), 1u);
  const auto& meta = (*table)->meta()[0];
  EXPECT_TRUE(meta.is_large);
  EXPECT_FALSE(meta.last_key);
  EXPECT_EQ(meta.compression_type, vesk_kv_store::CompressionType::LZ4);
  EXPECT_EQ(hex_of(meta.first_key.span()), "820174");
  auto block = (*table)->read_block(0);
  ASSERT_TRUE(block);
  // The value as the reading lays it out.
  std::vector<std::uint8_t> value = {0x02, 0x01, 0x00, 0x88, 0x27};
  value.insert(value.end(), 5000, 'a');
  for (std::uint8_t b : documented_bytes("The large block's value ends")) value.push_back(b);
  EXPECT_EQ(hex_of((*block)->value_at(0).span()), hex_of(value));
  auto other = VeskDoc::from_snapshot(*blob);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(value_of(*other, text), value_of(doc, text));
}

// Peer 1 deletes the node peer 2 created: its block's peer table enters
// the node's peer, then the deleted root's peer 2^64 - 1, and the change's
// dependency on peer 2 names the index already there.
TEST(Format, TreeDeleteExampleIsWhatTheWriterMakes) {
  const auto tree = ContainerID::new_root("tr", ContainerType::Tree);
  VeskDoc maker;
  maker.inner()->peer->store(2);
  ASSERT_TRUE(testing::local_edit(
      maker, {{tree, std::make_shared<const TreeOp>(
                         TreeOp::create({2, 0}, std::nullopt, FractionalIndex::from_bytes({0x80})))}}));
  auto made = maker.export_(ExportMode::all_updates());
  ASSERT_TRUE(made);
  VeskDoc doc;
  doc.inner()->peer->store(1);
  ASSERT_TRUE(doc.import_with_history_mode(*made, InternalString(), 0));
  ASSERT_TRUE(testing::local_edit(doc, {{tree, std::make_shared<const TreeOp>(TreeOp::remove({2, 0}))}}));
  VersionVector from;
  from.insert(2, 1);
  auto blob = doc.export_(ExportMode::updates(from));
  ASSERT_TRUE(blob);
  const std::string heading = "## Worked example: a tree delete";
  ASSERT_FALSE(documented_hex(heading).empty());
  EXPECT_EQ(hex_of(*blob), documented_hex(heading));

  // The documented block, taken after the node's create, deletes it.
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(*made, InternalString(), 0));
  ASSERT_TRUE(other.import_with_history_mode(documented_bytes(heading), InternalString(), 0));
  EXPECT_EQ(value_of(other, tree), value_of(doc, tree));
  EXPECT_EQ(value_of(other, tree), "List(VeskListValue([]))");
  auto log = other.inner()->oplog.lock();
  auto change = (*log)->change_store().get_change(ID{1, 0});
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)->deps, Frontiers(ID{2, 0}));
  EXPECT_EQ((*change)->lamport, 1u);
}

}  // namespace
}  // namespace vesk_internal
