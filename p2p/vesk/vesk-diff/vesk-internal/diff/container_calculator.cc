/*
 * Holds the calculator for one container in the variant `v_`, picked once from the container's
 * type, and forwards each call to the alternative held. At most one `get_if` in a method matches,
 * so its row of ifs works as a switch, and a calculator without a branch there gets the method's
 * closing default. List, text and movable list form a group of their own: they alone are asked for
 * a source tracker or a kept start, and they alone can be resumed.
 */
#include "vesk-internal/diff/container_calculator.h"

#include "vesk-common/panic.h"

namespace vesk_internal {


// `v_` starts as Unknown, so a type that gets no calculator below still leaves a usable object:
// starting and applying succeed without effect, and its diff is `InternalDiff::unknown()`.
ContainerDiffCalculator::ContainerDiffCalculator(ContainerIdx idx) : v_(Unknown{}) {
  using K = vesk_common::ContainerType::Kind;
  const auto type = idx.get_type();
  // Unknown types leave before `kind()` is asked of them.
  if (type.is_unknown()) return;
  switch (type.kind()) {
    case K::Map:
      v_.emplace<MapDiffCalculator>(idx);
      break;
    case K::List:
      v_.emplace<ListDiffCalculator>();
      break;
    case K::Text:
      v_.emplace<RichtextDiffCalculator>();
      break;
    case K::Tree:
      // Map and tree calculators are bound to their container here; list, text and movable list
      // get a handle only in `calculate_diff`.
      v_.emplace<TreeDiffCalculator>(idx);
      break;
    case K::MovableList:
      v_.emplace<MovableListDiffCalculator>();
      break;
    case K::Counter:
      v_.emplace<CounterDiffCalculator>();
      break;
    default:
      break;
  }
}

// Only the text calculator can report an error from starting. The list calculator is not told the
// mode, and a counter needs no start at all.
VeskResult<void> ContainerDiffCalculator::start_tracking(const OpLog& log,
                                                         const VersionVector& base, DiffMode mode) {
  if (auto* m = std::get_if<MapDiffCalculator>(&v_)) m->start_tracking(mode);
  if (auto* l = std::get_if<ListDiffCalculator>(&v_)) l->start_tracking(log, base);
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) return t->start_tracking(log, base, mode);
  if (auto* t = std::get_if<TreeDiffCalculator>(&v_)) t->start_tracking(mode);
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_)) m->start_tracking(log, base, mode);
  return {};
}

// `at` goes on as it came, unchecked, and only to list, text and movable list; these are also the
// only ones whose errors come back from here.
VeskResult<void> ContainerDiffCalculator::apply_change(const OpLog& log, const RichOp& op,
                                                       const ReplayedAt* at) {
  if (auto* m = std::get_if<MapDiffCalculator>(&v_)) m->apply_change(op);
  if (auto* l = std::get_if<ListDiffCalculator>(&v_)) return l->apply_change(op, at);
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) return t->apply_change(log, op, at);
  if (auto* t = std::get_if<TreeDiffCalculator>(&v_)) t->apply_change(op);
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_)) return m->apply_change(log, op, at);
  if (auto* c = std::get_if<CounterDiffCalculator>(&v_)) c->apply_change(op);
  return {};
}

// Text and counter calculators are not given `on_new`, so no container is reported through it for
// them.
VeskResult<CalcOutcome> ContainerDiffCalculator::calculate_diff(ContainerIdx handle,
                                                                const OpLog& log,
                                                                const DiffCalcVersionInfo& info,
                                                                const NewContainerFn& on_new) {
  if (auto* m = std::get_if<MapDiffCalculator>(&v_)) return m->calculate_diff(handle, log, info, on_new);
  if (auto* l = std::get_if<ListDiffCalculator>(&v_)) return l->calculate_diff(handle, log, info, on_new);
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) return t->calculate_diff(handle, log, info);
  if (auto* t = std::get_if<TreeDiffCalculator>(&v_)) return t->calculate_diff(log, info, on_new);
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_))
    return m->calculate_diff(handle, log, info, on_new);
  if (auto* c = std::get_if<CounterDiffCalculator>(&v_)) return c->calculate_diff(info);
  return CalcOutcome{InternalDiff::unknown(), DiffMode::Checkout};
}

std::optional<SourceTracker> ContainerDiffCalculator::source_tracker() {
  if (auto* l = std::get_if<ListDiffCalculator>(&v_)) return l->source_tracker();
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) return t->source_tracker();
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_)) return m->source_tracker();
  return std::nullopt;
}

// A list answers yes without being asked, while text and movable list decide for themselves. The
// kinds that fall through to false are those for which `resume` panics.
bool ContainerDiffCalculator::carry_over() {
  if (std::holds_alternative<ListDiffCalculator>(v_)) return true;
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) return t->carry_over();
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_)) return m->carry_over();
  return false;
}

std::optional<VersionVector> ContainerDiffCalculator::kept_start() const {
  if (auto* l = std::get_if<ListDiffCalculator>(&v_)) return l->kept_start();
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) return t->kept_start();
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_)) return m->kept_start();
  return std::nullopt;
}

// Takes the place of `start_tracking` for a calculator that goes on with what it kept. Of the
// three, only the movable list is told the mode again.
VeskResult<void> ContainerDiffCalculator::resume(const VersionVector& at, DiffMode mode) {
  if (auto* l = std::get_if<ListDiffCalculator>(&v_)) return l->resume(at);
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) return t->resume(at);
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_)) return m->resume(at, mode);
  // Unlike the other methods, a missing branch is not a quiet no-op here: map, tree, counter and
  // Unknown end the program, so callers must rule them out first.
  vesk_common::panic("InternalError: a calculator without a tracker is asked to go on in one");
}

void ContainerDiffCalculator::finish_this_round() {
  if (auto* m = std::get_if<MapDiffCalculator>(&v_)) m->finish_this_round();
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) t->finish_this_round();
  if (auto* t = std::get_if<TreeDiffCalculator>(&v_)) t->finish_this_round();
}

// Reaches the calculators that also take `at` in `apply_change`; for the rest it does nothing.
void ContainerDiffCalculator::set_ops_not_after_source() {
  if (auto* l = std::get_if<ListDiffCalculator>(&v_)) l->set_ops_not_after_source();
  if (auto* t = std::get_if<RichtextDiffCalculator>(&v_)) t->set_ops_not_after_source();
  if (auto* m = std::get_if<MovableListDiffCalculator>(&v_)) m->set_ops_not_after_source();
}

}  // namespace vesk_internal
