/*
 * Builds changes by hand for a peer's op log, moves them between peers as framed blocks, and
 * renders a log as text for comparison. Raw ops pass through the peer's arena first, and a running
 * counter gives each op its place; a committed change then goes into the log, while a made one is
 * only returned. On the way in, an arena checkpoint is taken before any block is decoded, the
 * decoded changes are sorted by lamport, and both go on to the import. The text forms sort what
 * comes out of unordered maps, so equal states give equal strings.
 */
#include "vesk-internal/oplog/testing/oplog_peer.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/record/leb128.h"
#include "vesk-internal/block/block_codec.h"
#include "vesk-internal/block/leb128.h"
#include "vesk-internal/oplog/op_eq.h"

namespace vesk_internal::testing {

namespace {

std::string sorted_vv(const VersionVector& v) {
  std::vector<std::pair<PeerID, Counter>> e(v.begin(), v.end());
  std::sort(e.begin(), e.end());
  std::string out;
  // A peer with counter 0 is left out, so a vector that lists it reads the same as one that lacks
  // it: {9:0, 7:3, 2:5} gives "2:5 7:3 ".
  for (const auto& [p, c] : e)
    if (c > 0) out += fmt::format("{}:{} ", p, c);
  return out;
}

std::string sorted_frontiers(const Frontiers& f) {
  std::string out;
  for (ID id : f.sorted_ids()) out += fmt::format("{} ", id);
  return out;
}

}  // namespace

// The log is built over the arena, so the arena member has to be declared before the log. Every
// peer registers the same four root ids, so a change made by one peer names containers the others
// have as well.
OpLogPeer::OpLogPeer(PeerID peer) : id(peer), log(arena, Configure()) {
  text = arena.register_container(ContainerID::new_root("text", ContainerType::Text));
  list = arena.register_container(ContainerID::new_root("list", ContainerType::List));
  mlist = arena.register_container(ContainerID::new_root("mlist", ContainerType::MovableList));
  map = arena.register_container(ContainerID::new_root("map", ContainerType::Map));
}

// The id, dependencies and lamport are taken as given and not checked against the log, which lets
// a test build changes with missing dependencies or overlapping counters. The ops are still
// converted into this peer's arena, even though the log never sees the change here.
Change OpLogPeer::make(ID at, Frontiers deps,
                       std::vector<std::pair<ContainerIdx, RawOpContent>> ops, Lamport lamport) {
  Change c;
  c.id = at;
  c.deps = std::move(deps);
  c.lamport = lamport;
  Counter counter = at.counter;
  for (auto& [container, raw] : ops) {
    Op op = arena.inner_convert_op(std::move(raw), counter, container);
    // Counters advance by atoms, not by ops: starting at counter 4, an op of 3 atoms gets 4 and
    // the next op gets 7.
    counter += static_cast<Counter>(op.atom_len());
    c.push_op(std::move(op));
  }
  return c;
}

std::vector<std::uint8_t> updates_of(std::span<const Change> changes, const SharedArena& arena) {
  std::vector<std::uint8_t> out;
  for (const Change& c : changes) {
    // A span of one change gives each change a block of its own, so a receiver gets them cut
    // exactly as the caller passed them.
    const Bytes block = encode_block(std::span(&c, 1), arena);
    support::leb128::append_unsigned(out, block.size());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// The id, dependencies and lamport are all read from the log before the insertion, which moves the
// version and frontiers they come from. The version vector holds the next free counter of a peer,
// so a peer without ops starts at 0.
Change OpLogPeer::commit(std::vector<std::pair<ContainerIdx, RawOpContent>> ops, std::int64_t ts) {
  Change c;
  c.id = {id, log.vv().get(id).value_or(0)};
  c.deps = log.frontiers();
  c.lamport = log.dag().frontiers_to_next_lamport(c.deps);
  c.timestamp = ts;
  Counter counter = c.id.counter;
  for (auto& [container, raw] : ops) {
    Op op = arena.inner_convert_op(std::move(raw), counter, container);
    counter += static_cast<Counter>(op.atom_len());
    c.push_op(std::move(op));
  }
  log.insert_new_change(c, false);
  return c;
}

std::vector<std::uint8_t> OpLogPeer::export_from(const VersionVector& from) const {
  std::vector<std::uint8_t> out;
  auto r = log.change_store().export_blocks_from(from, log.dag().shallow_start_vv().to_vv(),
                                                 log.vv(), out);
  // A failed export ends the test at once instead of handing back a partly filled body.
  if (!r) vesk_common::panic(r.error().message());
  return out;
}

std::vector<std::uint8_t> OpLogPeer::export_spans(std::span<const IdSpan> spans) const {
  std::vector<std::uint8_t> out;
  auto r = log.change_store().export_blocks_in_range(spans, out);
  if (!r) vesk_common::panic(r.error().message());
  return out;
}

VeskResult<OpLogImportStatus> OpLogPeer::import(std::span<const std::uint8_t> body, bool detached) {
  // Decoding adds to the arena, so the checkpoint has to come first. If decoding fails the arena
  // is rolled back here; otherwise the same checkpoint travels with the changes into the import.
  const ArenaCheckpoint before = arena.checkpoint_for_rollback();
  auto changes = decode_updates(log, body);
  if (!changes) {
    log.rollback_arena(before);
    return std::unexpected(changes.error());
  }
  return import_into_oplog(log, before, std::move(*changes), detached);
}

// Reads one length and one block at a time until the body is used up. The first bad block makes
// the whole call fail and drops the changes already decoded; what they left in the arena is for
// the caller to roll back, as import does.
VeskResult<std::vector<Change>> decode_updates(const OpLog& log,
                                               std::span<const std::uint8_t> body) {
  std::vector<Change> out;
  block::ByteView in = body;
  while (!in.empty()) {
    auto len = block::read_uleb64(in);
    // The length is checked against what remains because taking a longer prefix of a span is
    // undefined behaviour.
    if (!len || *len > in.size())
      return std::unexpected(vesk_common::VeskError::DecodeError("bad block length"));
    ChangesBlockBytes bytes(support::SharedBytes::copy_of(in.first(*len)));
    in = in.subspan(*len);
    auto changes = log.change_store().decode_update_block(bytes, log.vv());
    if (!changes) return std::unexpected(changes.error());
    for (Change& c : *changes) out.push_back(std::move(c));
  }
  // A change has a higher lamport than those it depends on, so this order puts dependencies first
  // across blocks. Changes with equal lamports keep their order in the body.
  std::stable_sort(out.begin(), out.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  return out;
}

std::vector<std::string> history_lines(const OpLog& log) {
  std::vector<std::string> lines;
  std::vector<std::pair<ID, std::string>> atoms;
  log.change_store().visit_all_changes([&](const Change& c) {
    for (const Op& op : c.ops) {
      const auto cid = log.arena().get_container_id(op.container);
      for (std::size_t k = 0; k < op.atom_len(); ++k) {
        const Counter x = op.counter + static_cast<Counter>(k);
        // Cutting each op into single atoms makes the lines independent of how ops were merged.
        // Lamport and counter advance together inside a change: with a start at counter 10 and
        // lamport 20, the atom at counter 12 prints L22.
        Op atom = op.atom_len() == 1 ? op : op.slice(k, k + 1);
        // A delete of one element reads the same forwards and backwards;
        // how it was cut from a longer one does not name a different op.
        if (InnerListOp* list = atom.content.as_list())
          if (auto* del = std::get_if<DeleteSpanWithId>(&list->variant()); del && del->span.len() == 1)
            del->span.signed_len = 1;
        atoms.emplace_back(
            ID{c.id.peer, x},
            fmt::format("L{} deps={} {} {}", c.lamport + static_cast<Lamport>(x - c.id.counter),
                        sorted_frontiers(deps_at(c, x)), cid ? cid->debug() : "?",
                        atom.content.debug()));
      }
    }
  });
  for (auto& [id, text] : atoms) {
    auto past = log.dag().get_vv(id);
    lines.push_back(fmt::format("{} {} past={}", id, text, past ? sorted_vv(past->to_vv()) : "?"));
  }
  return lines;
}

std::string log_image(const OpLog& log, bool encode_store) {
  std::string out;
  const AppDag& dag = log.dag();
  out += fmt::format("vv={}\nfrontiers={}\nop_count={}\n", sorted_vv(dag.vv()),
                     sorted_frontiers(dag.frontiers()), log.op_count());
  if (!encode_store) {
    out += fmt::format("unparsed={}\n", sorted_vv(dag.unparsed_vv()));
    for (const AppDagNode& n : dag.loaded_nodes()) out += n->debug() + "\n";
    for (ID id : dag.unhandled_dep_points()) out += fmt::format("point {}\n", id);
  }
  // Parked changes, claims and marks sit in maps hashed by peer, so their lines are collected and
  // sorted before they are printed.
  std::vector<std::string> parked;
  for (const auto& [peer, entries] : log.pending().parked())
    for (const auto& [counter, list] : entries)
      for (const PendingChange& pc : list)
        parked.push_back(fmt::format("parked {}@{} {}", counter, peer, pc.change.debug()));
  for (const auto& [peer, spans] : log.pending().claims())
    for (const auto& [s, claim] : spans.spans())
      parked.push_back(fmt::format("claim {} {}..{}", peer, s, claim.end));
  for (const auto& [peer, mark] : log.pending().dependency_marks())
    parked.push_back(fmt::format("mark {} {}", peer, mark));
  std::sort(parked.begin(), parked.end());
  for (const auto& p : parked) out += p + "\n";
  if (encode_store) {
    auto encoded = log.change_store().encode_all(dag.vv(), dag.frontiers());
    out += fmt::format("store={}\n", encoded ? fmt::format("{:02x}", fmt::join(encoded->span(), ""))
                                             : encoded.error().message());
  } else {
    // The mutex is held for the whole walk, since the map of blocks in memory is read in place.
    std::lock_guard lock(log.change_store().inner_mutex());
    for (const auto& [key, block] : log.change_store().inner_locked().mem_blocks)
      out += fmt::format("block {} {}\n", key, block->debug());
  }
  const SharedArena& arena = log.arena();
  // The checkpoint serves only as a reading of the arena's text sizes; nothing is rolled back to
  // it.
  const ArenaCheckpoint cp = arena.checkpoint_for_rollback();
  out += fmt::format("arena text={} index={} utf16={} unicode={}\n", cp.text.bytes_len,
                     cp.text.index_len, cp.text.utf16, cp.text.unicode);
  std::vector<std::string> parents;
  // Handles stay valid across a rollback, so the ids of containers
  // registered after a checkpoint stay; what the arena knows of them (their
  // parent links) goes.
  arena.with_containers([&](const ArenaContainers& c) {
    for (const auto& [child, parent] : c.parents()) {
      const ContainerID* id = c.get(child);
      const ContainerID* p = parent ? c.get(*parent) : nullptr;
      parents.push_back(
          fmt::format("parent {} {}", id ? id->debug() : "?", p ? p->debug() : "none"));
    }
  });
  std::sort(parents.begin(), parents.end());
  for (const auto& p : parents) out += p + "\n";
  out += fmt::format("text=\"{}\"\n", arena.text_slice(0, arena.text_utf8_len()).as_str());
  return out;
}

}  // namespace vesk_internal::testing
