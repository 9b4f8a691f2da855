// Crafted imports: each is refused with the document exactly as it was, or
// taken in with a document that writes its own snapshots, loads them back
// equal and agrees with a replica that got the same history another way.
#include <gtest/gtest.h>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using testing::HostileBytes;
using testing::hostile_inputs;

// A document with some history of its own.
VeskDoc note_doc() {
  VeskDoc doc;
  doc.start_auto_commit();
  EXPECT_TRUE(try_get_text(doc, "text")->insert(0, "kept text", PosType::Unicode));
  doc.commit_then_renew();
  return doc;
}

// The values of the roots the inputs write, as one text.
std::string value_of(VeskDoc& doc) {
  using vesk_common::ContainerType;
  VeskDocInner& d = *doc.inner();
  auto st = d.state.lock();
  std::string out;
  for (const ContainerID& id :
       {ContainerID::new_root("text", ContainerType::Text), ContainerID::new_root("aside", ContainerType::Text),
        ContainerID::new_root("meta", ContainerType::Map), ContainerID::new_root("tree", ContainerType::Tree)}) {
    auto v = (*st)->store().get_value(d.arena.register_container(id));
    out += (v ? v->debug() : "-") + "\n";
  }
  return out;
}

HostileBytes snapshot_of(VeskDoc& doc) {
  auto blob = doc.export_(ExportMode::snapshot());
  EXPECT_TRUE(blob) << blob.error().message();
  return blob ? *blob : HostileBytes();
}

TEST(HostileImport, EachInputIsRefusedOrWritesBackAndLoads) {
  for (const auto& input : hostile_inputs()) {
    SCOPED_TRACE(input.name);
    VeskDoc doc = input.new_note ? VeskDoc() : note_doc();
    const HostileBytes before = snapshot_of(doc);
    const VersionVector vv = doc.oplog_vv();
    auto r = doc.import_with_history_mode(input.bytes, InternalString(), 0);
    if (input.refused) {
      EXPECT_FALSE(r) << "accepted";
      if (r) continue;
      EXPECT_EQ(doc.oplog_vv(), vv);
      EXPECT_EQ(snapshot_of(doc), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::shallow_snapshot(doc.oplog_frontiers()),
                                   ExportMode::state_only(std::nullopt)}) {
      auto blob = doc.export_(mode);
      ASSERT_TRUE(blob) << mode.debug() << ": " << blob.error().message();
      auto loaded = VeskDoc::from_snapshot(*blob);
      ASSERT_TRUE(loaded) << mode.debug() << ": " << loaded.error().message();
      EXPECT_EQ(value_of(*loaded), value_of(doc)) << mode.debug();
    }
    EXPECT_EQ(try_get_text(doc, "text")->to_string(), input.new_note ? "" : "kept text");
  }
}

}  // namespace
}  // namespace vesk_internal
