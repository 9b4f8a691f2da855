// The progress items of imports and of exports to a path, as the store
// sends them to the caller on the request's progress channel. Plain values;
// moved between tasks through channels.
#pragma once

#include <cstdint>
#include <variant>

#include "support/error.h"
#include "varrow-blobs/util/temp_tag.h"

namespace varrow_blobs::api::proto {

namespace add_progress {
struct CopyProgress { std::uint64_t offset; };
struct Size { std::uint64_t size; };
struct CopyDone {};
struct OutboardProgress { std::uint64_t offset; };
struct Done { util::temp_tag::TempTag tag; };
struct Error { support::Error error; };
}  // namespace add_progress
using AddProgressItem = std::variant<add_progress::CopyProgress, add_progress::Size, add_progress::CopyDone,
                                     add_progress::OutboardProgress, add_progress::Done, add_progress::Error>;

namespace export_progress {
struct Size { std::uint64_t size; };
struct CopyProgress { std::uint64_t offset; };
struct Done {};
struct Error { support::Error error; };
}  // namespace export_progress
using ExportProgressItem =
    std::variant<export_progress::Size, export_progress::CopyProgress, export_progress::Done, export_progress::Error>;

}  // namespace varrow_blobs::api::proto
