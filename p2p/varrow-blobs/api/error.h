// The errors of the store client: `api::Error` (the store's own error, one
// variant Io holding an I/O error; text "Error::Io" with the I/O error as
// its cause), `RequestError` (Rpc: the in-process channel failed; Inner: the
// store answered with an api::Error) and `ExportBaoError` (producing or
// writing a verified export failed). All three are support::Error chains
// whose outer link carries the variant's code, so they keep their message
// and causes wherever they travel. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "support/error.h"
#include "support/io_error.h"

namespace varrow_blobs::api {

enum class ApiError { Io = 1 };              // "Error::Io"
enum class RequestError { Rpc = 1, Inner };  // "rpc error", "inner error"
enum class ExportBaoError {
  ExportBaoInner = 1,  // "encode error"
  Send,                // "send error"
  ExportBaoIo,         // "io error"
  ClientError,         // "client error"
  OneshotRecv,         // "oneshot recv error"
};

const std::error_category& api_error_category();
const std::error_category& request_error_category();
const std::error_category& export_bao_error_category();
inline std::error_code make_error_code(ApiError e) {
  return {static_cast<int>(e), api_error_category()};
}
inline std::error_code make_error_code(RequestError e) {
  return {static_cast<int>(e), request_error_category()};
}
inline std::error_code make_error_code(ExportBaoError e) {
  return {static_cast<int>(e), export_bao_error_category()};
}

// api::Error::io: an Io error of `kind` with `text`.
support::Error io(support::IoKind kind, std::string text);
// An Io error holding `io_error` (any I/O error chain).
support::Error from_io(support::Error io_error);

// The in-process channel's two failures.
support::Error send_error();  // "Send error": "Receiver closed"
support::Error recv_error();  // "Oneshot recv error": "Sender closed"

// RequestError variants.
support::Error rpc(support::Error channel_error);
support::Error inner(support::Error api_error);
// RequestError from an I/O error: Inner holding an Io error that holds it.
support::Error request_from_io(support::Error io_error);
// api::Error from a RequestError: Inner gives its api::Error unchanged; Rpc
// becomes Io of kind broken pipe holding the channel error. Anything else
// is taken to be an api::Error already.
support::Error to_api(support::Error request_error);
// api::Error from a channel error: Io of kind broken pipe holding it.
support::Error from_channel(support::Error channel_error);

support::Error export_bao(ExportBaoError kind, support::Error cause);
// ExportBaoError from a RequestError: its api::Error as an I/O failure.
support::Error export_bao_from_request(support::Error request_error);

// The kind of the first I/O link of a chain, wherever it sits: the kind an
// api::Error or a RequestError carries.
std::optional<support::IoKind> io_kind_of(const support::Error& e);

// The chain without its outer link (a cause on its own).
support::Error strip_outer(const support::Error& e);

}  // namespace varrow_blobs::api

template <>
struct std::is_error_code_enum<varrow_blobs::api::ApiError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::api::RequestError> : std::true_type {};
template <>
struct std::is_error_code_enum<varrow_blobs::api::ExportBaoError> : std::true_type {};
