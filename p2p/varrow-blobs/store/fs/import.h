// The staging side of imports: the owner of a temporary file's path, where
// the staged data of an import lies, the finished import entry, and the
// computation of a staged blob's root hash and outboard in one pass.
//
// Values are owned by one import task at a time and handed on by move; a
// TempPath removes its file when dropped unless the file was persisted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "support/async/channel.h"
#include "support/error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/api/proto/progress.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/file.h"
#include "varrow-blobs/store/fs/options.h"
#include "varrow-blobs/util/temp_tag.h"

namespace varrow_blobs::store::fs::import {

using api::proto::AddProgressItem;
using api::proto::Scope;

class TempPath {
 public:
  explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
  TempPath(TempPath&& o) noexcept : path_(std::exchange(o.path_, std::nullopt)) {}
  TempPath& operator=(TempPath&& o) noexcept;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath();

  // Renames the file to `target`; the file is removed when that fails.
  support::Status persist(const std::filesystem::path& target) &&;
  // Write only, created, truncated.
  support::Result<File> create() const;
  support::Result<File> open_read() const;
  const std::filesystem::path& path() const;
  // The path's text, empty once persisted (safe in diagnostics).
  std::string display() const { return path_ ? path_->string() : std::string(); }
  // `TempPath(Some("/x/y.temp"))`, or `TempPath(None)` once persisted.
  std::string debug() const;

 private:
  std::optional<std::filesystem::path> path_;
};

struct TempFileSource {
  TempPath path;
  File file;
  std::uint64_t size;
};
struct ExternalSource {
  std::filesystem::path path;
  File file;
  std::uint64_t size;
};
struct MemorySource {
  support::SharedBytes bytes;
};

class ImportSource {
 public:
  using Variant = std::variant<TempFileSource, ExternalSource, MemorySource>;
  ImportSource(Variant v) : v_(std::move(v)) {}
  std::uint64_t size() const;
  // "TempFile(/x/y.temp)", "External(/a/b)", "Memory(123)".
  std::string fmt_short() const;
  Variant& get() { return v_; }
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using OutboardMemOrTemp = std::variant<support::SharedBytes, TempPath>;

struct ImportEntry {
  Hash hash;
  BlobFormat format;
  Scope scope;
  ImportSource source;
  OutboardMemOrTemp outboard;
  std::string debug() const;
};

// Root hash and outboard of the staged data in one sequential pass, the
// outboard in memory when it is within the inline limit, else in a fresh
// temporary file. Offers one OutboardProgress item per chunk group without
// waiting; a receiver that is gone ends the pass with broken pipe. The
// files the store will own (a staged temporary data file, the outboard
// file) are flushed to the device before it returns, so that a blob
// reported done is on disk. On failure the source and any outboard file are
// dropped (and deleted). Blocking: run it off the store's thread.
support::Result<ImportEntry> compute_outboard(ImportSource source, BlobFormat format, Scope scope,
                                              const options::Options& options,
                                              support::async::Sender<AddProgressItem>& progress);

// Copies exactly `size` bytes of `source` into a new file at `target` and
// computes root hash and outboard in the same pass: every byte is read
// once. Offers CopyProgress with each 1 MiB block's start offset; a source
// shorter than `size` fails with an unexpected end of file. Both files the
// store will own are flushed before it returns; on failure they are
// deleted. Blocking: run it off the store's thread.
support::Result<ImportEntry> copy_and_compute_outboard(const File& source, std::uint64_t size, TempPath target,
                                                       BlobFormat format, Scope scope,
                                                       const options::Options& options,
                                                       support::async::Sender<AddProgressItem>& progress);

}  // namespace varrow_blobs::store::fs::import
