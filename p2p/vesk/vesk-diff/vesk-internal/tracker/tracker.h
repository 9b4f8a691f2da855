// `Tracker`: replays the sequence ops of one text, list or movable-list
// container and keeps every piece of content any of them created in one
// `CrdtRope`, each piece with its status in the tracker's current version
// (`status_vv`). Because nothing is dropped, the tracker moves its version
// back and forth by flipping statuses (`_checkout`) and reports the edit
// script between two versions: check out at A, then at B with
// `on_diff_status`, then read `rope().get_diff()`. An op may be replayed more
// than once; what is recorded already (`recorded_vv`) only has its statuses
// brought into the current version.
//
// A new tracker holds one placeholder span of 2^30 - 1 live elements with
// peer 2^64 - 1, standing for content from before the replayed history, so
// that any position an op names is valid. Ops never come from that peer:
// an op that claims to is refused with InvalidPeerID, and so is an edit
// script that would insert placeholder content no delete ever named. A
// position beyond the tracker's live content is refused with OutOfBound;
// so is one beyond the placeholder's own length where that is known (a
// tracker replaying a whole history from the empty version: none), as an
// op there names content its version never had. Where that length is not
// known, the tracker keeps the fewest live elements any op left after the
// last position it named (`fewest_after`): the placeholder's elements past
// the content's length stay live at the rope's end, so whoever knows how
// many they are can tell whether an op reached into them.
//
// Ops are applied at a version of their own, which may be older than the
// current one: the spans also keep their status at a second version, the
// anchor (`anchor_vv`), and `checkout_in_run` moves that one to an op's
// version instead of the current status when that costs fewer ops (an
// import of a change made at an old version, into a tracker checked out
// at a version with many changes concurrent to it). Ops then take their
// positions, and find the concurrent inserts they order among, by the
// anchor's status, and both versions take them in. An op recorded outside
// such a run whose id lies partly in the anchor's version leaves the
// anchor unusable from then on.
//
// A delete names the id of the element at its first position, the ids
// ascending with the positions; where the tracker knows the ids of what a
// delete removes and they are others, the delete is refused (DecodeError)
// once it is recorded, so that every road through the history removes the
// same elements. A move names the element it takes; every position stands
// for the one element whose insert or move made it, and a move that takes
// a position made for another element is refused the same way (that
// element would lose its place with no delete). For the placeholder's
// elements the tracker keeps the element the moves named for each
// (`take_placeholder_carriers_at`), refusing a move that names another
// than one before it, so that whoever knows the content can check them.
// Other failures are broken invariants that stop the program.
//
// A plain value owned by one diff calculator, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vesk-internal/tracker/crdt_rope.h"
#include "vesk-internal/tracker/id_to_cursor.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

struct ActiveSegment {
  ID id;
  std::size_t pos = 0;
  std::size_t len = 0;
  friend bool operator==(const ActiveSegment&, const ActiveSegment&) = default;
};

// The source a move names when its source position is not looked up (an
// import's): an element it removes gets no real id from it.
inline constexpr ID kMoveSourceMarker{0xFFFFFFFFFFFFFFFDULL, 0};

// A placeholder run a delete removed, with the id the delete named for its
// first element (the others follow in order).
struct PlaceholderClaim {
  std::uint32_t offset = 0;
  ID id;
  std::uint32_t len = 0;
  friend bool operator==(const PlaceholderClaim&, const PlaceholderClaim&) = default;
};

// A placeholder element that moves took, at its live position at some
// version, with the element they named.
struct PlaceholderCarrier {
  std::uint32_t pos = 0;
  vesk_common::IdLp elem;
  friend bool operator==(const PlaceholderCarrier&, const PlaceholderCarrier&) = default;
};

// The placeholder elements moves took, as a version holds them: those live
// there, and those an op of the version took too, each with the id of its
// position where a delete or a move's source named one (the element it
// stands for is then the history's to say).
struct PlaceholderCarriers {
  std::vector<PlaceholderCarrier> live;
  std::vector<std::pair<vesk_common::IdLp, ID>> gone;
};

// The element a move names and, for the move anchors the tracker holds,
// the element each one's move carried.
struct MovedElement {
  vesk_common::IdLp elem;
  const std::unordered_map<ID, vesk_common::IdLp>* anchors = nullptr;
};

class Tracker {
 public:
  static constexpr std::uint32_t kUnknownLen = 0x3FFFFFFF;

  // The placeholder span alone.
  static Tracker new_with_unknown();
  // Nothing at all (a tracker seeded from a shallow root).
  static Tracker new_empty() { return Tracker(); }

  VeskResult<void> insert(IdFull op_id, std::size_t pos, RichtextChunk content);
  // As insert, with the content made only for what is not recorded yet:
  // `maker` gets the number of leading elements to leave out.
  VeskResult<void> insert_with(IdFull op_id, std::size_t pos, std::uint32_t len,
                               const std::function<RichtextChunk(std::uint32_t)>& maker);
  // Inserts a new span whatever was recorded; with `update_vv` both
  // versions rise to the op's end.
  VeskResult<void> _insert_inner(std::size_t pos, RichtextChunk content, IdFull op_id,
                                 bool update_vv);
  // Deletes `len` live elements from `pos`, the first of which the op names
  // `target` (`delete` is a word of the language).
  VeskResult<void> delete_(ID op_id, ID target, std::size_t pos, std::size_t len, bool reversed);
  // With `moved`, the element at `from_pos` must be the one the move names.
  VeskResult<void> move_item(IdFull op_id, ID deleted_id, std::size_t from_pos, std::size_t to_pos,
                             const MovedElement* moved = nullptr);

  // Appends the status changes that bring the ops of `span` into the
  // current version.
  void forward(IdSpan span, std::vector<LeafUpdate>& updates) const;
  void _checkout(const VersionVector& target, bool on_diff_status);
  // The current status at `from` and the diff statuses at `to`, as
  // `_checkout(from, false)` and then `_checkout(to, true)`. A tracker at
  // `to` already (an import's, whose ops took it there) gets both from one
  // pass over the ops between, each span it touches keeping where it was.
  void checkout_for_diff(const VersionVector& from, const VersionVector& to);
  // `_checkout(target, false)`, unless the tracker was checked out at a
  // version of the same run (nonzero) already. A run is a stretch of a
  // replay in which every change's version is the one before with that
  // change added: the tracker then holds no op of the versions' difference
  // that it has not applied itself, so the checkout would change no status
  // and only cost a walk over every peer of the version. The version the
  // tracker keeps may then lack peers that have no op here, which no
  // status depends on.
  void checkout_in_run(const VersionVector& target, std::uint64_t run);
  // Where the ops to come are applied at the anchor's version: the current
  // status moved there, so that what reads the current status (a shallow
  // history's id look-ups, a move's source) reads the op's version.
  void settle();
  // The live length at the version the next op is applied at.
  std::size_t live_len() const { return rope_.len(slot()); }
  // From here the tracker notes where ops move the current status, so
  // that `diff_from_mark` can go back and write the edit script to where
  // they took it without a walk over the versions' peers. A checkout that
  // moves the current status forgets the mark.
  void mark_status();
  // With a mark: the current status back at the marked version and the
  // diff statuses where the ops since took it (as `_checkout(marked)` and
  // `_checkout(marked with the ops, true)`); false, doing nothing, without
  // one. Until the current status moves, a checkout to where the ops took
  // it walks only those ops, after a look at the target's peers.
  bool diff_from_mark();
  void update_insert_by_split(const std::vector<LeafIndex>& leaves);
  // Where the live content with real ids in the range sits now.
  std::vector<ActiveSegment> active_segments_of_real_id_span(PeerID peer, Counter counter,
                                                             std::int32_t len) const;

  const CrdtRope& rope() const { return rope_; }
  CrdtRope& rope_mut() { return rope_; }
  const IdToCursor& id_to_cursor() const { return id_to_cursor_; }
  const VersionVector& recorded_vv() const { return recorded_vv_; }
  const VersionVector& status_vv() const { return status_vv_; }
  const VersionVector& anchor_vv() const { return anchor_vv_; }
  // Whether ops are now applied at the anchor's version.
  bool at_anchor() const { return anchored_; }
  void set_versions(const VersionVector& vv) {
    recorded_vv_ = vv;
    status_vv_ = vv;
    run_ = 0;
    anchored_ = false;
    journal_.reset();
  }
  bool deleted_unknown() const { return deleted_unknown_; }
  // The placeholder stands for `n` elements (0: none).
  void set_placeholder_len(std::uint32_t n) { placeholder_len_ = n; }
  const std::optional<std::uint32_t>& placeholder_len() const { return placeholder_len_; }
  // Where the placeholder's length is not known: the fewest live elements
  // an op left after the last position it named, in the op's version.
  std::size_t fewest_after() const { return fewest_after_; }
  // Where its length is not known: the ids deletes named for the
  // placeholder's elements they removed, so that whoever knows the content
  // can check them.
  const std::vector<PlaceholderClaim>& placeholder_claims() const { return placeholder_claims_; }
  // The claims as runs of live positions at `vv` (a version the tracker
  // recorded), leaving the tracker checked out there. A claimed element
  // not live at `vv` was removed by one of its ops, whose delete named ids
  // the tracker checked against the claim, so only the live ones are left
  // for the content at `vv` to answer for.
  std::vector<PlaceholderClaim> placeholder_claims_at(const VersionVector& vv);
  // Whether moves took placeholder elements not yet handed out by
  // `take_placeholder_carriers_at`.
  bool has_new_placeholder_carriers() const { return !new_carriers_.empty(); }
  // Those, at `vv` (a version the tracker recorded), leaving the tracker
  // checked out there. Each is handed out once: a later move that takes
  // one names the same element, or the tracker refuses it.
  PlaceholderCarriers take_placeholder_carriers_at(const VersionVector& vv);

 private:
  Tracker() = default;
  // How much of the op (peer, counter, n atoms) is recorded: none (0), all
  // (n, statuses brought in), or a prefix.
  std::uint32_t prologue(PeerID peer, Counter counter, std::uint32_t n);
  CrdtRope::Find finder() const;
  // The live length less the placeholder's elements past its known length.
  std::size_t known_len() const;
  // The live elements before the leaf's.
  std::size_t live_before(LeafIndex leaf) const;
  // An op named live positions up to `end` (exclusive).
  void note_reach(std::size_t end);
  // Whether `piece` (the element a move takes) stands for `moved.elem`.
  std::optional<vesk_common::VeskError> check_taken(ID op, const MovedElement& moved, const FugueSpan& piece);

  void raise(PeerID peer, Counter end);
  StatusSlot slot() const { return anchored_ ? StatusSlot::Anchor : StatusSlot::Current; }
  // Brings the recorded ops of [slot's counter, counter + n) of `peer` into
  // the status of `slot`, at `vv`: what an op replayed again, or recorded
  // in part, needs at its own version.
  void bring_in(StatusSlot slot, VersionVector& vv, PeerID peer, Counter counter, std::uint32_t n);
  // The status changes that take the recorded ops from `from` to `to`.
  void updates_between(const VersionVector& from, const VersionVector& to,
                       std::vector<LeafUpdate>& updates) const;
  // The status changes that take the ops of `span` out of a status.
  void retreat(IdSpan span, std::vector<LeafUpdate>& updates) const;
  // Before the current status's counter of `peer` rises.
  void journal_status(PeerID peer);
  // How many recorded atoms lie between the two versions, counted up to
  // a little past `bound`.
  std::uint64_t distance(const VersionVector& from, const VersionVector& to, std::uint64_t bound) const;
  void move_anchor(const VersionVector& target);
  // Where the atoms [counter, counter + n) of `peer` lie against the
  // anchor's version: outside it (0), inside it (1) or across its edge (2,
  // which leaves the anchor unusable).
  int against_anchor(PeerID peer, Counter counter, std::uint32_t n);

  CrdtRope rope_;
  VersionVector recorded_vv_;
  VersionVector status_vv_;
  // The version of the spans' anchor status.
  VersionVector anchor_vv_;
  // Ops are applied at the anchor's version (a run that checkout_in_run
  // began there); any other checkout ends it.
  bool anchored_ = false;
  bool anchor_usable_ = true;
  // The run of the last checkout_in_run; any other checkout ends it.
  std::uint64_t run_ = 0;
  // Since `mark_status`: each peer whose current counter rose, with the
  // counter it had (none: no entry). Few peers: past them it is dropped.
  std::optional<std::vector<std::pair<PeerID, std::optional<Counter>>>> journal_;
  // After `diff_from_mark`, until the current status moves: where the ops
  // took each of those peers.
  std::vector<std::pair<PeerID, Counter>> redo_;
  // Whether `target` is the current version with `redo_` applied.
  bool redo_reaches(const VersionVector& target) const;
  // Whether the current status is at `target`.
  bool at_version(const VersionVector& target) const;
  IdToCursor id_to_cursor_;
  bool deleted_unknown_ = false;
  std::optional<std::uint32_t> placeholder_len_;
  std::vector<PlaceholderClaim> placeholder_claims_;
  // By placeholder offset: the element the moves that took it named.
  std::unordered_map<std::uint32_t, vesk_common::IdLp> placeholder_carriers_;
  std::vector<std::uint32_t> new_carriers_;
  std::size_t fewest_after_ = kUnknownLen;
};

}  // namespace vesk_internal
