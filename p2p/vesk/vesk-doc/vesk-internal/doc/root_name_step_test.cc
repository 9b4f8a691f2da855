/*
 * Runs the same scan through the step against a store that gains roots one at a time, so a changed
 * answer can be put down to the root just added.
 */
#include "vesk-internal/doc/root_name_step.h"

#include <gtest/gtest.h>

#include "vesk-internal/state/doc_state.h"

namespace vesk_internal {
namespace {

// The state is built from the arena and the peer counter, so both are declared before it.
struct Store {
  SharedArena arena;
  std::shared_ptr<std::atomic<std::uint64_t>> peer =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  DocState state{arena, Configure(), peer};
};

TEST(RootNameStepTest, KeptOnlyWhileNoNamedRootMapExists) {
  Store s;
  EXPECT_FALSE(keep_root_names_if_absent(std::nullopt, s.state.store().inner()));

  RootNameScan scan{VersionVector{{7, 3}}, {"a", "b"}};
  // The scan is passed as a copy, which leaves the original for comparison and for the later
  // calls.
  auto kept = keep_root_names_if_absent(scan, s.state.store().inner());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->vv, scan.vv);
  EXPECT_EQ(kept->names, scan.names);

  // A root of another kind under the name does not count; a map does.
  const ContainerIdx list =
      s.arena.register_container(ContainerID::new_root("b", vesk_common::ContainerType::List));
  ASSERT_TRUE(s.state.store().inner().ensure_container(list));
  EXPECT_TRUE(keep_root_names_if_absent(scan, s.state.store().inner()));
  const ContainerIdx map =
      s.arena.register_container(ContainerID::new_root("b", vesk_common::ContainerType::Map));
  ASSERT_TRUE(s.state.store().inner().ensure_container(map));
  EXPECT_FALSE(keep_root_names_if_absent(scan, s.state.store().inner()));
}

}  // namespace
}  // namespace vesk_internal
