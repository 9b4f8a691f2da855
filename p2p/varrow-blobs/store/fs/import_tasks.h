// The intake of new content: the three import tasks the store actor starts,
// one per request. Each stages the content (kept in memory, written to a
// temporary file of the store, or left where it is), reports progress on
// the request's channel, has hash and outboard computed, and hands the
// finished entry back to the store actor as a FinishImport command; a
// failure is reported as the Error item instead. Temporary files of an
// import that does not reach the blob's entity actor are deleted.
//
// Thread-safety: each task runs on its own on the store's runtime and
// shares nothing mutable with the others.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "varrow-blobs/api/proto/command.h"
#include "varrow-blobs/store/fs/task_context.h"

namespace varrow_blobs::store::fs::import {

boost::asio::awaitable<void> import_bytes(api::proto::ImportBytesRequest req,
                                          std::shared_ptr<const TaskContext> ctx);
boost::asio::awaitable<void> import_byte_stream(api::proto::ImportByteStreamRequest req,
                                                std::shared_ptr<const TaskContext> ctx);
boost::asio::awaitable<void> import_path(api::proto::ImportPathRequest req,
                                         std::shared_ptr<const TaskContext> ctx);

}  // namespace varrow_blobs::store::fs::import
