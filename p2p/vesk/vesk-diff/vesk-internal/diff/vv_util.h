// Version-vector comparisons of the diff calculation.
#pragma once

#include <optional>
#include <utility>

#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

// Whether `a` holds every op `b` holds.
inline bool vv_includes(const VersionVector& a, const VersionVector& b) {
  if (a.same_copy_as(b)) return true;
  for (const auto& [peer, counter] : b)
    if (a.get(peer).value_or(0) < counter) return false;
  return true;
}

// Whether a version that only grows holds every op of a fixed one, asked
// at every change of a replay's run (see Tracker::checkout_in_run): once
// it holds them it keeps holding them, and while it does not, the peer it
// fell short on is looked at first, so a run asks the whole fixed version
// only when that peer has caught up.
class GrowingInclusion {
 public:
  explicit GrowingInclusion(const VersionVector& of) : of_(&of) {}
  // A new run: the version may have shrunk.
  void restart() {
    holds_ = false;
    short_of_.reset();
  }
  bool holds(const VersionVector& a) {
    if (holds_) return true;
    if (a.same_copy_as(*of_)) return holds_ = true;
    if (short_of_ && a.get(short_of_->first).value_or(0) < short_of_->second) return false;
    for (const auto& [peer, counter] : *of_) {
      if (a.get(peer).value_or(0) < counter) {
        short_of_ = {peer, counter};
        return false;
      }
    }
    holds_ = true;
    return true;
  }

 private:
  const VersionVector* of_;
  bool holds_ = false;
  std::optional<std::pair<PeerID, Counter>> short_of_;
};

// The per-peer maximum.
inline VersionVector vv_merged(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  out.extend_to_include_vv(b);
  return out;
}

}  // namespace vesk_internal
