// Changes holding every kind of op the block writer knows (text, list,
// movable list, map, tree, counter and unknown ops, with container values,
// dependencies on other peers and commit messages), in three changes of
// one peer, over an arena that holds their containers. For the block
// codec's tests and fuzz-doc's seeds.
#pragma once

#include <vector>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/change/change.h"

namespace vesk_internal::testing {

struct EveryKind {
  static constexpr PeerID kPeer = 7;
  SharedArena arena;
  std::vector<Change> changes;
  ContainerIdx text, list, mlist, map, tree, counter, unknown;

  EveryKind();
};

}  // namespace vesk_internal::testing
