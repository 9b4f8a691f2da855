/*
 * Builds the error that store clients see and renders any command as one line of trace text. The
 * rendering only reads the command and shows a reply channel as a fixed word at most, so it can be
 * called while the command still waits for its answer.
 */
#include "varrow-blobs/store/fs/meta/proto.h"

namespace varrow_blobs::store::fs::meta {

// The I/O error is nested as the cause, so the outer text is the same for each kind and the detail
// sits one level down.
support::Error store_error(support::IoKind kind, std::string text) {
  return support::Error("Error::Io").caused_by(support::io_error(kind, std::move(text)));
}

std::string debug(const Command& cmd) {
  // Command is a variant of variants: this visit picks the group, the inner one the request.
  return std::visit(
      [](const auto& cls) {
        // The explicit std::string return type is needed, since std::visit wants one type from all
        // alternatives and some branches return plain literals.
        return std::visit(
            [](const auto& c) -> std::string {
              using C = std::decay_t<decltype(c)>;
              // A type without a branch falls through to the last else and prints as
              // "ShutdownRequest", so a new command needs its own branch.
              if constexpr (std::is_same_v<C, Get>) return fmt::format("Get {{ hash: {}, .. }}", c.hash.to_hex());
              else if constexpr (std::is_same_v<C, Set>)
                return fmt::format("Set {{ hash: {}, state: {}, .. }}", c.hash.debug(), c.state.fmt_short());
              else if constexpr (std::is_same_v<C, Update>)
                return fmt::format("Update {{ hash: {}, state: {}, tx: {} }}", c.hash.debug(), c.state.fmt_short(),
                                   c.tx ? "Some(Sender)" : "None");
              else if constexpr (std::is_same_v<C, Dump>) return "Dump { tx: Sender }";
              else if constexpr (std::is_same_v<C, Snapshot>) return "Snapshot { tx: Sender }";
              else if constexpr (std::is_same_v<C, BlobStatusRequest>)
                return fmt::format("BlobStatusRequest {{ hash: {} }}", c.hash.debug());
              else if constexpr (std::is_same_v<C, BlobDeleteRequest>)
                return fmt::format("BlobDeleteRequest {{ hashes: {} hashes, force: {} }}", c.hashes.size(), c.force);
              else if constexpr (std::is_same_v<C, SetTagRequest>)
                return fmt::format("SetTagRequest {{ name: {}, value: {} }}", c.name.debug(), c.value.debug());
              else if constexpr (std::is_same_v<C, DeleteTagsRequest>) return "DeleteTagsRequest";
              else if constexpr (std::is_same_v<C, RenameTagRequest>)
                return fmt::format("RenameTagRequest {{ from: {}, to: {} }}", c.from.debug(), c.to.debug());
              else if constexpr (std::is_same_v<C, CreateTagRequest>)
                return fmt::format("CreateTagRequest {{ value: {} }}", c.value.debug());
              else if constexpr (std::is_same_v<C, ClearProtectedRequest>) return "ClearProtectedRequest";
              else if constexpr (std::is_same_v<C, SyncDbRequest>) return "SyncDbRequest";
              else return "ShutdownRequest";
            },
            cls);
      },
      cmd);
}

}  // namespace varrow_blobs::store::fs::meta
