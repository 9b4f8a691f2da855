// A sequence container's tracker as an import's replay left it, for the
// check of what its placeholder was taken to hold.
#pragma once

#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

class Tracker;

// A tracker that replayed from `start` with a placeholder of unknown length
// standing for the content there; both owned by the diff calculator.
struct SourceTracker {
  Tracker* tracker = nullptr;
  const VersionVector* start = nullptr;
};

}  // namespace vesk_internal
