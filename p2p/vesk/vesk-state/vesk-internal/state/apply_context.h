// What container states are handed when they apply local ops and computed
// diffs: `RawOp`, one op of the local transaction with the full id of its
// first atom; and `DiffApplyContext`, the document (whose handle event
// values carry for child containers; may be empty where no document
// exists), its arena and the mode the diff was computed in.
#pragma once

#include <memory>

#include "vesk-common/id.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/op/op.h"

namespace vesk_internal {

class SharedArena;
class VeskDocInner;

struct RawOp {
  vesk_common::IdFull id;  // of the op's first atom
  ContainerIdx container;
  RawOpContent content;
};

struct DiffApplyContext {
  std::shared_ptr<VeskDocInner> doc;
  SharedArena* arena = nullptr;
  DiffMode mode = DiffMode::Import;
};

}  // namespace vesk_internal
