// Rejections of well-formed records whose values break the request format's
// rules (boundaries that do not increase, a range spec sequence that is not
// valid). The byte-level failures are support::record's. Pure functions.
#pragma once

#include <system_error>

#include "support/error.h"
#include "support/record/record.h"

namespace varrow_blobs {
namespace record = support::record;
}

namespace varrow_blobs::protocol {

enum class WireError {
  InvalidRangeSpec = 1,  // "invalid range spec"
  InvalidRangeSpecSeq,   // "invalid range spec seq"
  InvalidChunkRanges,    // "invalid chunk ranges"
};
const std::error_category& wire_category();
inline std::error_code make_error_code(WireError e) { return {static_cast<int>(e), wire_category()}; }

}  // namespace varrow_blobs::protocol

template <>
struct std::is_error_code_enum<varrow_blobs::protocol::WireError> : std::true_type {};
