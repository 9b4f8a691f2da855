/*
 * Logs a failed column's cause and hands back one generic error in its place, and checks a
 * record's leading field count.
 */
#include "strevel/columnar.h"
#include "support/log.h"

#include <fmt/format.h>

namespace strevel {

namespace detail {

ColumnarError column_read_failed(const ColumnarError& cause) {
  support::log::print_err("Column Deserialize Error: {}\n", cause.debug());
  return ColumnarError::Serialize(SerdeKind::DeserializeCustom);
}

}  // namespace detail

ColumnarResult<void> read_field_count(support::record::Reader& cursor, std::size_t fields) {
  auto n = cursor.usize();
  if (!n) return std::unexpected(ColumnarError::from_record(n.error()));
  // A surplus passes: with fields = 1, a count of 2 is accepted and 0 refused.
  if (*n == 0 || *n < fields) return std::unexpected(ColumnarError::Serialize(SerdeKind::DeserializeCustom));
  return {};
}

}  // namespace strevel
