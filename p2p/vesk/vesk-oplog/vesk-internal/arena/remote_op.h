// An op in its exchange form (`RemoteOp`): its container named by id and
// its inserted values and text carried inline, so that it can move between
// documents whose arenas differ. `local_op_to_remote` makes one from an op
// of the op log. Pure functions over a shared arena.
#pragma once

#include <vector>

#include "vesk-internal/arena/shared_arena.h"

namespace vesk_internal {

struct RemoteOp {
  Counter counter = 0;
  ContainerID container;
  RawOpContent content;
};

// Always one op. The op's container must be registered, a value insert must
// be on a list or movable list and a text insert on a text whose bytes lie
// in the arena; anything else stops the program.
std::vector<RemoteOp> local_op_to_remote(const SharedArena& arena, const Op& op);

}  // namespace vesk_internal
