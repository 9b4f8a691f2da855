// The per-blob commands of the store, run by the blob's entity actor: the
// Bao export of chosen chunk ranges, the export of byte ranges, the import
// of a stream of verified Bao items, the observation of the blob's
// bitfield, the export to a path and the finishing of an import. Each
// `*_op` function wraps one request as an entity manager operation: run
// with the blob's state it performs the command; refused (busy or dead
// entity) it answers the request's channel with the error. All results
// travel on the request's own channels.
//
// Thread-safety: an operation runs inside its blob's entity actor on the
// store's runtime; the operations of one blob interleave at their waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "varrow-blobs/api/proto/command.h"
#include "varrow-blobs/store/fs/entity_state.h"
#include "varrow-blobs/util/temp_tag.h"

namespace varrow_blobs::store::fs {

using entity_actor::State;

boost::asio::awaitable<void> export_bao(State state, api::proto::ExportBaoRequest req);
boost::asio::awaitable<void> export_ranges(State state, api::proto::ExportRangesRequest req);
boost::asio::awaitable<void> import_bao(State state, api::proto::ImportBaoRequest req);
boost::asio::awaitable<void> observe(State state, api::proto::ObserveRequest req);
boost::asio::awaitable<void> export_path_op_body(State state, api::proto::ExportPathRequest req);
boost::asio::awaitable<void> finish_import(State state, FinishImport msg,
                                           varrow_blobs::util::temp_tag::TempTag tag);

Operation export_bao_op(api::proto::ExportBaoRequest req);
Operation export_ranges_op(api::proto::ExportRangesRequest req);
Operation import_bao_op(api::proto::ImportBaoRequest req);
Operation observe_op(api::proto::ObserveRequest req);
Operation export_path_op(api::proto::ExportPathRequest req);
Operation finish_import_op(FinishImport msg, varrow_blobs::util::temp_tag::TempTag tag);

// The error a refused command reports: resource busy without a text, or
// "entity is dead".
support::Error refusal_error(const SpawnArg& reason);

}  // namespace varrow_blobs::store::fs
