/*
 * Checks the three ways to get a Configure record: built with defaults, copied so that both
 * records use the same cells, and forked into new cells with the same values. The sharing and fork
 * tests change settings on one record and read them through another, which tells a shared cell
 * from a copied value.
 */
#include "vesk-internal/settings/configure.h"

#include <gtest/gtest.h>

#include <thread>

namespace vesk_internal {
namespace {

TEST(Configure, Defaults) {
  Configure c;
  EXPECT_FALSE(c.record_timestamp());
  EXPECT_EQ(c.merge_interval(), 1000);
  EXPECT_FALSE(c.detached_editing());
  EXPECT_EQ(c.decoded_value_cache_limit(), 2048u);
  EXPECT_TRUE(c.deleted_root_containers()->lock()->empty());
  auto style = c.text_style_config()->read();
  ASSERT_TRUE(style->_get_style_flag("bold", false));
  EXPECT_TRUE(style->_get_style_flag("bold", false)->expand_after());
  EXPECT_FALSE(style->_get_style_flag("bold", false)->expand_before());
  ASSERT_TRUE(style->_get_style_flag("link", false));
  EXPECT_EQ(style->_get_style_flag("link", false)->data, 0x80);
  EXPECT_FALSE(style->default_style());
  // The default table has no "size" entry, so where the tests below find one it comes from their
  // own insert.
  EXPECT_FALSE(style->_get_style_flag("size", false));
}

TEST(Configure, CopiesShareEveryCell) {
  Configure doc;
  const Configure oplog = doc;  // the op log's copy
  Configure store = doc;        // the container store's copy
  // The writes happen on another thread, and join orders them before the reads below. The const
  // copy sees them too, since const covers its pointers and not the cells they lead to.
  std::thread([&] {
    doc.set_record_timestamp(true);
    doc.set_merge_interval(5);
    doc.set_detached_editing(true);
    doc.set_decoded_value_cache_limit(7);
    // The write guard is a temporary that ends with this statement, so the lock is free again
    // before the table is read.
    doc.text_style_config()->write()->insert("size", StyleConfig{StyleExpand::Both});
    doc.deleted_root_containers()->lock()->insert(
        vesk_common::ContainerID::new_root("gone", vesk_common::ContainerType::Map));
  }).join();
  for (const Configure* c : {&oplog, static_cast<const Configure*>(&store)}) {
    EXPECT_TRUE(c->record_timestamp());
    EXPECT_EQ(c->merge_interval(), 5);
    EXPECT_TRUE(c->detached_editing());
    EXPECT_EQ(c->decoded_value_cache_limit(), 7u);
    EXPECT_EQ(c->text_style_config()->read()->_get_style_flag("size", false)->data, 0x86);
    EXPECT_EQ(c->deleted_root_containers()->lock()->size(), 1u);
  }
  // Compares the pointers, not the numbers: both records must hold the very same atomic.
  EXPECT_EQ(oplog.merge_interval_cell(), doc.merge_interval_cell());
}

TEST(Configure, ForkCopiesValuesIntoCellsOfItsOwn) {
  Configure src;
  src.set_record_timestamp(true);
  src.set_merge_interval(9);
  src.set_detached_editing(true);
  src.set_decoded_value_cache_limit(3);
  src.text_style_config()->write()->insert("size", StyleConfig{StyleExpand::Before});
  src.deleted_root_containers()->lock()->insert(
      vesk_common::ContainerID::new_root("gone", vesk_common::ContainerType::List));

  Configure fork = src.fork_values();
  EXPECT_TRUE(fork.record_timestamp());
  EXPECT_EQ(fork.merge_interval(), 9);
  EXPECT_TRUE(fork.detached_editing());
  EXPECT_EQ(fork.decoded_value_cache_limit(), 3u);
  EXPECT_EQ(fork.text_style_config()->read()->_get_style_flag("size", false)->data, 0x82);
  // The one setting that a fork does not take over: the source has a deleted root here, the fork
  // has none.
  EXPECT_TRUE(fork.deleted_root_containers()->lock()->empty());

  // Writing to the fork must leave the source at 9 and 0x82, for the plain number as well as for
  // the locked table.
  fork.set_merge_interval(1);
  fork.text_style_config()->write()->insert("size", StyleConfig{StyleExpand::None});
  EXPECT_EQ(src.merge_interval(), 9);
  EXPECT_EQ(src.text_style_config()->read()->_get_style_flag("size", false)->data, 0x82);
}

}  // namespace
}  // namespace vesk_internal
