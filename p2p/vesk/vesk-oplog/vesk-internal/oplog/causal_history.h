// The last check of known-history validation: no change of a trimmed batch
// skips counters of its own peer, judged through its causal history. A
// change at (p, c) with c > 0 must have (p, c - 1) in its past; where its
// dependencies do not show that directly, `CausalWorkspace::summary_of`
// walks the unapplied changes (the batch's and the parked ones) behind it
// with an iterative strongly connected components search, summing up what
// known and unapplied history it reaches, and refuses dependency cycles.
//
// Used by known_history.cc for one call; reads the op log only.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk-internal/oplog/oplog.h"

namespace vesk_internal {

using BatchClaims = std::unordered_map<PeerID, ClaimedSpans<const Change*>, PeerHash>;

// Claims every part of each change's counter span that no earlier change
// claimed, in order.
BatchClaims build_batch_claims(std::span<const Change> changes);

// The change holding (peer, counter) among the batch claims, else among
// the parked claims; null when none does.
const Change* find_unapplied_source(const OpLog& log, const BatchClaims& batch, PeerID peer,
                                    Counter counter);

struct CausalSummary {
  ImVersionVector pending_vv;
  ImVersionVector known_vv;
  bool unresolved = false;
};

// Target becomes the per-peer maximum of both.
void merge_im_vv(ImVersionVector& target, const ImVersionVector& other);

class CausalWorkspace {
 public:
  // Fails with DecodeError "Invalid change {}: cyclic causal dependency".
  VeskResult<CausalSummary> summary_of(const OpLog& log, const BatchClaims& batch,
                                       const Change& change);

 private:
  struct Frame {
    const Change* change;
    std::vector<ID> deps;
    std::size_t pos = 0;
    CausalSummary acc;
  };
  struct IdHash {
    std::size_t operator()(ID id) const noexcept { return std::hash<ID>()(id); }
  };
  std::unordered_map<ID, CausalSummary, IdHash> summaries_;
  std::unordered_map<ID, std::uint32_t, IdHash> index_;
  std::unordered_map<ID, std::uint32_t, IdHash> low_;
  std::unordered_set<ID, IdHash> on_stack_;
  std::vector<std::pair<ID, CausalSummary>> components_;
  std::vector<Frame> frames_;
};

// Step G over the trimmed batch. Fails with DecodeError "Invalid change {}:
// its deps do not include {} in their causal history, so it skips counters
// of its peer" or the workspace's cycle error.
VeskResult<void> check_causal_predecessors(const OpLog& log, std::span<const Change> batch);

}  // namespace vesk_internal
