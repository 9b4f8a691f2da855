/*
 * Holds the table of fuzz targets and hands it out as a read-only span. A row ties a name to three
 * functions that must fit together: the seeds have to be in the format the run decodes, and the
 * mutation turns such inputs into new ones. Formats recur with different mutations, so that
 * doc_updates_seeds and run_doc_updates, for example, serve three rows. No row sets `open`, which
 * leaves it false throughout.
 */
#include "fuzz/target.h"

namespace vesk_fuzz {

namespace {

// One line a decoder: its name, seeds, mutation and run.
constexpr Target kTargets[] = {
    {"change-block", block_seeds, mutate_bytes, run_block},
    {"change-block-sections", block_seeds, mutate_block_sections, run_block},
    {"change-store-image", image_seeds, mutate_bytes, run_image},
    {"change-store-entries", image_seeds, mutate_image_entries, run_image},
    {"version-vector", version_vector_seeds, mutate_bytes, run_version_vector},
    {"frontiers", frontiers_seeds, mutate_bytes, run_frontiers},
    {"sorted-table", table_seeds, mutate_bytes, run_table},
    {"sorted-table-sealed", table_seeds, mutate_table_sealed, run_table},
    {"container-state", container_state_seeds, mutate_bytes, run_container_state},
    {"state-value", state_value_seeds, mutate_bytes, run_state_value},
    {"list-snapshot", list_snapshot_seeds, mutate_bytes, run_list_snapshot},
    {"tree-snapshot", tree_snapshot_seeds, mutate_bytes, run_tree_snapshot},
    {"doc-updates", doc_updates_seeds, mutate_blob_sealed, run_doc_updates},
    {"doc-updates-header", doc_updates_seeds, mutate_bytes, run_doc_updates},
    {"doc-snapshot", doc_snapshot_seeds, mutate_blob_sealed, run_doc_snapshot},
    {"doc-pair", doc_pair_seeds, mutate_pair, run_doc_pair},
    {"doc-messages", doc_messages_seeds, mutate_messages, run_doc_messages},
    {"note-import", note_import_seeds, mutate_blob_sealed, run_note_import},
    {"doc-snapshot-counts", doc_snapshot_seeds, mutate_large_counts, run_doc_snapshot},
    {"doc-updates-counts", doc_updates_seeds, mutate_large_counts, run_doc_updates},
    {"note-new", note_import_seeds, mutate_large_counts, run_note_new},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole
// program.
std::span<const Target> targets() {
  return kTargets;
}

}  // namespace vesk_fuzz
