// This file is compiled with the opposite NDEBUG setting from the library
// it links (see the folder's CMakeLists): a program built with assertions
// against a release library, or the reverse, must edit, export and load
// documents like any other. The locks its inline code takes are released
// inside the library and the other way round, so both sides must agree on
// whether the lock order is noted.
#include <gtest/gtest.h>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

TEST(OtherBuild, AProgramBuiltTheOtherWayEditsAndExchangesDocuments) {
  VeskDoc a, b;
  a.start_auto_commit();
  b.start_auto_commit();
  for (int i = 0; i < 20; ++i) {
    auto text = try_get_text(a, "text");
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->insert(text->to_string().size(), "ab", PosType::Unicode));
    if (i % 3 == 2) {
      ASSERT_TRUE(text->delete_(0, 1, PosType::Unicode));
    }
    a.commit_then_renew();
    testing::sync(a, b);
  }
  // Locks taken by this file's own inline code, and a read through them.
  for (int i = 0; i < 3; ++i) {
    auto log = a.inner()->oplog.lock();
    auto state = a.inner()->state.lock();
    EXPECT_FALSE((*log)->frontiers().empty());
  }
  ASSERT_TRUE(try_get_text(a, "text")->insert(0, "c", PosType::Unicode));
  ASSERT_TRUE(try_get_text(a, "text")->delete_(0, 1, PosType::Unicode));
  a.commit_then_renew();
  const std::string want = try_get_text(a, "text")->to_string();
  EXPECT_EQ(want.size(), 34u);
  EXPECT_EQ(try_get_text(b, "text")->to_string(), want);

  auto snap = b.export_(ExportMode::snapshot());
  ASSERT_TRUE(snap) << snap.error().message();
  auto loaded = VeskDoc::from_snapshot(*snap);
  ASSERT_TRUE(loaded) << loaded.error().message();
  loaded->start_auto_commit();
  ASSERT_TRUE(try_get_text(*loaded, "text")->insert(0, "z", PosType::Unicode));
  loaded->commit_then_renew();
  EXPECT_EQ(try_get_text(*loaded, "text")->to_string(), "z" + want);
}

}  // namespace
}  // namespace vesk_internal
