// Hostile document blobs, as a peer that crafts its changes by hand would
// send them: each is well formed on the wire, and each once made the engine
// accept something it could not write back, load again, or agree on with
// other replicas. Used by the engine's tests, the notes' tests, the node
// tests of note sync and the hostile-peer bench; `hostile_inputs()` is the
// table the two-node harness walks, so a new input joins it there.
//
// Every input is self-contained (a fresh peer's own history, depending on
// nothing), so it can be sent into any document or note.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk-internal/arena/shared_arena.h"
#include "vesk-internal/change/change.h"

namespace vesk_internal::testing {

using HostileBytes = std::vector<std::uint8_t>;

// An updates blob (header, sealed) of one block per change.
HostileBytes updates_blob(std::span<const Change> changes, const SharedArena& arena);
// An updates blob of `blob`'s blocks (itself an updates blob) followed by
// one block per change.
HostileBytes append_changes(const HostileBytes& blob, std::span<const Change> changes,
                            const SharedArena& arena);

// A map entry of the root map "meta" holding a new child container whose
// kind code is `code` (128 or more: a code the state's keys cannot carry;
// any other unknown code: a kind no shallow snapshot can hold).
HostileBytes child_of_kind(std::uint8_t code);
// A number written into the root map named `name`, a name no root may
// have (empty, holding '/' or NUL, or a mergeable child's prefix without a
// payload).
HostileBytes scalar_in_root_named(std::string_view name);
// The root text "aside" with "abcdef", "bcd" marked bold, then a delete of
// the mark's start anchor alone (its end anchor stays): no edit removes an
// anchor, and the text state cannot write an end without its start.
HostileBytes style_start_deleted();
// A delete whose positions hold other elements than the ids it names (its
// positions decide what goes, its ids what later replays take it to have
// removed): in the root text "aside" ("abcdef", then a delete of the "b"
// that names the "e"), the root list "items" ([1, 2, 3], a delete of the 1
// naming the 3) or the root movable list "moves" (the same).
HostileBytes delete_naming_others(vesk_common::ContainerType kind);
// [1, 2, 3] in the root movable list "moves", then a move of the 3 whose
// source is position 0, the 1's place: the 1 would be left with no place
// and no delete that removed it.
HostileBytes move_taking_another();
// "abcdef" in the root text "aside", "bcd" marked bold, then a delete of
// the mark's start anchor by its position that names the "e": no edit
// removes an anchor, and the text state cannot write an end without its
// start.
HostileBytes style_start_deleted_by_position();
// An insert into a normal text or list that no op creates: its id names
// an op past the input's (`named_op_exists` false) or the input's number
// written into the root map "meta", which creates nothing. Each replay
// would hold content in a container no root reaches, which the document's
// state and its checkouts do not agree on.
HostileBytes op_on_uncreated_container(vesk_common::ContainerType kind, bool named_op_exists);
// A node of the root tree "tree" created under a parent that no op ever
// created.
HostileBytes tree_under_unknown_parent();
// The same, a move of a node the input creates itself.
HostileBytes tree_moved_under_unknown_parent();
// A node created in the root tree "tree", then moved under the root of the
// root tree "forest": its metadata map would belong to both trees.
HostileBytes tree_node_moved_into_another_tree();
// An updates blob fuzzing found (a seed document's history, mutated): the
// root map entry "tree" holds a map while tree ops go to a tree of the same
// id, which no op creates, so the import refuses it. Taken, its shallow
// snapshot left that unreachable tree's state out, and the load replayed
// concurrent moves over nodes it had not seen, one of which closed a ring.
// Not in the table below: the blob is no fresh peer's own history.
HostileBytes unreachable_tree_moves();
// A shallow snapshot (`state_only`: a state-only one) of a small note whose
// op log names no start node although it has a start version.
HostileBytes shallow_without_start_node(bool state_only);

// An updates blob of one change inserting "ab" into the root text "aside"
// and 1 into the root list "items", whose block holds an empty text insert
// and an empty list insert before those rows: rows no writer makes, read
// as inserting nothing.
HostileBytes empty_inserts();

// A snapshot of a note whose movable list "moves" stores `n` hidden
// positions in a few bytes of runs, beyond the two ops its history holds.
HostileBytes movable_list_hidden_positions(std::uint64_t n);
// A snapshot whose tree (the entry "tree" of the root map "meta") stores `n` nodes, their position
// column `n` zeros that LZ4 keeps in a few kilobytes.
HostileBytes tree_of_nodes(std::uint64_t n);
// A snapshot of `blocks` change blocks of 4,096 deletes of one map key
// each, a few bytes a block; the state left to be computed.
HostileBytes blocks_of_deletes(std::size_t blocks);
// A state-only snapshot of a history with two heads whose "fr" names one.
HostileBytes state_only_with_short_frontiers();
// `n` changes of one peer into the root map "meta", each depending on the
// one before and the first on a change of another peer that is never sent.
HostileBytes waiting_changes(std::size_t n);

// A snapshot fuzzing found, read from the fixtures folder by its file name.
HostileBytes recorded_snapshot(std::string_view file);

struct HostileInput {
  std::string name;
  HostileBytes bytes;
  // A snapshot a note takes only as a whole new note: sent for an id the
  // receiver does not hold yet (a node refuses it from a peer, as it
  // refuses every snapshot).
  bool new_note = false;
  // Refused as a whole; otherwise taken in with the note's text as it was,
  // and the note saved and loaded again.
  bool refused = true;
  // Part of the refusal's text, where the input must reach one check.
  std::string why;
};

// Every hostile input, in a stable order.
std::vector<HostileInput> hostile_inputs();

}  // namespace vesk_internal::testing
