// `DiffCalculator`: turns two versions of a document into one diff per
// container, what must change in the state at the source version to reach
// the state at the target. It does not compare states; it replays history:
// the op log picks a replay base and streams the changes from there towards
// the target in causal order, every op goes to the calculator of its
// container (one per container kind, kept between calculations), and each
// calculator then reports the difference of its tracked history at the two
// versions. Parents are computed before their children; containers that a
// diff creates are registered on the fly.
//
// A `Once` calculator serves one calculation in the mode the op log chose;
// a `Persist` one lives on (the document's own) and always works in
// checkout mode, except for the containers the op log marks for import.
//
// Errors of the op log (a stored block that turns out bad, a version it
// does not know) end a calculation and are returned; the per-container
// calculators may keep part of what they replayed. Broken invariants stop
// the program.
//
// Used by one thread at a time under the document's op-log lock (and its
// own lock, for the document's calculator); inside, the op log's history
// cache mutex is taken briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk-common/error.h"
#include "vesk-internal/arena/container_idx.h"
#include "vesk-internal/dag/diff_mode.h"
#include "vesk-internal/diff/source_tracker.h"
#include "vesk-internal/event/diff.h"
#include "vesk-internal/state/doc_state.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

class OpLog;
class ContainerDiffCalculator;
class ReplayIter;
class Tracker;
struct DiffCalcVersionInfo;

enum class DiffCalculatorRetainMode : std::uint8_t { Once, Persist };

struct DiffCalcResult {
  std::vector<InternalContainerDiff> diffs;
  // The mode the op log chose (also for a `Persist` calculator, whose
  // container calculators ran in checkout mode).
  DiffMode mode = DiffMode::Linear;
};

class DiffCalculator {
 public:
  // The state's replay of the history of containers it holds no state for
  // (`DocState::init_with_states_and_version`): each call a new persisting
  // calculator, from the empty version to the target, only the containers
  // the filter keeps.
  static HistoryDiffs history_diffs(const OpLog& log);

  explicit DiffCalculator(DiffCalculatorRetainMode retain);
  ~DiffCalculator();
  DiffCalculator(DiffCalculator&&) noexcept;
  DiffCalculator& operator=(DiffCalculator&&) noexcept;
  DiffCalculator(const DiffCalculator&) = delete;
  DiffCalculator& operator=(const DiffCalculator&) = delete;

  // With `added`, `to_vv` is `from_vv` with exactly these spans, each from
  // where its peer stands in `from_vv` (an import's new changes): the
  // comparisons of the two versions then walk these, not every peer.
  vesk_common::VeskResult<DiffCalcResult> try_calc_diff_internal(
      const OpLog& log, const VersionVector& from_vv, const Frontiers& from_frontiers,
      const VersionVector& to_vv, const Frontiers& to_frontiers,
      const ContainerFilter* filter = nullptr, const std::vector<vesk_common::IdSpan>* added = nullptr);

  // A `Once` calculator for the next calculation that keeps the sequence
  // trackers (text, list, movable list) `done` built. Its caller must know
  // that the history holds exactly what it held when `done` finished (an
  // import right after the one `done` served): a tracker then goes on from
  // where it stood, the ops it recorded are passed over rather than placed
  // again among their concurrent neighbours, and one that cannot serve the
  // new replay base is started afresh as in a new calculator. Everything
  // else of `done` is left behind.
  static DiffCalculator continuing(DiffCalculator&& done);

  // Every container that has a calculator.
  std::vector<ContainerIdx> calculator_handles() const;
  // The sequence containers of the last calculation whose trackers
  // replayed with a placeholder standing for the content at their start,
  // and those trackers.
  std::vector<std::pair<ContainerIdx, SourceTracker>> source_trackers();
  DiffCalculatorRetainMode retain_mode() const { return retain_; }
  // Ops the last calculation fed to the container calculators.
  std::size_t replayed_ops() const { return replayed_ops_; }
  // Ops its calculations fed to the calculators, with those fed to the
  // calculators it took over from an earlier one (`continuing`).
  std::size_t ops_held() const { return held_ops_ + replayed_ops_; }

 private:
  struct Entry {
    std::optional<std::uint32_t> depth;
    std::unique_ptr<ContainerDiffCalculator> calc;
    // Told in this calculation that some of its ops are not after the
    // source version.
    bool not_after_source = false;
    // Took part in the last calculation.
    bool ran = false;
  };

  // How a replay hands ops to the calculators: the containers it keeps
  // (all when none), the register-only containers of the import, the mode
  // a calculator starts in, and whether the calculators start at the base
  // or go on there with the trackers they kept.
  struct Replay {
    const std::unordered_set<ContainerIdx>* affected = nullptr;
    const ContainerFilter* filter = nullptr;
    const std::optional<std::unordered_set<ContainerIdx>>* import_set = nullptr;
    DiffMode effective = DiffMode::Checkout;
    const VersionVector* base_vv = nullptr;
    bool resume = false;
  };

  // The import's diff with the kept trackers, replaying only the changes
  // `to_vv` has beyond `from_vv`; none (and nothing touched) when the new
  // changes need more than the kept trackers hold.
  vesk_common::VeskResult<std::optional<DiffCalcResult>> calc_on_kept_trackers(
      const OpLog& log, const VersionVector& from_vv, const Frontiers& from_frontiers,
      const VersionVector& to_vv, const Frontiers& to_frontiers, const std::vector<vesk_common::IdSpan>* added);
  vesk_common::VeskResult<void> replay(const OpLog& log, ReplayIter& iter, const Replay& how,
                                       const VersionVector& from_vv, const VersionVector& to_vv,
                                       std::vector<ContainerIdx>& started_order);
  vesk_common::VeskResult<DiffCalcResult> diffs_of_started(const OpLog& log,
                                                           const std::vector<ContainerIdx>& started_order,
                                                           const DiffCalcVersionInfo& info,
                                                           DiffMode log_mode);

  DiffCalculatorRetainMode retain_;
  bool used_ = false;
  // Made by `continuing`: its first calculation may go on in kept trackers.
  bool continued_ = false;
  std::size_t held_ops_ = 0;
  std::size_t replayed_ops_ = 0;
  std::unordered_map<ContainerIdx, Entry> calculators_;
};

}  // namespace vesk_internal
