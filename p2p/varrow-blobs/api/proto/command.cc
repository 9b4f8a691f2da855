/*
 * Renders a store command as one line of text for tracing. The public function hands the variant
 * to a visitor with one overload per request kind, and each returns the request's name, some with
 * selected fields. Reply and item channels are not printed, and the command is only read, so it
 * can still be sent afterwards.
 */
#include "varrow-blobs/api/proto/command.h"

#include <fmt/format.h>

namespace varrow_blobs::api::proto {

namespace {

// There is no catch-all overload, so std::visit stops compiling when Command gains an alternative
// that nothing here accepts.
struct Debug {
  std::string operator()(const ListRequest&) const { return "ListRequest"; }
  std::string operator()(const BatchRequest&) const { return "BatchRequest"; }
  std::string operator()(const BlobDeleteRequest& r) const {
    std::string hashes;
    // The separator is chosen while hashes still lacks this entry: two hashes a and b give "a, b",
    // and an empty list prints as [].
    for (const auto& h : r.hashes) hashes += (hashes.empty() ? "" : ", ") + h.to_hex();
    return fmt::format("BlobDeleteRequest {{ hashes: [{}], force: {} }}", hashes, r.force);
  }
  std::string operator()(const ImportBaoRequest& r) const {
    return fmt::format("ImportBaoRequest {{ hash: {}, size: {} }}", r.hash, r.size);
  }
  std::string operator()(const ExportBaoRequest& r) const {
    return fmt::format("ExportBaoRequest {{ hash: {}, ranges: {} }}", r.hash, r.ranges);
  }
  std::string operator()(const ExportRangesRequest& r) const {
    return fmt::format("ExportRangesRequest {{ hash: {}, ranges: {} }}", r.hash, r.ranges);
  }
  std::string operator()(const ObserveRequest& r) const {
    return fmt::format("ObserveRequest {{ hash: {} }}", r.hash);
  }
  std::string operator()(const BlobStatusRequest& r) const {
    return fmt::format("BlobStatusRequest {{ hash: {} }}", r.hash);
  }
  // Gives the length in place of the payload, which keeps the line short whatever the import's
  // size.
  std::string operator()(const ImportBytesRequest& r) const {
    // The format's debug is qualified because ordinary lookup would stop at this namespace's own
    // debug, which takes a Command.
    return fmt::format("ImportBytesRequest {{ data: {} bytes, format: {}, scope: {} }}",
                       r.data.size(), varrow_blobs::debug(r.format), r.scope.debug());
  }
  std::string operator()(const ImportByteStreamRequest& r) const {
    return fmt::format("ImportByteStreamRequest {{ format: {}, scope: {} }}",
                       varrow_blobs::debug(r.format), r.scope.debug());
  }
  std::string operator()(const ImportPathRequest& r) const {
    // The ? specifier quotes and escapes the path, so spaces or control characters in it can't
    // blur the line. A mode other than Copy prints as TryReference.
    return fmt::format("ImportPathRequest {{ path: {:?}, mode: {}, format: {}, scope: {} }}",
                       r.path.string(), r.mode == ImportMode::Copy ? "Copy" : "TryReference",
                       varrow_blobs::debug(r.format), r.scope.debug());
  }
  std::string operator()(const ExportPathRequest& r) const {
    return fmt::format("ExportPathRequest {{ hash: {}, mode: {}, target: {:?} }}", r.hash,
                       r.mode == ExportMode::Copy ? "Copy" : "TryReference", r.target.string());
  }
  std::string operator()(const ListTagsRequest&) const { return "ListTagsRequest"; }
  std::string operator()(const SetTagRequest& r) const {
    return fmt::format("SetTagRequest {{ value: {} }}", r.value.debug());
  }
  std::string operator()(const DeleteTagsRequest&) const { return "DeleteTagsRequest"; }
  std::string operator()(const RenameTagRequest&) const { return "RenameTagRequest"; }
  std::string operator()(const CreateTagRequest& r) const {
    return fmt::format("CreateTagRequest {{ value: {} }}", r.value.debug());
  }
  std::string operator()(const ListTempTagsRequest&) const { return "ListTempTagsRequest"; }
  std::string operator()(const CreateTempTagRequest& r) const {
    return fmt::format("CreateTempTagRequest {{ scope: {}, value: {} }}", r.scope.debug(),
                       r.value.debug());
  }
  std::string operator()(const SyncDbRequest&) const { return "SyncDbRequest"; }
  std::string operator()(const WaitIdleRequest&) const { return "WaitIdleRequest"; }
  std::string operator()(const ShutdownRequest&) const { return "ShutdownRequest"; }
  std::string operator()(const ClearProtectedRequest&) const { return "ClearProtectedRequest"; }
};

}  // namespace

std::string debug(const Command& cmd) {
  // Print before moving the command into a channel, since its fields may be emptied by the move. A
  // valueless variant makes std::visit throw std::bad_variant_access.
  return std::visit(Debug{}, cmd);
}

}  // namespace varrow_blobs::api::proto
