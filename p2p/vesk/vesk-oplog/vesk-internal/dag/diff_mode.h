// `DiffMode`: how the diff calculator may move a document between two
// versions, and `MeetAndMode`, what the meet search of the causal graph
// finds: the greatest common ancestors of the two versions with the mode.
//
// Plain values.
#pragma once

#include <cstdint>

#include "vesk-internal/version/frontiers.h"

namespace vesk_internal {

enum class DiffMode : std::uint8_t {
  // The left version holds ops the right one lacks.
  Checkout = 0,
  Import = 1,
  // The right version only adds to the left one.
  ImportGreaterUpdates = 2,
  // The right version adds along a single chain.
  Linear = 3,
};

struct MeetAndMode {
  Frontiers meet;
  DiffMode mode = DiffMode::Checkout;
  friend bool operator==(const MeetAndMode&, const MeetAndMode&) = default;
};

}  // namespace vesk_internal
