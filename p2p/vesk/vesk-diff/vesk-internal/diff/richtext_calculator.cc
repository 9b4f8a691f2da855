/*
 * Builds text diffs in one of two states held by a variant. The linear state writes each op
 * straight into a delta and also keeps the op, because the first delete switches to the tracking
 * state and replays the kept run there. The tracking state feeds a tracker and reads the diff from
 * its edit script, or builds a new tracker from the log when the kept one cannot serve. A tracker
 * survives between calculations, and start_vv and full_vv say which history it covers.
 */
#include "vesk-internal/diff/richtext_calculator.h"

#include "vesk-common/panic.h"
#include "vesk-internal/diff/vv_util.h"
#include "vesk-internal/tracker/rebuild.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;

namespace {

// Checks the tracker out at S and at T and turns its edit script into a
// raw text diff.
// With `from_mark`, as the list calculators' tracker_delta.
VeskResult<RichtextRawDiff> edit_script(RichtextTracker& t, ContainerIdx handle, const OpLog& log,
                                        const DiffCalcVersionInfo& info, bool from_mark) {
  // The mark saves the two checkouts only if the tracker can still diff from it; otherwise both
  // versions are checked out as usual.
  const bool marked = from_mark && t.tracker.diff_from_mark();
  if (!marked) t.tracker.checkout_for_diff(info.from_vv, info.to_vv);
  auto script = t.tracker.rope().get_diff();
  if (!script) return std::unexpected(script.error());
  RichtextRawDiff out;
  for (const CrdtRopeDelta& item : *script)
    if (auto r = t.push_delta_item(out, handle, log, item); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

VeskResult<void> RichtextDiffCalculator::start_tracking(const OpLog& log, const VersionVector& base,
                                                        DiffMode mode) {
  if (mode == DiffMode::Linear) {
    state_ = Linear{};
    std::get<Linear>(state_).base = base;
    return {};
  }
  Crdt* c = std::get_if<Crdt>(&state_);
  if (!c) panic("InternalError: a linear text diff calculator is asked to track in another mode");
  c->ops_not_after_source = false;
  c->refusal.clear();
  c->resumed = false;
  // A full-history tracker is never thrown away here, only topped up. With full_vv at {A:5} and a
  // base of {A:8}, A's ops 5 to 7 are replayed, each at its own version, and full_vv becomes
  // {A:8}.
  if (c->full_vv && !vv_includes(*c->full_vv, base)) {
    VersionVector merged = vv_merged(*c->full_vv, base);
    auto r = replay_container_ops(log, c->idx, *c->full_vv, merged,
                                  [&](const VersionVector& at, const RichOp& op) {
                                    c->tracker.tracker._checkout(at, false);
                                    return c->tracker.apply_op(log, op);
                                  });
    if (!r) return r;
    // A partial tracker can continue only from a base between its start and what it has recorded.
    // Started at {A:5} and recorded to {A:8}, it serves a base of {A:6}, but is replaced for {A:3}
    // or {A:10}.
    c->full_vv = std::move(merged);
  } else if (!c->full_vv && (!vv_includes(base, c->start_vv) ||
                             !vv_includes(c->tracker.tracker.recorded_vv(), base))) {
    c->tracker = RichtextTracker();
    c->start_vv = base;
    c->seeded_from_shallow_root = false;
  }
  // Started at the empty version of a complete history: nothing before.
  if (!c->full_vv && c->start_vv.empty() && !is_shallow(log)) c->tracker.tracker.set_placeholder_len(0);
  // Every path ends with the tracker standing at the base, where the replay begins.
  c->tracker.tracker._checkout(base, false);
  return {};
}

std::optional<VersionVector> RichtextDiffCalculator::kept_start() const {
  const Crdt* c = std::get_if<Crdt>(&state_);
  if (!c) return std::nullopt;
  // A full-history tracker reaches back to the beginning, so its start is the empty version
  // whatever start_vv says.
  return c->full_vv ? VersionVector() : c->start_vv;
}

// Needs the tracking state: std::get throws in linear mode, which carry_over lets the caller rule
// out beforehand.
VeskResult<void> RichtextDiffCalculator::resume(const VersionVector& at) {
  Crdt& c = std::get<Crdt>(state_);
  c.ops_not_after_source = false;
  c.refusal.clear();
  if (c.full_vv) c.full_vv->extend_to_include_vv(at);
  c.tracker.tracker._checkout(at, false);
  // The mark must follow the checkout, since the later diff takes the marked status as the source.
  c.tracker.tracker.mark_status();
  c.resumed = true;
  return {};
}

VeskResult<void> RichtextDiffCalculator::apply_change(const OpLog& log, const RichOp& op,
                                                      const ReplayedAt* at) {
  if (Linear* l = std::get_if<Linear>(&state_)) {
    const InnerListOp* list = op.op.content.as_list();
    if (!list || !list->as<DeleteSpanWithId>()) {
      l->run.push_back(op);
      return apply_linear(*l, log, op);
    }
    // The linear state is moved out first because assigning state_ destroys what l points to. Its
    // delta is dropped; the run is replayed from the same base, and the delete that caused the
    // switch is then applied below like any other op.
    Linear taken = std::move(*l);
    state_ = Crdt{};
    if (auto r = start_tracking(log, taken.base, DiffMode::Checkout); !r) return r;
    for (const RichOp& before : taken.run)
      if (auto r = apply_change(log, before, nullptr); !r) return r;
  }
  Crdt& c = std::get<Crdt>(state_);
  // On a shallow log the content at the start version has to be in the tracker before the first op
  // is applied. The flag keeps this to once per tracker.
  if (!c.seeded_from_shallow_root && is_shallow(log)) {
    c.tracker.texts = TrackerTexts();
    if (auto r = c.tracker.seed_from_shallow_root(op.op.container, log, c.start_vv); !r) return r;
    c.seeded_from_shallow_root = true;
    c.full_vv.reset();
  }
  // Later ops are skipped with success while an error is held, leaving calculate_diff to return it
  // or to rebuild.
  if (c.refusal.held()) return {};
  if (at) c.tracker.tracker.checkout_in_run(at->vv, at->run);
  return c.refusal.hold(c.tracker.apply_op(log, op), c.ops_not_after_source);
}

VeskResult<void> RichtextDiffCalculator::apply_linear(Linear& l, const OpLog& log,
                                                      const RichOp& rich) {
  const Op op = rich.sliced();
  const InnerListOp* list = op.content.as_list();
  if (!list) panic("InternalError: a text diff calculator is given an op that is no list op");
  const IdFull id = rich_op_id(rich);
  if (const auto* text = list->as<ListInsertText>()) {
    l.diff.insert_value(text->pos, RichtextStateChunk(TextChunk(text->slice, id)));
    return {};
  }
  if (const auto* del = list->as<DeleteSpanWithId>()) {
    l.diff.delete_(static_cast<std::size_t>(del->span.start()), del->span.len());
    return {};
  }
  if (const auto* start = list->as<StyleStart>()) {
    auto style = std::make_shared<const StyleOp>(StyleOp{id.lamport, id.peer, id.counter,
                                                         start->key, start->value,
                                                         TextStyleInfoFlag{start->info}});
    // The pair copies the shared pointer before the next line moves it, so both anchors refer to
    // one style op.
    l.last_style_start = std::pair(style, std::size_t{start->end});
    l.diff.insert_value(start->start, RichtextStateChunk::style(std::move(style), AnchorType::Start));
    return {};
  }
  if (list->as<StyleEnd>()) {
    // Taking the stored start out means that it closes at most one end. When none is stored, as
    // when the run begins with the end, the log's history supplies it.
    std::optional<std::pair<StyleOpPtr, std::size_t>> found = std::exchange(l.last_style_start, {});
    if (!found) {
      auto from_history = style_for_end_anchor(log, rich.op.container, rich);
      if (!from_history) return std::unexpected(from_history.error());
      if (!*from_history)
        return std::unexpected(VeskError::NotFoundError(fmt::format(
            "Unhandled checkout case: the style that the style end {} closes is not in history",
            id.id())));
      found = std::pair(std::make_shared<const StyleOp>(std::move((*from_history)->first)),
                        (*from_history)->second);
    }
    // The two anchors must be neighbouring ops of one peer: a start at counter 7 can only be
    // closed by counter 8.
    if (found->first->peer != id.peer || found->first->cnt != id.counter - 1)
      panic("InternalError: a style end follows a style start of another op");
    // The start anchor already takes up one position. For a style over 2 to 5 it went in at 2 and
    // pushed the end of the range to 6, which is 5 + 1.
    l.diff.insert_value(found->second + 1, RichtextStateChunk::style(found->first, AnchorType::End));
    return {};
  }
  panic("InternalError: a text diff calculator is given an op that text does not have");
}

VeskResult<CalcOutcome> RichtextDiffCalculator::calculate_diff(ContainerIdx handle,
                                                               const OpLog& log,
                                                               const DiffCalcVersionInfo& info) {
  if (Linear* l = std::get_if<Linear>(&state_))
    return CalcOutcome{InternalDiff(std::exchange(l->diff, {})), DiffMode::Linear};
  Crdt& c = std::get<Crdt>(state_);
  const VeskResult<void> held = c.refusal.release();
  const bool from_mark = std::exchange(c.resumed, false);
  const bool backward = !is_forward(info);
  // A critical replay base rules the hint out. Otherwise it is set when the replay began somewhere
  // other than the source, or when an op was reported as not following the source.
  const bool rebuild_hint = !info.replay_base_is_critical &&
                            (info.replay_base_vv != info.from_vv || c.ops_not_after_source);
  const bool shallow = is_shallow(log);
  // The kept tracker serves any direction if it holds full history, but only a forward diff
  // without the hint if it is partial. A shallow log always takes the rebuild below.
  if (!shallow && (c.full_vv || (!backward && !rebuild_hint))) {
    // A held error matters only on this path; the rebuild reads the log anew and does not depend
    // on the ops that were skipped.
    if (!held) return std::unexpected(held.error());
    if (c.full_vv) {
      c.full_vv->extend_to_include_vv(info.from_vv);
      c.full_vv->extend_to_include_vv(info.to_vv);
    }
    auto d = edit_script(c.tracker, handle, log, info, from_mark);
    if (!d) return std::unexpected(d.error());
    return CalcOutcome{InternalDiff(std::move(*d)), DiffMode::Checkout};
  }
  VersionVector merged = vv_merged(info.from_vv, info.to_vv);
  auto rebuilt = build_full_crdt_tracker(handle, log, merged);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  auto d = edit_script(*rebuilt, handle, log, info, false);
  if (!d) return std::unexpected(d.error());
  c.tracker = std::move(*rebuilt);
  // Recording the merged version lets later rounds top this tracker up instead of rebuilding it.
  // On a shallow log it stays unset, as the history before the root is not there to claim.
  c.full_vv = shallow ? std::nullopt : std::optional(std::move(merged));
  // start_tracking has no container argument and needs this index to replay missing ops.
  c.idx = handle;
  return CalcOutcome{InternalDiff(std::move(*d)), DiffMode::Checkout};
}

void RichtextDiffCalculator::finish_this_round() {
  if (Linear* l = std::get_if<Linear>(&state_)) *l = Linear{};
}

std::optional<SourceTracker> RichtextDiffCalculator::source_tracker() {
  Crdt* c = std::get_if<Crdt>(&state_);
  // With full history, a shallow seed or a known placeholder length, nothing about the starting
  // content is left to assume, so there is no tracker to check. The returned pointers lead into
  // state_ and end with it.
  if (!c || c->full_vv || c->seeded_from_shallow_root || c->tracker.tracker.placeholder_len()) return std::nullopt;
  return SourceTracker{&c->tracker.tracker, &c->start_vv};
}

void RichtextDiffCalculator::set_ops_not_after_source() {
  if (Crdt* c = std::get_if<Crdt>(&state_)) c->ops_not_after_source = true;
}

}  // namespace vesk_internal
