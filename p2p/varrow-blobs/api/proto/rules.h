// The order rules of the store's progress streams: one small state machine
// per stream kind that knows the order of its items and names the first
// item that breaks it. A broken rule becomes an I/O error of kind invalid
// data, "protocol violation in <rule set>: <rule>". Plain values, one per
// stream, owned by the task that reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "varrow-blobs/api/proto/command.h"
#include "varrow-blobs/api/proto/progress.h"

namespace varrow_blobs::api::proto::rules {

enum class Violation : std::uint8_t {
  DataBeforeSize = 0,
  SizeTwice,
  DataOutOfOrder,
  DataPastSize,
  EmptyHashListed,
  EmptyHashRequested,
  BitfieldLostRanges,
  ProgressBeforeSize,
  ProgressBackwards,
  ProgressPastSize,
  DoneBeforeSize,
  CopyProgressAfterCopy,
  CopyDoneBeforeSize,
  CopyDoneAfterCopy,
  OutboardProgressBeforeSize,
};
std::string_view to_string(Violation v);

// true: the stream is complete with this item.
using Fed = std::expected<bool, Violation>;

// The protocol-violation error of `rules` (the rule set's full name).
support::Error violation_error(std::string_view rules, Violation v);

// `feed` checks and advances; `check` turns a violation into its error.
template <class Derived, class Item>
struct StreamRules {
  support::Result<bool> check(const Item& item) {
    auto r = static_cast<Derived*>(this)->feed(item);
    if (!r) return std::unexpected(violation_error(Derived::kName, r.error()));
    return *r;
  }
};

struct AddProgressRules : StreamRules<AddProgressRules, AddProgressItem> {
  static constexpr std::string_view kName = "varrow_blobs::api::proto::rules::AddProgressRules";
  std::optional<std::uint64_t> size;
  std::uint64_t copy_progress = 0;
  std::uint64_t outboard_progress = 0;
  bool copy_done = false;
  Fed feed(const AddProgressItem& item);
};

struct ExportPathRules : StreamRules<ExportPathRules, ExportProgressItem> {
  static constexpr std::string_view kName = "varrow_blobs::api::proto::rules::ExportPathRules";
  std::optional<std::uint64_t> size;
  std::uint64_t progress = 0;
  Fed feed(const ExportProgressItem& item);
};

struct ExportRangesRules : StreamRules<ExportRangesRules, ExportRangesItem> {
  static constexpr std::string_view kName = "varrow_blobs::api::proto::rules::ExportRangesRules";
  explicit ExportRangesRules(ByteRanges r) : ranges(std::move(r)) {}
  ByteRanges ranges;
  std::optional<std::uint64_t> size;
  std::uint64_t end = 0;
  std::uint64_t position = 0;
  Fed feed(const ExportRangesItem& item);
};

struct ExportBaoRules : StreamRules<ExportBaoRules, BaoItem> {
  static constexpr std::string_view kName = "varrow_blobs::api::proto::rules::ExportBaoRules";
  // The limit is the end of the requested data in bytes.
  explicit ExportBaoRules(const ChunkRanges& ranges);
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> size;
  std::uint64_t end = 0;
  std::uint64_t position = 0;
  Fed feed(const BaoItem& item);
};

struct ListBlobsRules : StreamRules<ListBlobsRules, store::fs::meta::ListBlobsItem> {
  static constexpr std::string_view kName = "varrow_blobs::api::proto::rules::ListBlobsRules";
  Fed feed(const store::fs::meta::ListBlobsItem& item);
};

}  // namespace varrow_blobs::api::proto::rules
