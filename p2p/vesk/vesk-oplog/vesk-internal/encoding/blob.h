// The document blob: the byte form in which a document, or part of its
// history, leaves the engine (FORMAT.md beside this file has the layout).
//
// A 22-byte header (magic "vesk", a checksum field, a big-endian 16-bit
// mode) opens every blob; the body is a snapshot (mode 3: three sections,
// each a little-endian 32-bit length and its bytes) or updates (mode 4:
// change blocks, each an unsigned LEB128 length and its bytes). Modes 1
// and 2 are older forms: their MD5 digest is checked and the body refused.
//
// Every reader here takes bytes from outside: malformed input is an error
// value, never an abort, and nothing is reserved beyond what the input
// holds. Plain functions without state of their own; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/shared_bytes.h"
#include "vesk-common/error.h"
#include "vesk-common/span.h"
#include "vesk-internal/oplog/oplog.h"
#include "vesk-internal/version/frontiers.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

using vesk_common::VeskEncodeError;
using vesk_common::VeskError;

template <class T>
using EncodeResult = std::expected<T, VeskEncodeError>;

enum class EncodeMode : std::uint8_t {
  OutdatedRle = 1,
  OutdatedSnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,
};

// "OutdatedRle", "OutdatedSnapshot", "FastSnapshot", "FastUpdates", "Auto".
const char* encode_mode_debug(EncodeMode mode);

inline constexpr std::size_t kBlobHeaderLen = 22;
inline constexpr std::uint32_t kBlobChecksumSeed = 0x4B534556;  // "VESK" little-endian

// Views into the caller's bytes.
struct ParsedHeader {
  EncodeMode mode = EncodeMode::FastUpdates;
  std::span<const std::uint8_t, 16> checksum;
  std::span<const std::uint8_t> checksum_body;  // offset 20 to the end
  std::span<const std::uint8_t> body;           // offset 22 to the end
};

VeskResult<ParsedHeader> parse_header_and_body(std::span<const std::uint8_t> blob);

// Writes the header with `mode`, runs `write_body` on the buffer (which
// already holds the header) and fills in the checksum.
template <class W>
EncodeResult<std::vector<std::uint8_t>> encode_with_capacity(EncodeMode mode, std::size_t capacity,
                                                             W&& write_body);
void write_blob_header(EncodeMode mode, std::vector<std::uint8_t>& out);
// Fills in the checksum of a blob whose header was written by
// `write_blob_header`.
void seal_blob(std::vector<std::uint8_t>& blob);

// A snapshot body's sections; an absent state is written as the single
// byte "E".
struct Snapshot {
  support::SharedBytes oplog_bytes;
  std::optional<support::SharedBytes> state_bytes;
  support::SharedBytes shallow_root_state_bytes;
};

void encode_snapshot_sections(const Snapshot& snapshot, std::vector<std::uint8_t>& out);
// Splits a mode-3 body (a view into `body`'s buffer).
VeskResult<Snapshot> split_snapshot_body(support::SharedBytes body);

// The changes of an updates body, block by block, through the store's
// block decoder.
VeskResult<std::vector<Change>> decode_updates_body(const ChangeStore& store,
                                                    const VersionVector& vv,
                                                    support::SharedBytes body);
// The changes of a mode-3 or mode-4 body, sorted by lamport; for mode 3
// only the op-log section is read, through a temporary store, and trimmed
// by `trim` there.
VeskResult<std::vector<Change>> decode_oplog_changes(const OpLog& oplog, const ParsedHeader& header,
                                                     const ChangeStore::TrimKnown& trim);

// What an import made part of the history, per peer a counter range (end
// exclusive), and what it left parked.
using VersionRange = std::map<PeerID, std::pair<Counter, Counter>>;
struct ImportStatus {
  VersionRange success;
  std::optional<VersionRange> pending;
};
VersionRange version_range_of(const SpanRecorder& spans);
// Per peer of `vv` with a counter above 0 the range from 0 to it.
VersionRange full_range_of(const VersionVector& vv);

// What the caller of an export asks for.
struct ExportMode {
  struct Snapshot {};
  struct Updates {
    VersionVector from;
  };
  struct UpdatesInRange {
    std::vector<IdSpan> spans;
  };
  struct ShallowSnapshot {
    Frontiers frontiers;
  };
  struct StateOnly {
    std::optional<Frontiers> frontiers;
  };
  struct SnapshotAt {
    Frontiers version;
  };
  std::variant<Snapshot, Updates, UpdatesInRange, ShallowSnapshot, StateOnly, SnapshotAt> v;

  static ExportMode snapshot() { return {Snapshot{}}; }
  static ExportMode updates(VersionVector from) { return {Updates{std::move(from)}}; }
  static ExportMode all_updates() { return {Updates{}}; }
  static ExportMode updates_in_range(std::vector<IdSpan> spans) {
    return {UpdatesInRange{std::move(spans)}};
  }
  static ExportMode shallow_snapshot(Frontiers f) { return {ShallowSnapshot{std::move(f)}}; }
  static ExportMode state_only(std::optional<Frontiers> f) { return {StateOnly{std::move(f)}}; }
  static ExportMode snapshot_at(Frontiers version) { return {SnapshotAt{std::move(version)}}; }

  // The variant name, with the payload field name where it has one.
  std::string debug() const;
};

template <class W>
EncodeResult<std::vector<std::uint8_t>> encode_with_capacity(EncodeMode mode, std::size_t capacity,
                                                             W&& write_body) {
  std::vector<std::uint8_t> out;
  out.reserve(capacity);
  write_blob_header(mode, out);
  EncodeResult<void> r = write_body(out);
  if (!r) return std::unexpected(std::move(r.error()));
  seal_blob(out);
  return out;
}

}  // namespace vesk_internal
