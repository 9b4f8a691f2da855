// The decoders fuzz-doc feeds: one `Target` per decoder of bytes that reach
// the document engine from outside. A target gives well-formed inputs made
// by our own writers, a mutation (most take `mutate_bytes`; some edit one
// part of a structured input and seal it again, so that checksums and
// envelopes do not hide what is inside) and a run that decodes one input.
//
// A run refuses malformed input with an error, never an abort; what it
// accepts it checks: the writer takes it back without aborting, and the
// reader takes what the writer wrote. A broken check is a finding, returned
// as its text. Adding a decoder is one line in the table of targets.cc.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/mutate.h"

namespace vesk_fuzz {

enum class Outcome { Accepted, Refused };
using Verdict = std::expected<Outcome, std::string>;

struct Target {
  std::string_view name;
  std::vector<Bytes> (*seeds)();
  Bytes (*mutate)(ByteView input, Rng& rng, std::span<const Bytes> corpus);
  Verdict (*run)(ByteView input);
  // Finds faults not mended yet (open_findings/): run by name with --only,
  // left out of a run over all targets.
  bool open = false;
};

std::span<const Target> targets();

// The targets of each area (oplog_targets.cc, table_targets.cc,
// state_targets.cc, doc_targets.cc, note_targets.cc).
std::vector<Bytes> block_seeds();
Bytes mutate_block_sections(ByteView input, Rng& rng, std::span<const Bytes> corpus);
Verdict run_block(ByteView input);
std::vector<Bytes> image_seeds();
Bytes mutate_image_entries(ByteView input, Rng& rng, std::span<const Bytes> corpus);
Verdict run_image(ByteView input);
std::vector<Bytes> version_vector_seeds();
Verdict run_version_vector(ByteView input);
std::vector<Bytes> frontiers_seeds();
Verdict run_frontiers(ByteView input);

std::vector<Bytes> table_seeds();
Bytes mutate_table_sealed(ByteView input, Rng& rng, std::span<const Bytes> corpus);
Verdict run_table(ByteView input);

std::vector<Bytes> container_state_seeds();
Verdict run_container_state(ByteView input);
std::vector<Bytes> state_value_seeds();
Verdict run_state_value(ByteView input);
std::vector<Bytes> list_snapshot_seeds();
Verdict run_list_snapshot(ByteView input);
std::vector<Bytes> tree_snapshot_seeds();
Verdict run_tree_snapshot(ByteView input);

std::vector<Bytes> doc_updates_seeds();
std::vector<Bytes> doc_snapshot_seeds();
Bytes mutate_blob_sealed(ByteView input, Rng& rng, std::span<const Bytes> corpus);
Verdict run_doc_updates(ByteView input);
Verdict run_doc_snapshot(ByteView input);
// Two update blobs imported into two replicas in both orders.
std::vector<Bytes> doc_pair_seeds();
Bytes mutate_pair(ByteView input, Rng& rng, std::span<const Bytes> corpus);
Verdict run_doc_pair(ByteView input);

// Small update messages taken one at a time by two replicas in two orders.
std::vector<Bytes> doc_messages_seeds();
Bytes mutate_messages(ByteView input, Rng& rng, std::span<const Bytes> corpus);
Verdict run_doc_messages(ByteView input);

// A peer's bytes imported into a note (note_targets.cc): one with history,
// or a new note (`Notes::import` with `create`, no file before).
std::vector<Bytes> note_import_seeds();
Verdict run_note_import(ByteView input);
Verdict run_note_new(ByteView input);

// Counts, run lengths and LZ4 sizes set to large values inside a blob's
// entries or body (large_counts.cc).
Bytes mutate_large_counts(ByteView input, Rng& rng, std::span<const Bytes> corpus);

// "what: detail" as a finding.
inline Verdict finding(std::string what) {
  return std::unexpected(std::move(what));
}

}  // namespace vesk_fuzz
