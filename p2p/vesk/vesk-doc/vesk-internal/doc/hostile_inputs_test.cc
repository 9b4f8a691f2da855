// Crafted imports: each is refused with the document exactly as it was, or
// taken in with a document that writes its own snapshots, loads them back
// equal and agrees with a replica that got the same history another way.
#include <gtest/gtest.h>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using testing::HostileBytes;
using testing::hostile_inputs;
using testing::snapshot_bytes;

// A document with some history of its own.
VeskDoc note_doc() {
  VeskDoc doc;
  doc.start_auto_commit();
  EXPECT_TRUE(try_get_text(doc, "text")->insert(0, "kept text", PosType::Unicode));
  doc.commit_then_renew();
  return doc;
}

TEST(HostileImport, EachInputIsRefusedOrWritesBackAndLoads) {
  for (const auto& input : hostile_inputs()) {
    SCOPED_TRACE(input.name);
    VeskDoc doc = input.new_note ? VeskDoc() : note_doc();
    const HostileBytes before = snapshot_bytes(doc);
    const VersionVector vv = doc.oplog_vv();
    auto r = doc.import_with_history_mode(input.bytes, InternalString(), 0);
    if (input.refused) {
      EXPECT_FALSE(r) << "accepted";
      if (r) continue;
      EXPECT_NE(r.error().message().find(input.why), std::string::npos) << r.error().message();
      EXPECT_EQ(doc.oplog_vv(), vv);
      EXPECT_EQ(snapshot_bytes(doc), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    testing::expect_snapshots_load_back(doc);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(try_get_text(doc, "text")->to_string(), input.new_note ? "" : "kept text");
  }
}

}  // namespace
}  // namespace vesk_internal
