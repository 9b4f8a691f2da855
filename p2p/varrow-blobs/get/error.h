// Errors of the asking side of the blob protocol: one type per step of the
// getter (module get::fsm) and GetError (module get::error), the error of a
// whole fetch, which stands transparently for the step error it wraps.
//
// Each type is an enum of fixed texts carried as the code of a
// support::Error link; a variant with a source has it as its cause (plain
// variants print "text: source"; transparent ones print as the source).
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <system_error>

#include "support/error.h"
#include "varrow-blobs/bao/tree.h"

namespace varrow_blobs::get {

namespace fsm {

enum class InitialNextError { Open = 1 };                               // "open: " + source
enum class ConnectedNextError { RecordSer = 1, RequestTooBig, Write };  // "record: ", "request too big", "write: "
enum class AtBlobHeaderNextError { NotFound = 1, Read };                // "not found", "io: " + source
enum class DecodeError {
  ChunkNotFound = 1,   // "not found"
  ParentNotFound,      // "parent not found " + node
  LeafNotFound,        // "chunk not found " + chunk
  ParentHashMismatch,  // "parent hash mismatch: " + node
  LeafHashMismatch,    // "leaf hash mismatch: " + chunk
  Read,                // "read: " + source
  Write,               // "io: " + source
};
enum class AtClosingNextError { Read = 1 };  // transparent

const std::error_category& initial_next_category();
const std::error_category& connected_next_category();
const std::error_category& at_blob_header_next_category();
const std::error_category& decode_category();
const std::error_category& at_closing_next_category();

inline std::error_code make_error_code(InitialNextError e) { return {static_cast<int>(e), initial_next_category()}; }
inline std::error_code make_error_code(ConnectedNextError e) { return {static_cast<int>(e), connected_next_category()}; }
inline std::error_code make_error_code(AtBlobHeaderNextError e) {
  return {static_cast<int>(e), at_blob_header_next_category()};
}
inline std::error_code make_error_code(DecodeError e) { return {static_cast<int>(e), decode_category()}; }
inline std::error_code make_error_code(AtClosingNextError e) { return {static_cast<int>(e), at_closing_next_category()}; }

// A variant without fields.
support::Error make(InitialNextError e, support::Error source);
support::Error make(ConnectedNextError e);
support::Error make(ConnectedNextError e, support::Error source);
support::Error make(AtBlobHeaderNextError e);
support::Error make(AtBlobHeaderNextError e, support::Error source);
support::Error make(DecodeError e);  // ChunkNotFound
support::Error make(DecodeError e, bao::TreeNode node);
support::Error make(DecodeError e, std::uint64_t chunk);
support::Error make(DecodeError e, support::Error source);
support::Error make(AtClosingNextError e, support::Error source);

// The verified-stream decoder's failure as a DecodeError: its not-found and
// mismatch errors keep their node or chunk; any other (I/O) failure is Read.
support::Error from_bao(support::Error e);

}  // namespace fsm

namespace error {

enum class GetError {
  InitialNext = 1,   // transparent
  ConnectedNext,     // transparent
  AtBlobHeaderNext,  // transparent
  Decode,            // transparent
  ChannelSend,       // transparent
  AtClosingNext,     // transparent
  LocalFailure,      // "local failure" + source
  BadRequest,        // "bad request" + source
};
const std::error_category& get_error_category();
inline std::error_code make_error_code(GetError e) { return {static_cast<int>(e), get_error_category()}; }

// A step error wrapped in the GetError variant of its step.
support::Error from_step(support::Error step);
support::Error make(GetError e, support::Error source);

}  // namespace error

}  // namespace varrow_blobs::get

template <>
struct std::is_error_code_enum<varrow_blobs::get::fsm::InitialNextError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::get::fsm::ConnectedNextError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::get::fsm::AtBlobHeaderNextError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::get::fsm::DecodeError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::get::fsm::AtClosingNextError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::get::error::GetError> : std::true_type {};
