// Errors of the answering side of the blob protocol: the request handlers'
// errors (module provider) and ProgressError (module provider::events), the
// failure of an event or of an event sink's verdict, with the application
// code the provider aborts a refused request's stream with.
//
// Enums of fixed texts carried as the code of a support::Error link; the
// transparent variants print as their source. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <system_error>

#include "support/error.h"

namespace varrow_blobs::provider {

enum class HandleGetError { ExportBao = 1, InvalidHashSeq, InvalidOffset };  // transparent, "Invalid hash sequence", "Invalid offset"
enum class HandleGetManyError { ExportBao = 1 };                              // transparent
enum class HandlePushError { ExportBao = 1, InvalidHashSeq, Request };        // transparent, "Invalid hash sequence", transparent
enum class HandleObserveError { ObserveStreamClosed = 1, RemoteClosed };      // "observe stream closed", transparent

const std::error_category& handle_get_category();
const std::error_category& handle_get_many_category();
const std::error_category& handle_push_category();
const std::error_category& handle_observe_category();
inline std::error_code make_error_code(HandleGetError e) { return {static_cast<int>(e), handle_get_category()}; }
inline std::error_code make_error_code(HandleGetManyError e) { return {static_cast<int>(e), handle_get_many_category()}; }
inline std::error_code make_error_code(HandlePushError e) { return {static_cast<int>(e), handle_push_category()}; }
inline std::error_code make_error_code(HandleObserveError e) { return {static_cast<int>(e), handle_observe_category()}; }

// A transparent variant over its source.
support::Error wrap(HandleGetError e, support::Error source);
support::Error wrap(HandleGetManyError e, support::Error source);
support::Error wrap(HandlePushError e, support::Error source);
// An I/O error on the observe stream: RemoteClosed.
support::Error remote_closed(support::Error io);

// A failed read of a hash sequence's entry (a LazyHashSeqError) as the
// push handler reports it: InvalidHashSeq, or Request over the same store
// error.
support::Error push_error_from_hash_seq(support::Error lazy);
// The get handler's form of an invalid hash sequence. (A failed store
// request becomes ExportBao once the store client's export error exists to
// carry it.)
support::Error get_error_from_invalid_hash_seq();

namespace events {

enum class ProgressError { Internal = 1, Limit, Permission };  // transparent, "limit", "permission"
const std::error_category& progress_category();
inline std::error_code make_error_code(ProgressError e) { return {static_cast<int>(e), progress_category()}; }

// The in-process RPC failure an event ran into.
support::Error internal(support::Error rpc_failure);

// The QUIC application code for a refused or failed request: 1 permission,
// 2 limit, 3 anything else. An error that carries a ProgressError anywhere
// in its chain takes that one's code.
std::uint64_t abort_code(const support::Error& e);

}  // namespace events

}  // namespace varrow_blobs::provider

template <>
struct std::is_error_code_enum<varrow_blobs::provider::HandleGetError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::provider::HandleGetManyError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::provider::HandlePushError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::provider::HandleObserveError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::provider::events::ProgressError> : std::true_type {};
