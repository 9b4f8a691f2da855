// Peers of a simulated network for the op log's tests: each holds an op
// log over its own arena with four root containers, makes local changes by
// hand, and exchanges update bytes (length-prefixed change blocks) that go
// through the real block writer, decoder and import road. Also the text
// forms the tests compare op logs by.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk-internal/oplog/import_changes.h"

namespace vesk_internal::testing {

using vesk_common::ContainerType;

class OpLogPeer {
 public:
  explicit OpLogPeer(PeerID id);

  // A local change of `ops`, continuing the peer's counters and depending
  // on the log's frontiers; inserted into the log and returned.
  Change commit(std::vector<std::pair<ContainerIdx, RawOpContent>> ops, std::int64_t ts = 0);
  // A change of `ops` with the given id and dependencies, not inserted.
  Change make(ID at, Frontiers deps, std::vector<std::pair<ContainerIdx, RawOpContent>> ops,
              Lamport lamport = 0);
  // The updates body of everything the log has beyond `from`.
  std::vector<std::uint8_t> export_from(const VersionVector& from) const;
  // The updates body of the blocks covering the spans.
  std::vector<std::uint8_t> export_spans(std::span<const IdSpan> spans) const;
  // Decodes `body` into the log's arena and runs the import road.
  VeskResult<OpLogImportStatus> import(std::span<const std::uint8_t> body, bool detached = false);

  PeerID id;
  SharedArena arena;
  OpLog log;
  ContainerIdx text, list, mlist, map;
};

// An updates body of one block per change; the changes' containers are
// registered in `arena`.
std::vector<std::uint8_t> updates_of(std::span<const Change> changes, const SharedArena& arena);

// The changes of an updates body, sorted by lamport.
VeskResult<std::vector<Change>> decode_updates(const OpLog& log,
                                               std::span<const std::uint8_t> body);

// One line per op atom: its id, lamport, dependencies, container id and
// content, and the version vector of its causal past; in id order. Equal
// for logs that hold the same history however its changes were cut.
std::vector<std::string> history_lines(const OpLog& log);
// Everything an undone import must leave as it was: the graph (version,
// frontiers), the parked changes and claims, the op count, the arena's
// parent links and text, and either the change store's encoded image
// (which flushes it; blocks and nodes read lazily are caches then, compared
// through history_lines, and so are the dependency points that wait for
// the nodes still unread) or the debug form of every block in memory with
// the graph's loaded nodes, unparsed version and pending dependency points.
std::string log_image(const OpLog& log, bool encode_store);

}  // namespace vesk_internal::testing
