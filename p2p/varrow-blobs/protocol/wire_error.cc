/*
 * Supplies the error category behind WireError, one object shared by all callers.
 */
#include "varrow-blobs/protocol/wire_error.h"

#include <array>

#include "varrow-blobs/util/error_category.h"

namespace varrow_blobs::protocol {

namespace {
// Keep these in the order of the WireError values, which start at 1.
constexpr std::array<std::string_view, 3> kWire = {"invalid range spec", "invalid range spec seq",
                                                   "invalid chunk ranges"};
}

const std::error_category& wire_category() {
  static const util::TableCategory c("wire", kWire);
  return c;
}

}  // namespace varrow_blobs::protocol
