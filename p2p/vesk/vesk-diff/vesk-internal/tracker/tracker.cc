/*
 * Replays insert, delete and move ops over a rope of spans and switches which elements are live as
 * the version changes. An op passes through prologue(), which skips what is already recorded, then
 * edits the rope, enters its ids in id_to_cursor_ and raises the version vectors. Checkouts turn a
 * version difference into leaf updates through forward() and retreat() and apply them to the
 * current, anchor or diff status. Rope edits can cut leaves, so their results go to
 * update_insert_by_split() before ids are looked up again. status_vv_ and anchor_vv_ have to move
 * together with the statuses they describe.
 */
#include "vesk-internal/tracker/tracker.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;
using vesk_common::VeskError;

namespace {

constexpr Counter kMaxCounter = std::numeric_limits<Counter>::max();

// Adds in 64 bits and clamps, so an end past the largest counter stays at that counter instead of
// wrapping to a negative one.
Counter sat_add(Counter c, std::int64_t n) {
  const std::int64_t v = std::int64_t{c} + n;
  return static_cast<Counter>(
      std::clamp<std::int64_t>(v, std::numeric_limits<Counter>::min(), kMaxCounter));
}

// At the largest counter the end saturates and the span comes out empty.
IdSpan one(ID id) {
  return {id.peer, {id.counter, sat_add(id.counter, 1)}};
}

VeskError named_other(ID op_id, ID named, ID found) {
  return VeskError::DecodeError(fmt::format(
      "Delete {} names the element {} at a position that holds {}", op_id, named, found));
}

VeskError took_other(ID op_id, vesk_common::IdLp named, vesk_common::IdLp held) {
  return VeskError::DecodeError(fmt::format(
      "Move {} takes the element {} from a position that stands for {}", op_id, named, held));
}

}  // namespace

// Seeds the rope with one long unknown leaf that stands for content whose ops the tracker has not
// been given. Its counters begin at 0, so the counter of a placeholder element is also its offset
// in the placeholder. The leaf is entered in id_to_cursor_ too, because later cuts of it are
// looked up and re-pointed there.
Tracker Tracker::new_with_unknown() {
  Tracker t;
  FugueSpan span;
  span.id = {kPlaceholderPeer, 0, 0};
  span.content = RichtextChunk::unknown(kUnknownLen);
  const LeafIndex leaf = t.rope_.push(span);
  t.id_to_cursor_.insert_without_split(kPlaceholderPeer, 0,
                                       InsertSet(InsertEntry{leaf, kUnknownLen}));
  return t;
}

// The lambda holds this, so it must not outlive the tracker.
CrdtRope::Find Tracker::finder() const {
  return [this](ID id) { return id_to_cursor_.get_insert(id); };
}

// Lifts each version that lags behind end and lowers none. The anchor's version follows only while
// ops are being applied at the anchor.
void Tracker::raise(PeerID peer, Counter end) {
  if (end <= 0) return;
  for (VersionVector* v : {&status_vv_, &recorded_vv_, anchored_ ? &anchor_vv_ : nullptr}) {
    if (!v || v->get(peer).value_or(0) >= end) continue;
    if (v == &status_vv_) {
      // The journal needs the counter from before the insert below. redo_ is dropped because it
      // leads on from a status that is about to change.
      journal_status(peer);
      redo_.clear();
    }
    v->insert(peer, end);
  }
}

// Notes a peer's counter once per mark: later calls for the same peer return early, so the entry
// keeps the value held when the mark was set.
void Tracker::journal_status(PeerID peer) {
  if (!journal_) return;
  for (const auto& [p, c] : *journal_)
    if (p == peer) return;
  // A replay of many peers' ops walks their counters anyway.
  constexpr std::size_t kJournalPeers = 32;
  // The 33rd distinct peer drops the whole journal, and diff_from_mark() then returns false. The
  // cap also bounds the linear search above.
  if (journal_->size() >= kJournalPeers) {
    journal_.reset();
    return;
  }
  journal_->emplace_back(peer, status_vv_.get(peer));
}

void Tracker::mark_status() {
  journal_.emplace();
  redo_.clear();
}

// Puts the current status back to the mark and leaves the version reached since then in the diff
// status. A peer at 5 when marked and at 9 now goes back to 5, its ops 5..9 are retreated in one
// slot and forwarded in the other, and redo_ keeps 9. Returns false, with nothing changed, if
// there is no journal.
bool Tracker::diff_from_mark() {
  if (!journal_) return false;
  const auto journal = std::move(*journal_);
  journal_.reset();
  redo_.clear();
  std::vector<IdSpan> spans;
  for (const auto& [peer, old] : journal) {
    const Counter now = status_vv_.get(peer).value_or(0);
    redo_.emplace_back(peer, now);
    if (old) {
      status_vv_.insert(peer, *old);
    } else {
      // A peer the version did not hold at the mark is taken out again, not left with a zero
      // entry.
      status_vv_.remove(peer);
    }
    const Counter from = std::max<Counter>(old.value_or(0), 0);
    if (now > from) spans.push_back({peer, {from, now}});
  }
  std::vector<LeafUpdate> updates;
  for (const IdSpan& span : spans) retreat(span, updates);
  update_insert_by_split(rope_.update(updates, StatusSlot::Current));
  // Gathered after the retreat, whose cuts may have moved the ops' pieces
  // to new leaves.
  updates.clear();
  for (const IdSpan& span : spans) forward(span, updates);
  rope_.clear_diff_status();
  update_insert_by_split(rope_.update(updates, StatusSlot::Diff));
  // The status has moved, so the next checkout_in_run() must not take its run as already checked
  // out.
  run_ = 0;
  anchored_ = false;
  return true;
}

// Tells whether applying redo_ to the current status would give exactly target, without changing
// anything.
bool Tracker::redo_reaches(const VersionVector& target) const {
  // Counters compare as the versions' equality compares them.
  const auto at = [](std::optional<Counter> c) { return std::max<Counter>(c.value_or(0), 0); };
  // The redone peers one by one, every other peer by the prints (as the
  // version's print promises): a walk over every peer of a version of
  // many peers at each import costs more than the import's own ops.
  std::uint64_t print = status_vv_.print();
  for (const auto& [peer, now] : redo_) {
    if (at(target.get(peer)) != at(now)) return false;
    // Replaces the peer's share of the print at its present counter with its share at the redone
    // one, so the sum is the print the status would have after the redo.
    print += VersionVector::print_step(peer, at(status_vv_.get(peer)), at(now));
  }
  return print == target.print();
}

bool Tracker::at_version(const VersionVector& target) const {
  // By the prints, as redo_reaches: equal versions that are not one copy
  // compare entry by entry.
  return status_vv_.same_copy_as(target) || status_vv_.print() == target.print();
}

// Applies to one slot the recorded ops of a peer that the slot's version lacks, up to the end of
// the given op. The slot and vv must belong together. With 10 recorded, vv at 4 and an op at 6 of
// length 2, it forwards 4..8: the gap before the op has to come along, since vv can only say that
// everything below a counter is held.
void Tracker::bring_in(StatusSlot slot, VersionVector& vv, PeerID peer, Counter counter, std::uint32_t n) {
  const Counter upto = std::min(recorded_vv_.get(peer).value_or(0), sat_add(counter, n));
  const Counter at = std::max<Counter>(vv.get(peer).value_or(0), 0);
  if (at >= upto) return;
  std::vector<LeafUpdate> updates;
  forward({peer, {at, upto}}, updates);
  update_insert_by_split(rope_.update(updates, slot));
  if (&vv == &status_vv_) {
    journal_status(peer);
    redo_.clear();
  }
  vv.insert(peer, upto);
}

// Returns how many leading atoms of the op are already recorded, after making those atoms count in
// the statuses in use. An op at 5 of length 4 with 7 recorded gives 2, so the caller applies only
// 7 and 8; with 9 or more recorded it gives 4 and the caller stops.
std::uint32_t Tracker::prologue(PeerID peer, Counter counter, std::uint32_t n) {
  const Counter last = sat_add(counter, std::int64_t{n} - 1);
  const Counter known = recorded_vv_.get(peer).value_or(0);
  if (counter >= known) {
    // At the anchor the current status may lack earlier recorded ops of
    // the peer, which the op's raise of its counter would claim.
    if (anchored_) bring_in(StatusSlot::Current, status_vv_, peer, counter, n);
    return 0;
  }
  bring_in(StatusSlot::Current, status_vv_, peer, counter, n);
  if (anchored_) bring_in(StatusSlot::Anchor, anchor_vv_, peer, counter, n);
  if (known > last) return n;
  return static_cast<std::uint32_t>(known - counter);
}

// Compares an op with the anchor's version: 0 if the anchor holds none of it or is out of use, 1
// if it holds all of it, 2 if it holds only a part. An anchor at 6 cuts an op 4..8. One span
// cannot be both in and out of the anchor's version, so that case takes the anchor out of use.
int Tracker::against_anchor(PeerID peer, Counter counter, std::uint32_t n) {
  if (!anchor_usable_) return 0;
  const Counter a = anchor_vv_.get(peer).value_or(0);
  if (a <= counter) return 0;
  if (a >= sat_add(counter, n)) return 1;
  anchor_usable_ = false;
  return 2;
}

VeskResult<void> Tracker::insert(IdFull op_id, std::size_t pos, RichtextChunk content) {
  return insert_with(op_id, pos, content.len(),
                     [&](std::uint32_t skip) { return content._slice(skip, content.len()); });
}

// The maker is called with the number of atoms to leave out, and only when some atoms remain, so a
// replayed op never builds its content.
VeskResult<void> Tracker::insert_with(IdFull op_id, std::size_t pos, std::uint32_t n,
                                      const std::function<RichtextChunk(std::uint32_t)>& maker) {
  if (op_id.peer == kPlaceholderPeer) return std::unexpected(VeskError::InvalidPeerID());
  if (n == 0) return {};
  const std::uint32_t skip = prologue(op_id.peer, op_id.counter, n);
  if (skip == n) return {};
  // Counter, lamport and position advance together, because the skipped atoms already stand in
  // front of the rest. An op at counter 5, position 10 with 2 atoms skipped goes on at counter 7,
  // position 12.
  op_id.counter = sat_add(op_id.counter, skip);
  op_id.lamport += skip;
  note_reach(pos + skip);
  return _insert_inner(pos + skip, maker(skip), op_id, true);
}

// Keeps the smallest number of live elements seen behind any position an op has touched, while the
// placeholder's length is not known. With 100 live elements and an op reaching to 30, that is 70.
// It has to run before the op changes the rope's length.
void Tracker::note_reach(std::size_t end) {
  if (placeholder_len_) return;
  const std::size_t len = rope_.len(slot());
  fewest_after_ = std::min(fewest_after_, len > end ? len - end : 0);
}

std::size_t Tracker::known_len() const {
  const std::size_t len = rope_.len(slot());
  if (!placeholder_len_) return len;
  // The placeholder's elements past its length are never touched, so they
  // stay live at the end of the rope.
  const std::size_t tail = kUnknownLen - std::min<std::uint32_t>(*placeholder_len_, kUnknownLen);
  // With a placeholder length of 10 and two live inserted elements, the rope holds kUnknownLen + 2
  // and the tail is kUnknownLen - 10, which leaves 12.
  return len > tail ? len - tail : 0;
}

VeskResult<void> Tracker::_insert_inner(std::size_t pos, RichtextChunk content, IdFull op_id,
                                        bool update_vv) {
  if (op_id.peer == kPlaceholderPeer) return std::unexpected(VeskError::InvalidPeerID());
  // A position equal to known_len() is an append and is allowed. Without a known placeholder
  // length there is no bound to check here.
  if (placeholder_len_ && pos > known_len())
    return std::unexpected(VeskError::OutOfBound(pos, known_len(), "tracker insert"));
  const std::uint32_t n = content.len();
  FugueSpan span;
  span.id = op_id;
  span.real_id = opt_id(op_id.id());
  span.content = content;
  // At the anchor the op joins the anchor's version; elsewhere the anchor
  // holds it only if its version does.
  if (!anchored_) span.anchor.future = against_anchor(op_id.peer, op_id.counter, n) != 1;
  auto placed = rope_.insert(pos, std::move(span), finder(), slot());
  // On failure neither the id map nor the versions have been touched.
  if (!placed) return std::unexpected(placed.error());
  id_to_cursor_.insert(op_id.peer, op_id.counter, InsertSet(InsertEntry{placed->leaf, n}));
  update_insert_by_split(placed->splits);
  // With update_vv false the versions stay as they are, and raising them is left to the caller.
  if (update_vv) raise(op_id.peer, sat_add(op_id.counter, n));
  return {};
}

// Removes elements from the rope and records, for each counter of the op, which element it
// removed. The target is the lowest id of the run in both directions.
VeskResult<void> Tracker::delete_(ID op_id, ID target, std::size_t pos, std::size_t len,
                                  bool reversed) {
  if (op_id.peer == kPlaceholderPeer) return std::unexpected(VeskError::InvalidPeerID());
  if (len == 0) return {};
  const auto n = static_cast<std::uint32_t>(len);
  const std::uint32_t skip = prologue(op_id.peer, op_id.counter, n);
  if (skip == n) return {};
  const std::uint32_t rest = n - skip;
  if (placeholder_len_ && pos + rest > known_len())
    return std::unexpected(VeskError::OutOfBound(pos + rest, known_len(), "tracker delete"));
  note_reach(pos + rest);
  // A forward delete has already removed its lowest ids, so the target moves up. A backward one
  // took the highest: with target 10 and length 5 it removes 14 down to 10, and after a skip of 2
  // the rest still begins at 10 and the next id expected is 12.
  if (!reversed) target = target.inc(static_cast<std::int32_t>(skip));
  const Counter first = sat_add(op_id.counter, skip);
  std::vector<IdSpan> removed;
  // The id the next removed element should have: a backward delete removes
  // its elements from the last one.
  ID expect = reversed ? target.inc(static_cast<std::int32_t>(rest - 1)) : target;
  std::optional<VeskError> mismatch;
  auto notify = [&](const FugueSpan& piece) {
    if (piece.id.peer == kPlaceholderPeer) deleted_unknown_ = true;
    // A placeholder piece without a real id, or with only the move marker, has nothing to compare
    // with. The id the delete names for it is kept as a claim instead, as long as the
    // placeholder's length is unknown.
    const bool placeholder = piece.id.peer == kPlaceholderPeer;
    const bool known =
        !placeholder || (piece.real_id.has_value() && piece.real_id_at(0).peer != kMoveSourceMarker.peer);
    if (known && !mismatch && piece.real_id_at(0) != expect)
      mismatch = named_other(ID{op_id.peer, first}, expect, piece.real_id_at(0));
    if (placeholder && !known && !placeholder_len_)
      placeholder_claims_.push_back(
          {static_cast<std::uint32_t>(piece.id.counter), expect, static_cast<std::uint32_t>(piece.rle_len())});
    // Going backward, the step of one relies on pieces that arrive one element at a time.
    expect = reversed ? expect.inc(-1) : expect.inc(static_cast<std::int32_t>(piece.rle_len()));
    IdSpan s = piece.id_span();
    // A backward piece is stored as a descending span: {3, 6} becomes {5, 2}, which reads 5, 4, 3,
    // the order in which the op's counters removed them.
    if (reversed && piece.rle_len() > 0) s.counter = {s.counter.end - 1, s.counter.start - 1};
    removed.push_back(s);
  };
  // If the anchor's version already holds the whole op, the removal must count there as well, or
  // the anchor's status would disagree with its version.
  const bool anchor_too = !anchored_ && against_anchor(op_id.peer, first, rest) == 1;
  auto splits = rope_.delete_(target, pos, rest, reversed, notify, slot(), anchor_too);
  if (!splits) return std::unexpected(splits.error());
  // The op's counters run along the removed pieces in order: pieces of 2 and 3 elements removed
  // from counter 20 on are recorded at 20 and 22.
  Counter at = first;
  for (const IdSpan& s : removed) {
    id_to_cursor_.insert(op_id.peer, at, s);
    at = sat_add(at, s.counter.len());
  }
  for (const auto& leaves : *splits) update_insert_by_split(leaves);
  raise(op_id.peer, sat_add(first, rest));
  // Reported only now, when rope, id map and versions agree again. The removal stays applied
  // although the call returns an error.
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return {};
}

// Removes one element and inserts a move anchor at the destination, under a single op id. A move
// that is already recorded ends after prologue() has updated the statuses.
VeskResult<void> Tracker::move_item(IdFull op_id, ID deleted_id, std::size_t from_pos,
                                    std::size_t to_pos, const MovedElement* moved) {
  if (op_id.peer == kPlaceholderPeer) return std::unexpected(VeskError::InvalidPeerID());
  // A move takes its destination after its own removal: applied at the
  // version it was made at.
  settle();
  if (prologue(op_id.peer, op_id.counter, 1) == 1) return {};
  // Both ends are checked before anything moves.
  if (from_pos >= known_len())
    return std::unexpected(VeskError::OutOfBound(from_pos, known_len(), "tracker move"));
  // The destination is counted after the removal. Among 5 elements, position 4 is the end of the
  // remaining 4, so 5 is already out of range.
  if (to_pos >= known_len())
    return std::unexpected(VeskError::OutOfBound(to_pos, known_len() - 1, "tracker move"));
  note_reach(std::max(from_pos, to_pos) + 1);
  std::optional<ID> removed;
  std::optional<VeskError> mismatch;
  const bool in_anchor = against_anchor(op_id.peer, op_id.counter, 1) == 1;
  auto splits = rope_.delete_(
      deleted_id, from_pos, 1, false,
      [&](const FugueSpan& piece) {
        // The callback is the only source of the taken element's id, which the cursor below needs.
        removed = piece.id_start();
        if (moved) mismatch = check_taken(op_id.id(), *moved, piece);
      },
      StatusSlot::Current, in_anchor);
  if (!splits) return std::unexpected(splits.error());
  if (!removed) panic("a move removed no element");
  if (removed->peer == kPlaceholderPeer) deleted_unknown_ = true;
  for (const auto& leaves : *splits) update_insert_by_split(leaves);
  FugueSpan span;
  span.id = op_id;
  span.real_id = opt_id(op_id.id());
  span.content = RichtextChunk::move_anchor();
  span.anchor.future = !in_anchor;
  auto placed = rope_.insert(to_pos, std::move(span), finder());
  if (!placed) panic("a move's destination was checked against the live content");
  update_insert_by_split(placed->splits);
  // Keeps both the anchor's leaf and the id it was taken from, since forward() and retreat() have
  // to switch both ends of a move.
  id_to_cursor_.insert(op_id.peer, op_id.counter, MoveCursor{placed->leaf, *removed});
  if (op_id.counter < kMaxCounter) raise(op_id.peer, op_id.counter + 1);
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return {};
}

// Checks that the element a move names is the one its source position holds. An element of the
// placeholder has no known identity, so the first move to take it settles one and later moves must
// agree. Offsets settled for the first time also go to new_carriers_, to be reported once.
std::optional<VeskError> Tracker::check_taken(ID op, const MovedElement& moved, const FugueSpan& piece) {
  if (piece.id.peer == kPlaceholderPeer) {
    // Every move that takes this element must name the same one.
    const auto offset = static_cast<std::uint32_t>(piece.id.counter);
    auto [it, fresh] = placeholder_carriers_.try_emplace(offset, moved.elem);
    if (fresh) new_carriers_.push_back(offset);
    if (!fresh && it->second != moved.elem)
      return VeskError::DecodeError(fmt::format("Move {} takes the element {} from a place another move took {} from",
                                                op, moved.elem, it->second));
    return std::nullopt;
  }
  vesk_common::IdLp held = piece.id.idlp();
  // An anchor's own id is that of the move that made it, not of the element it carries, so the
  // element is looked up by that move.
  if (std::holds_alternative<RichtextChunk::MoveAnchor>(piece.content.value())) {
    if (!moved.anchors) panic("a move anchor whose move carried no element");
    auto it = moved.anchors->find(piece.id_start());
    if (it == moved.anchors->end()) panic("a move anchor whose move carried no element");
    held = it->second;
  }
  if (held != moved.elem) return took_other(op, moved.elem, held);
  return std::nullopt;
}

// Collects the updates that make the ops in span take effect: an insert stops being in the future,
// a delete adds one to the delete count of its targets, and a move does both. Nothing is applied
// here. The updates name leaves, so they have to reach the rope before another edit moves the
// pieces.
void Tracker::forward(IdSpan span, std::vector<LeafUpdate>& updates) const {
  auto removed = [&](IdSpan target) {
    for (const IdPiece& p : id_to_cursor_.iter(target)) {
      if (const auto* ins = std::get_if<InsertPiece>(&p)) {
        updates.push_back({ins->leaf, ins->span, 1, std::nullopt});
      } else if (const auto* mv = std::get_if<MovePiece>(&p)) {
        // A deleted element may be a move's anchor, which is found through the leaf the move put
        // it in.
        updates.push_back({mv->to, one(mv->op), 1, std::nullopt});
      } else {
        panic("InternalError: a delete names a delete record");
      }
    }
  };
  for (const IdPiece& p : id_to_cursor_.iter(span)) {
    if (const auto* ins = std::get_if<InsertPiece>(&p)) {
      updates.push_back({ins->leaf, ins->span, 0, false});
    } else if (const auto* del = std::get_if<DeletePiece>(&p)) {
      removed(del->target);
    } else {
      const auto& mv = std::get<MovePiece>(p);
      removed(one(mv.from));
      updates.push_back({mv.to, one(mv.op), 0, false});
    }
  }
}

// Brings the tracker to target for the ops of one run. Later calls with the same nonzero run
// return at once, because applying the run's ops has itself advanced the version.
void Tracker::checkout_in_run(const VersionVector& target, std::uint64_t run) {
  if (run != 0 && run == run_) return;
  if (anchor_usable_) {
    // The anchor goes to the op's version only when the current status is
    // further: else the run is applied there, as without an anchor. A run
    // at the current status (a replay's first, from its base) leaves the
    // anchor behind at the base, where the replay's next run begins.
    const std::uint64_t to_anchor = distance(anchor_vv_, target, std::numeric_limits<std::uint64_t>::max());
    // The first distance bounds the second, which stops counting as soon as it is exceeded. With
    // the anchor 3 atoms away and the current status 10, the anchor is used; a tie goes to the
    // current status.
    if (distance(status_vv_, target, to_anchor) > to_anchor) {
      // The anchor's version is the op's, whole: what the current status
      // reads once the run settles there.
      if (to_anchor > 0) {
        move_anchor(target);
      } else {
        // No recorded atom differs, but the counters may, as distance() ignores atoms that are not
        // recorded. Only the version needs setting.
        anchor_vv_ = target;
      }
      anchored_ = true;
      run_ = run;
      return;
    }
  }
  _checkout(target, false);
  // Set after _checkout(), which clears it.
  run_ = run;
}

// Moves the current status to where the anchor has got to, so that ops which need the current
// status can follow.
void Tracker::settle() {
  if (!anchored_) return;
  const std::uint64_t run = run_;
  _checkout(anchor_vv_, false);
  // The run goes on in the current status, which now follows its ops.
  run_ = run;
}

// Counts the recorded atoms by which two versions differ: 5 against 2 for one peer and 0 against 4
// for another give 7. A result above bound is only partial, good for the comparison and not as a
// total.
std::uint64_t Tracker::distance(const VersionVector& from, const VersionVector& to,
                                std::uint64_t bound) const {
  // Only recorded atoms have statuses to change.
  const auto held = [&](PeerID peer, std::optional<Counter> c) -> std::int64_t {
    return std::clamp<Counter>(c.value_or(0), 0, std::max<Counter>(recorded_vv_.get(peer).value_or(0), 0));
  };
  std::uint64_t d = 0;
  for (const auto& [peer, c] : from) {
    const std::int64_t a = held(peer, c);
    const std::int64_t b = held(peer, to.get(peer));
    d += static_cast<std::uint64_t>(a > b ? a - b : b - a);
    if (d > bound) return d;
  }
  for (const auto& [peer, c] : to) {
    // Peers held by both versions were counted in the first loop.
    if (from.get(peer)) continue;
    d += static_cast<std::uint64_t>(held(peer, c));
    if (d > bound) return d;
  }
  return d;
}

void Tracker::move_anchor(const VersionVector& target) {
  std::vector<LeafUpdate> updates;
  // Worked out before anchor_vv_ is overwritten, since the updates start from the old version.
  updates_between(anchor_vv_, target, updates);
  anchor_vv_ = target;
  update_insert_by_split(rope_.update(updates, StatusSlot::Anchor));
}

// The reverse of forward(): inserts go back to the future and the targets of deletes lose one from
// their delete count, so an element removed by two ops stays dead until both are retreated.
void Tracker::retreat(IdSpan span, std::vector<LeafUpdate>& updates) const {
  auto restored = [&](IdSpan removed_ids) {
    bool visited = false;
    for (const IdPiece& p : id_to_cursor_.iter(removed_ids)) {
      if (const auto* ins = std::get_if<InsertPiece>(&p)) {
        updates.push_back({ins->leaf, ins->span, -1, std::nullopt});
      } else if (const auto* mv = std::get_if<MovePiece>(&p)) {
        updates.push_back({mv->to, one(mv->op), -1, std::nullopt});
      } else {
        panic("InternalError: a delete names a delete record");
      }
      visited = true;
    }
    return visited;
  };
  for (const IdPiece& p : id_to_cursor_.iter(span)) {
    if (const auto* ins = std::get_if<InsertPiece>(&p)) {
      updates.push_back({ins->leaf, ins->span, 0, true});
    } else if (const auto* del = std::get_if<DeletePiece>(&p)) {
      (void)restored(del->target);
    } else {
      const auto& mv = std::get<MovePiece>(p);
      // A recorded move took exactly one element, so finding none means the id map is broken.
      if (!restored(one(mv.from))) panic("assertion failed: visited");
      updates.push_back({mv.to, one(mv.op), 0, true});
    }
  }
}

// Retreats what from holds beyond to, then forwards what it lacks, with an absent peer read as 0.
// From a:5, b:2 to a:3, b:6 it retreats a 3..5 and forwards b 2..6.
void Tracker::updates_between(const VersionVector& from, const VersionVector& to,
                              std::vector<LeafUpdate>& updates) const {
  for (const auto& [peer, end] : from) {
    const Counter t = std::max<Counter>(to.get(peer).value_or(0), 0);
    if (t < end) retreat({peer, {t, end}}, updates);
  }
  for (const auto& [peer, end] : to) {
    const Counter s = std::max<Counter>(from.get(peer).value_or(0), 0);
    if (s < end) forward({peer, {s, end}}, updates);
  }
}

// Moves the current status to target, or, with on_diff_status, writes target into the diff status
// and leaves status_vv_ where it is.
void Tracker::_checkout(const VersionVector& target, bool on_diff_status) {
  run_ = 0;
  anchored_ = false;
  // Replaying one peer's run asks for the version the tracker is at.
  if (!on_diff_status && at_version(target)) return;
  if (!on_diff_status && !redo_.empty()) {
    // The next calculation going on from where the last one's ops went.
    const bool reaches = redo_reaches(target);
    // Emptied whether or not it reaches the target, because the status moves either way and the
    // list would no longer start from it.
    const auto redo = std::exchange(redo_, {});
    // Only the ops noted by diff_from_mark() are forwarded, which spares updates_between() its
    // walk over both versions.
    if (reaches) {
      std::vector<LeafUpdate> updates;
      for (const auto& [peer, now] : redo) {
        const Counter from = std::max<Counter>(status_vv_.get(peer).value_or(0), 0);
        if (now > from) forward({peer, {from, now}}, updates);
        status_vv_.insert(peer, now);
      }
      journal_.reset();
      update_insert_by_split(rope_.update(updates, StatusSlot::Current));
      return;
    }
  }
  // Marks left by an earlier diff would mix with the new ones.
  if (on_diff_status) rope_.clear_diff_status();
  std::vector<LeafUpdate> updates;
  updates_between(status_vv_, target, updates);
  if (!on_diff_status) {
    status_vv_ = target;
    journal_.reset();
    redo_.clear();
  }
  update_insert_by_split(rope_.update(updates, on_diff_status ? StatusSlot::Diff : StatusSlot::Current));
}

// Ends with the current status at from and the diff status describing to. When the tracker already
// stands at to, a single pass back to from is enough, with the rope keeping the status it leaves
// as the diff.
void Tracker::checkout_for_diff(const VersionVector& from, const VersionVector& to) {
  if (!at_version(to)) {
    _checkout(from, false);
    _checkout(to, true);
    return;
  }
  run_ = 0;
  anchored_ = false;
  rope_.clear_diff_status();
  std::vector<LeafUpdate> updates;
  updates_between(status_vv_, from, updates);
  status_vv_ = from;
  journal_.reset();
  redo_.clear();
  update_insert_by_split(rope_.update_keeping_diff(updates));
}

// Points the ids of each listed leaf at that leaf again after the rope was cut. It reads the spans
// from the rope as it is now, so it must run before the next edit.
void Tracker::update_insert_by_split(const std::vector<LeafIndex>& leaves) {
  if (leaves.empty()) return;
  if (leaves.size() == 1) {
    id_to_cursor_.update_insert(rope_.elem(leaves[0]).id_span(), leaves[0]);
    return;
  }
  std::vector<std::pair<IdSpan, LeafIndex>> pairs;
  std::vector<LeafIndex> seen;
  for (const LeafIndex& leaf : leaves) {
    // A leaf can be listed more than once and is re-pointed only once.
    if (std::find(seen.begin(), seen.end(), leaf) != seen.end()) continue;
    seen.push_back(leaf);
    pairs.emplace_back(rope_.elem(leaf).id_span(), leaf);
  }
  id_to_cursor_.update_insert_batch(pairs);
}

// Adds up the cached live lengths of everything in front of the leaf, so the result is its
// position in the current status.
std::size_t Tracker::live_before(LeafIndex leaf) const {
  std::size_t n = 0;
  rope_.tree().visit_previous_caches(fanleaf::Cursor{leaf, 0}, [&](const fanleaf::PrecedingItem<CrdtRopeTrait>& item) {
    if (const auto* c = std::get_if<fanleaf::ChildCache<CrdtRopeTrait>>(&item))
      n += static_cast<std::size_t>(c->cache.len);
  });
  return n;
}

// Finds which claimed placeholder elements are live at vv, and leaves the tracker checked out
// there. In the result the first field is a live position, no longer an offset in the placeholder.
std::vector<PlaceholderClaim> Tracker::placeholder_claims_at(const VersionVector& vv) {
  _checkout(vv, false);
  std::vector<PlaceholderClaim> out;
  for (const PlaceholderClaim& c : placeholder_claims_) {
    const std::uint64_t end = std::uint64_t{c.offset} + c.len;
    std::uint64_t at = c.offset;
    ID expect = c.id;
    while (at < end) {
      const auto leaf = id_to_cursor_.get_insert(ID{kPlaceholderPeer, static_cast<Counter>(at)});
      if (!leaf) panic("a claimed placeholder element has no leaf");
      const FugueSpan& e = rope_.elem(*leaf);
      const std::uint64_t first = static_cast<std::uint64_t>(e.id.counter);
      if (e.id.peer != kPlaceholderPeer || first > at || first + e.rle_len() <= at)
        panic("a claimed placeholder element lies outside its leaf");
      // A claim may span several leaves and is taken leaf by leaf. A claim at offset 4 of length 6
      // takes 3 elements from a leaf covering 0..7 and goes on at 7.
      const std::uint64_t n = std::min<std::uint64_t>(first + e.rle_len(), end) - at;
      if (e.status.is_activated()) {
        const std::size_t pos = live_before(*leaf) + static_cast<std::size_t>(at - first);
        out.push_back({static_cast<std::uint32_t>(pos), expect, static_cast<std::uint32_t>(n)});
      }
      // Advances over dead elements too, or the ids of the live ones behind them would be off.
      expect = expect.inc(static_cast<std::int32_t>(n));
      at += n;
    }
  }
  return out;
}

// Reports the placeholder elements that moves took for the first time since the last call: those
// live at vv by position, the others by the id they are known under. An element that is neither
// live nor known by an id is left out. Leaves the tracker checked out at vv.
PlaceholderCarriers Tracker::take_placeholder_carriers_at(const VersionVector& vv) {
  _checkout(vv, false);
  PlaceholderCarriers out;
  // The deletes' claims by offset, for the elements no other id is known of.
  std::vector<PlaceholderClaim> claims;
  std::vector<std::size_t> reach;
  std::sort(new_carriers_.begin(), new_carriers_.end());
  // The list is emptied, but placeholder_carriers_ keeps its entries, so check_taken() still holds
  // later moves to them.
  for (const std::uint32_t offset : std::exchange(new_carriers_, {})) {
    const vesk_common::IdLp elem = placeholder_carriers_.at(offset);
    const auto leaf = id_to_cursor_.get_insert(ID{kPlaceholderPeer, static_cast<Counter>(offset)});
    if (!leaf) panic("a taken placeholder element has no leaf");
    const FugueSpan& e = rope_.elem(*leaf);
    const std::uint64_t first = static_cast<std::uint64_t>(e.id.counter);
    if (e.id.peer != kPlaceholderPeer || first > offset || first + e.rle_len() <= offset)
      panic("a taken placeholder element lies outside its leaf");
    const auto k = static_cast<std::size_t>(offset - first);
    if (e.status.is_activated()) {
      out.live.push_back({static_cast<std::uint32_t>(live_before(*leaf) + k), elem});
      continue;
    }
    if (const auto real = id_of(e.real_id); real && real->peer != kMoveSourceMarker.peer) {
      out.gone.emplace_back(elem, e.real_id_at(k));
      continue;
    }
    // Sorted at most once, and only if some element needs it.
    if (claims.empty() && !placeholder_claims_.empty()) {
      claims = placeholder_claims_;
      std::sort(claims.begin(), claims.end(),
                [](const PlaceholderClaim& a, const PlaceholderClaim& b) { return a.offset < b.offset; });
      // Runs may overlap: of each run and those before it, the one that
      // ends furthest covers the offset if any of them does.
      reach.reserve(claims.size());
      for (std::size_t i = 0; i < claims.size(); ++i) {
        const auto end = [&](std::size_t k) { return std::uint64_t{claims[k].offset} + claims[k].len; };
        // With runs 0..10 and 2..4, offset 6 lies behind the start of both, but the later run ends
        // too early. reach[1] is 0 because the first run ends at 10, and that run covers the
        // offset.
        reach.push_back(i > 0 && end(reach.back()) >= end(i) ? reach.back() : i);
      }
    }
    const auto i = static_cast<std::size_t>(
        std::upper_bound(claims.begin(), claims.end(), offset,
                         [](std::uint32_t o, const PlaceholderClaim& c) { return o < c.offset; }) -
        claims.begin());
    // No claim starts at or before the offset.
    if (i == 0) continue;
    const PlaceholderClaim& c = claims[reach[i - 1]];
    if (std::uint64_t{c.offset} + c.len > offset)
      out.gone.emplace_back(elem, c.id.inc(static_cast<std::int32_t>(offset - c.offset)));
  }
  return out;
}

// Finds where the elements of a range of real ids stand among the live ones, in rope order, by
// walking the whole rope. A range broken up by deletes or by other content gives several segments.
std::vector<ActiveSegment> Tracker::active_segments_of_real_id_span(PeerID peer, Counter counter,
                                                                    std::int32_t len) const {
  std::vector<ActiveSegment> out;
  if (peer == kPlaceholderPeer) return out;
  // In 64 bits the sum below cannot overflow.
  const std::int64_t start = counter;
  const std::int64_t end = start + len;
  std::size_t pos = 0;
  for (const FugueSpan& e : rope_.tree().iter()) {
    if (!e.status.is_activated()) continue;
    const ID real = e.real_id_at(0);
    const std::int64_t c = real.counter;
    const std::int64_t l = static_cast<std::int64_t>(e.rle_len());
    if (real.peer == peer && c < end && start < c + l) {
      // Asked for 5..9, a leaf holding ids 3..7 at position 10 gives id 5, position 12 and length
      // 2.
      const std::int64_t from = std::max(start, c);
      out.push_back({{peer, static_cast<Counter>(from)},
                     pos + static_cast<std::size_t>(from - c),
                     static_cast<std::size_t>(std::min(end, c + l) - from)});
    }
    pos += e.rle_len();
  }
  return out;
}

}  // namespace vesk_internal
