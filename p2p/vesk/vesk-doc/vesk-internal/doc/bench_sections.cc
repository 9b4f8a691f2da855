/*
 * Cuts a fast-snapshot blob into three length-prefixed sections and prints to stdout how many
 * bytes each one takes. The op log and, where there is one, the state go through a shared table
 * walker that calls a visitor for each entry it reads. The op log's visitor feeds change blocks
 * into a running sum, which is printed once the walk is over. A block or row that does not decode
 * is left out or ends its loop, so the figures then cover just what could be read.
 */
#include "vesk-internal/doc/bench_sections.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "vesk-internal/block/envelope.h"
#include "vesk-internal/block/leb128.h"
#include "vesk-internal/encoding/blob.h"
#include "vesk-kv-store/sstable.h"
#include "vesk-kv-store/sstable_iter.h"

namespace vesk_internal {

namespace {

using vesk_kv_store::SsTable;
using vesk_kv_store::SsTableIter;

// Builds the value byte by byte, so neither the alignment of `p` nor the host's byte order
// matters; the caller must have checked that four bytes are readable. Bytes 10 01 00 00 (hex) give
// 16 + 256 = 272.
std::uint32_t u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Adds the byte length of each column of a columnar table (one field, then
// the column count and the length-prefixed columns) to `sums`.
void add_columns(ByteView table, std::map<int, std::size_t>& sums) {
  // Each read moves `table` past the number it decoded, so the order of the two calls matters. The
  // field count just has to be readable; its value is not used.
  const auto fields = block::read_uleb64(table);
  const auto columns = block::read_uleb64(table);
  if (!fields || !columns) return;
  for (std::uint64_t i = 0; i < *columns; ++i) {
    const auto len = block::read_uleb64(table);
    // The length has to be checked before `subspan`, which is undefined past the end. Columns
    // added before the stop stay in `sums`.
    if (!len || *len > table.size()) return;
    // Counts the payload without its length prefix: a 200-byte column adds 200, not 202.
    sums[static_cast<int>(i)] += *len;
    table = table.subspan(*len);
  }
}

// Sums over the change blocks of the op log, by block section.
struct BlockSums {
  std::size_t blocks = 0, changes = 0, envelope = 0;
  std::map<std::string, std::size_t> by_section;
  std::map<int, std::pair<std::size_t, std::size_t>> ops_by_kind;  // rows and atoms
  std::map<int, std::size_t> op_columns, delete_columns;
  // A block that does not deserialize changes no figure, not even the block count.
  void add(ByteView bytes) {
    const auto b = EncodedBlock::deserialize(bytes);
    if (!b) return;
    ++blocks;
    changes += b->n_changes;
    const std::pair<const char*, ByteView> parts[] = {
        {"header", b->header}, {"change meta", b->change_meta}, {"cids", b->cids},
        {"keys", b->keys},     {"positions", b->positions},     {"ops", b->ops},
        {"delete starts", b->delete_id_starts}, {"values", b->values}};
    std::size_t inner = 0;
    for (const auto& [name, part] : parts) {
      by_section[name] += part.size();
      inner += part.size();
    }
    // What the eight parts do not account for: a 1000-byte block whose parts add up to 940 puts 60
    // here.
    envelope += bytes.size() - inner;
    add_columns(b->ops, op_columns);
    if (!b->delete_id_starts.empty()) add_columns(b->delete_id_starts, delete_columns);
    auto ops = EncodedOpsIter::open(b->ops);
    // The byte sums are complete by now, so ops that cannot be opened cost just the per-kind
    // figures.
    if (!ops) return;
    for (;;) {
      auto row = ops->next();
      // An error and the end of the rows both stop the loop; rows counted so far are kept.
      if (!row || !*row) break;
      auto& [rows, atoms] = ops_by_kind[(*row)->value_type];
      ++rows;
      // A row can stand for several atoms: one with a length of 5 counts as 1 row and 5 atoms.
      atoms += (*row)->len;
    }
  }
};

// One table's blocks as stored against their plain size, and its entries'
// key and value bytes; `visit` sees every entry.
template <class Visit>
void print_table(const char* name, std::span<const std::uint8_t> section, Visit&& visit) {
  auto table = SsTable::import_all_with(support::SharedBytes::copy_of(section), false);
  if (!table) {
    std::printf("sections %s: unreadable table\n", name);
    return;
  }
  std::size_t plain = 0, lz4_blocks = 0;
  for (std::size_t i = 0; i < (*table)->block_count(); ++i) {
    auto block = (*table)->read_block(i);
    // A skipped block is missing from the plain size and the LZ4 count, yet still part of the
    // printed block count.
    if (!block) continue;
    plain += (*block)->data_len();
    if ((*table)->meta()[i].compression_type == vesk_kv_store::CompressionType::LZ4) ++lz4_blocks;
  }
  std::size_t entries = 0, keys = 0, values = 0;
  auto it = SsTableIter::new_scan(*table, vesk_kv_store::Bound::unbounded(), vesk_kv_store::Bound::unbounded());
  if (it) {
    for (;;) {
      auto kv = it->next();
      if (!kv || !*kv) break;
      ++entries;
      keys += (*kv)->first.size();
      values += (*kv)->second.size();
      visit((*kv)->first, (*kv)->second);
    }
  }
  // The stored figure is the size of the whole section, not a sum over its blocks.
  std::printf("sections %s: %zu bytes stored, %zu blocks (%zu LZ4), plain data %zu bytes, %zu entries, keys %zu bytes, values %zu bytes\n",
              name, section.size(), (*table)->block_count(), lz4_blocks, plain, entries, keys, values);
}

}  // namespace

void print_snapshot_sections(std::span<const std::uint8_t> blob) {
  auto parsed = parse_header_and_body(blob);
  if (!parsed || parsed->mode != EncodeMode::FastSnapshot) {
    std::printf("sections: not a snapshot\n");
    return;
  }
  std::span<const std::uint8_t> rest = parsed->body;
  std::span<const std::uint8_t> sections[3];
  for (auto& s : sections) {
    // The first test guards both the four-byte read and the unsigned subtraction, which would wrap
    // on a shorter rest. With 10 bytes left and a prefix of 7, 6 < 7 reports the section as cut
    // short.
    if (rest.size() < 4 || rest.size() - 4 < u32_le(rest.data())) {
      std::printf("sections: cut short\n");
      return;
    }
    s = rest.subspan(4, u32_le(rest.data()));
    rest = rest.subspan(4 + s.size());
  }
  // The 12 is the three four-byte length prefixes.
  std::printf("sections header and lengths: %zu bytes\n", kBlobHeaderLen + 12);
  BlockSums sums;
  std::size_t version_keys = 0;
  print_table("op log", sections[0], [&](const support::SharedBytes& key, const support::SharedBytes& value) {
    // Key length alone tells the entries apart: values under 12-byte keys are taken as change
    // blocks, and the others add their value size to the version figure.
    if (key.size() == 12)
      sums.add(value.span());
    else
      version_keys += value.size();
  });
  std::printf("sections op log: %zu change blocks, %zu changes, envelopes %zu bytes, version keys %zu bytes\n",
              sums.blocks, sums.changes, sums.envelope, version_keys);
  for (const auto& [name, n] : sums.by_section) std::printf("sections op log block %s: %zu bytes\n", name.c_str(), n);
  static constexpr const char* kOpColumns[] = {"container index", "prop", "value kind", "length"};
  static constexpr const char* kDeleteColumns[] = {"peer index", "counter", "length"};
  // The column index comes from the blob and can run past the names, so it is tested before the
  // lookup; index 4 prints as "extra".
  for (const auto& [i, n] : sums.op_columns)
    std::printf("sections op log ops column %s: %zu bytes\n", i < 4 ? kOpColumns[i] : "extra", n);
  for (const auto& [i, n] : sums.delete_columns)
    std::printf("sections op log delete starts column %s: %zu bytes\n", i < 3 ? kDeleteColumns[i] : "extra", n);
  for (const auto& [kind, n] : sums.ops_by_kind)
    std::printf("sections op log ops of value kind %d: %zu rows, %zu atoms\n", kind, n.first, n.second);
  // A lone 'E' stands for an absent state and must be caught before the section is read as a
  // table.
  if (sections[1].size() == 1 && sections[1][0] == 'E')
    std::printf("sections state: none (E)\n");
  else
    print_table("state", sections[1], [](const support::SharedBytes& key, const support::SharedBytes& value) {
      std::printf("sections state entry of %zu key bytes: %zu bytes\n", key.size(), value.size());
    });
  std::printf("sections shallow root: %zu bytes\n", sections[2].size());
}

}  // namespace vesk_internal
