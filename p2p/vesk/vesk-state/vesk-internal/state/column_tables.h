// Framing of the columnar tables inside container snapshots: a table is a
// LEB128 column count and each column as a LEB128 byte length and its bytes.
// Readers take every declared column (so that what follows the table is
// found even when a writer added columns) and hand out the first ones a row
// type needs, to be read lazily row by row: a column of runs cannot make a
// reader hold more rows than the other columns' bytes carry. Pure helpers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "strevel/columnar.h"
#include "support/record/record.h"

namespace vesk_internal::state {

// The first K columns of the table at the cursor; fewer than K fail.
template <std::size_t K>
strevel::ColumnarResult<std::array<std::span<const std::uint8_t>, K>> read_table_columns(
    support::record::Reader& r) {
  auto n = r.seq_len(1);
  if (!n) return std::unexpected(strevel::ColumnarError::from_record(n.error()));
  if (*n < K)
    return std::unexpected(
        strevel::ColumnarError::Serialize(strevel::SerdeKind::DeserializeCustom));
  std::array<std::span<const std::uint8_t>, K> out{};
  for (std::size_t i = 0; i < *n; ++i) {
    auto b = r.bytes();
    if (!b) return std::unexpected(strevel::ColumnarError::from_record(b.error()));
    if (i < K) out[i] = *b;
  }
  return out;
}

// The lazy row reader of a table at the cursor.
template <class Row>
strevel::ColumnarResult<strevel::TableIter<Row>> read_table(support::record::Reader& r) {
  auto cols = read_table_columns<strevel::detail::ColumnsOf<Row>::count>(r);
  if (!cols) return std::unexpected(std::move(cols).error());
  return strevel::TableIter<Row>(*cols);
}

}  // namespace vesk_internal::state
