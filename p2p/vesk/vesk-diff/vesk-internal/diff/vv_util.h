// Version-vector comparisons of the diff calculation.
#pragma once

#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

// Whether `a` holds every op `b` holds.
inline bool vv_includes(const VersionVector& a, const VersionVector& b) {
  for (const auto& [peer, counter] : b)
    if (a.get(peer).value_or(0) < counter) return false;
  return true;
}

// The per-peer maximum.
inline VersionVector vv_merged(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  out.extend_to_include_vv(b);
  return out;
}

}  // namespace vesk_internal
