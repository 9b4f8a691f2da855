/*
 * Builds the errors of the provider's request handlers and of its progress events, with one
 * category for each kind. The wrap functions, remote_closed and internal attach a source error
 * beneath a handler code, and two converters produce the hash sequence errors. Calls that pair a
 * code with the wrong kind of source end the process instead of returning an error. abort_code
 * goes the other way and reduces an error to a number.
 */
#include "varrow-blobs/provider/error.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "varrow-blobs/hashseq.h"
#include "varrow-blobs/util/error_category.h"

namespace varrow_blobs::provider {

namespace {

using util::TableCategory;

constexpr std::array<std::string_view, 3> kGet = {"HandleGetError::ExportBao", "Invalid hash sequence",
                                                  "Invalid offset"};
constexpr std::array<std::string_view, 1> kGetMany = {"HandleGetManyError::ExportBao"};
constexpr std::array<std::string_view, 3> kPush = {"HandlePushError::ExportBao", "Invalid hash sequence",
                                                   "HandlePushError::Request"};
constexpr std::array<std::string_view, 2> kObserve = {"observe stream closed", "HandleObserveError::RemoteClosed"};
constexpr std::array<std::string_view, 3> kProgress = {"ProgressError::Internal", "limit", "permission"};

// For mistakes in the calling code, not for failures at run time: it prints and aborts, so callers
// have nothing to handle.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "provider error: %s\n", what);
  std::abort();
}

}  // namespace

const std::error_category& handle_get_category() {
  // Error categories compare by address, so every call must return the same object. A local static
  // is built once, on the first call, even when threads race to it.
  static const TableCategory c("HandleGetError", kGet);
  return c;
}
const std::error_category& handle_get_many_category() {
  static const TableCategory c("HandleGetManyError", kGetMany);
  return c;
}
const std::error_category& handle_push_category() {
  static const TableCategory c("HandlePushError", kPush);
  return c;
}
const std::error_category& handle_observe_category() {
  static const TableCategory c("HandleObserveError", kObserve);
  return c;
}

support::Error wrap(HandleGetError e, support::Error source) {
  if (e != HandleGetError::ExportBao) misuse("only ExportBao carries a source");
  return support::Error::transparent(e, std::move(source));
}
support::Error wrap(HandleGetManyError e, support::Error source) { return support::Error::transparent(e, std::move(source)); }
support::Error wrap(HandlePushError e, support::Error source) {
  // Excludes one code instead of allowing one, because Request takes a source here as well as
  // ExportBao.
  if (e == HandlePushError::InvalidHashSeq) misuse("InvalidHashSeq carries no source");
  return support::Error::transparent(e, std::move(source));
}
support::Error remote_closed(support::Error io) {
  return support::Error::transparent(HandleObserveError::RemoteClosed, std::move(io));
}

support::Error push_error_from_hash_seq(support::Error lazy) {
  // The lazy error itself is dropped in this case, since InvalidHashSeq carries no source; the
  // Request case below moves it in as the source.
  if (lazy.is(LazyHashSeqError::InvalidHashSeq)) return support::Error(HandlePushError::InvalidHashSeq);
  // The hash-sequence wrapper is transparent too, so the push error prints
  // as the store's request error it holds.
  if (lazy.is(LazyHashSeqError::Request)) return wrap(HandlePushError::Request, std::move(lazy));
  // Reached by an error that is neither of the two codes. The function may end without a return
  // because misuse is noreturn.
  misuse("push_error_from_hash_seq needs a LazyHashSeqError");
}

support::Error get_error_from_invalid_hash_seq() { return support::Error(HandleGetError::InvalidHashSeq); }

namespace events {

const std::error_category& progress_category() {
  static const TableCategory c("ProgressError", kProgress);
  return c;
}

support::Error internal(support::Error rpc_failure) {
  return support::Error::transparent(ProgressError::Internal, std::move(rpc_failure));
}

std::uint64_t abort_code(const support::Error& e) {
  if (const auto* link = e.find(progress_category())) {
    switch (static_cast<ProgressError>(link->code.value())) {
      // The numbers are spelled out, not cast from the enum, so reordering ProgressError leaves
      // them unchanged.
      case ProgressError::Permission: return 1;
      case ProgressError::Limit: return 2;
      case ProgressError::Internal: return 3;
    }
  }
  // An error with no progress code gets the same number as Internal, so 3 alone does not tell the
  // two apart.
  return 3;
}

}  // namespace events

}  // namespace varrow_blobs::provider
