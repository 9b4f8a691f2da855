/*
 * Puts a hashed import in its final place and records it as complete. Data and outboard each
 * become a location: bytes in memory go inline into the entry, a temporary file is renamed to a
 * path derived from the hash, and an external file is named by its path. If something was renamed,
 * the data folder is flushed; then the files are opened at their final paths to build the storage
 * for ctx.complete, and the entry is written last. A failure before that step returns without
 * touching the entry.
 */
#include "varrow-blobs/store/fs/finish_import.h"

#include "support/io_error.h"
#include "support/log.h"
#include "varrow-blobs/store/fs/util.h"
#include "varrow-blobs/store/fs/workers.h"

namespace varrow_blobs::store::fs {

namespace {
constexpr std::string_view kTarget = "varrow_blobs::store::fs::finish_import";
}

boost::asio::awaitable<support::Status> finish_import_impl(FinishContext ctx, import::ImportEntry entry) {
  const auto& opts = *ctx.options;
  const Hash& hash = entry.hash;
  // A delete of this hash still waiting for its commit must not remove
  // what is about to be put in place.
  ctx.protect.protect(hash, {BaoFilePart::Data, BaoFilePart::Outboard});

  meta::DataLocation data_loc;
  auto& src = entry.source.get();
  if (auto* mem = std::get_if<import::MemorySource>(&src)) {
    data_loc = meta::DataLocation::inline_data(mem->bytes);
  } else if (auto* ext = std::get_if<import::ExternalSource>(&src)) {
    data_loc = meta::DataLocation::external({ext->path.string()}, ext->size);
    ext->file.close();
  } else {
    auto& tmp = std::get<import::TempFileSource>(src);
    // Closed before the rename; the handle that goes into the storage is opened from the final
    // path further down.
    tmp.file.close();
    const auto target = opts.path.data_file(hash);
    QIV_TRACE(kTarget, "moving temp file to owned data location: {} -> {}", tmp.path.debug(), target.string());
    if (auto moved = std::move(tmp.path).persist(target); !moved) {
      QIV_ERROR(kTarget, "failed to move temp file to owned data location {}: {}", target.string(), moved.error());
      // Whatever is at the owned place is not this import's data.
      co_return moved;
    }
    // Only tmp.path was moved from, so tmp.size can still be read.
    data_loc = meta::DataLocation::owned(tmp.size);
  }

  meta::OutboardLocation ob_loc;
  if (auto* mem = std::get_if<support::SharedBytes>(&entry.outboard)) {
    // An empty outboard, as for a blob of 16384 bytes, is recorded as not needed rather than as
    // inline data of length zero.
    ob_loc = mem->empty() ? meta::OutboardLocation::not_needed() : meta::OutboardLocation::inline_outboard(*mem);
  } else {
    auto& tmp = std::get<import::TempPath>(entry.outboard);
    const auto target = opts.path.outboard_file(hash);
    QIV_TRACE(kTarget, "moving temp file to owned outboard location: {} -> {}", tmp.debug(), target.string());
    if (auto moved = std::move(tmp).persist(target); !moved) {
      QIV_ERROR(kTarget, "failed to move temp file to owned outboard location {}: {}", target.string(),
                moved.error());
      co_return moved;
    }
    ob_loc = meta::OutboardLocation::owned();
  }

  // The renames reach the device before the entry that relies on them.
  const bool owned = data_loc.kind == meta::DataLocation::Kind::Owned || ob_loc.kind == meta::OutboardLocation::Kind::Owned;
  // Either file alone is reason enough: an external import whose outboard came from a temporary
  // file also takes this branch, while one with an inline outboard renamed nothing and skips it.
  if (owned) {
    QIV_CO_TRY_VOID(co_await off_thread(
        ctx.workers,
        [](const std::filesystem::path& dir) -> support::Result<std::monostate> {
          QIV_TRY_VOID(util::sync_dir(dir));
          return std::monostate{};
        },
        opts.path.data_path));
  }

  bao_file::CompleteStorage storage;
  switch (data_loc.kind) {
    case meta::DataLocation::Kind::Inline:
      storage.data = data_loc.payload;
      break;
    case meta::DataLocation::Kind::Owned: {
      QIV_CO_TRY(File f, File::open_read(opts.path.data_file(hash)));
      storage.data = bao_file::FileAndSize{std::move(f), data_loc.size};
      break;
    }
    case meta::DataLocation::Kind::External: {
      // Guards front() against an empty list; the list built above holds one path.
      if (data_loc.paths.empty()) co_return support::fail(support::io_error(support::IoKind::Other, "no external data path"));
      QIV_CO_TRY(File f, File::open_read(data_loc.paths.front()));
      storage.data = bao_file::FileAndSize{std::move(f), data_loc.size};
      break;
    }
  }
  switch (ob_loc.kind) {
    case meta::OutboardLocation::Kind::Inline:
      storage.outboard = ob_loc.payload;
      break;
    case meta::OutboardLocation::Kind::NotNeeded:
      storage.outboard = support::SharedBytes();
      break;
    case meta::OutboardLocation::Kind::Owned: {
      QIV_CO_TRY(File f, File::open_read(opts.path.outboard_file(hash)));
      storage.outboard = std::move(f);
      break;
    }
  }
  // The callback may be empty, and the storage is then dropped here with its open files.
  if (ctx.complete) ctx.complete(std::move(storage));

  // Named first: a temporary inside the co_await is not safe on every compiler.
  meta::EntryState complete = meta::EntryState::complete(std::move(data_loc), std::move(ob_loc));
  // data_loc and ob_loc were moved into the entry, so the storage had to be built from them before
  // this point.
  co_return co_await ctx.db.update_await(hash, std::move(complete));
}

}  // namespace varrow_blobs::store::fs
