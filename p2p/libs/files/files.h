// Shared files: what a person shares between devices, kept in the node's
// blob store. A shared item is a collection (a hash sequence whose first
// blob holds the entry names, the others the entries' contents) kept alive
// and listed by a persistent tag "qiv/" + the collection's hash in 64
// lower-case hex digits, whose value is that hash in the hash-sequence
// format. `Files` owns that convention: adding bytes, files and folders,
// listing, reading and testing what is complete, exporting into a folder,
// fetching from another device, and answering other devices' blob requests
// with the blob protocol's handler over the same store.
//
// Files keeps no state beyond the store (everything lives in its tags and
// blobs and survives restarts) and takes no lock: every operation may run on
// any task at the same time as others, the store applying each request
// atomically. Temporary tags taken while adding protect the new blobs until
// the persistent tag exists; they are let go when the operation ends,
// whatever its outcome. File-system walks and checks run on a thread of
// the object's own, never on the caller's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/shared_bytes.h"
#include "varrow-blobs/api/store.h"
#include "varrow-blobs/get/fsm.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/provider/net_protocol.h"
#include "varrow-blobs/store/fs/options.h"
#include "varrow-blobs/util/temp_tag.h"
#include "varrow/endpoint/connection.h"

namespace qiv_p2p_files {

template <class T>
using Task = boost::asio::awaitable<T>;
using varrow_blobs::Hash;
using varrow_blobs::util::temp_tag::TempTag;

// One entry of a collection: its name ("/" separates folders) and the hash
// of its content.
using Entry = std::pair<std::string, Hash>;

// The tag that keeps a shared collection: "qiv/" + its hash in hex.
std::string tag_name(const Hash& collection);

// The settings of the node's store in `folder` (see Files::open).
varrow_blobs::store::fs::options::Options store_options(const std::filesystem::path& folder);

// A collection made from files and not tagged yet: its temporary tag, the
// temporary tags of its imported files (held until the tag is set), the
// item's name, the files' total size and their number.
struct Added {
  TempTag collection;
  std::vector<TempTag> parts;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  // Paths left out, each with why ("… (a name that isn't UTF-8)").
  std::vector<std::string> not_kept;
};

class Files {
 public:
  // The node's store in `folder` (made with its parents): the database
  // "blobs.db", the folders "data" and "temp", blobs and outboards up to
  // 16384 bytes kept in the database, read batches of 10000 commands or
  // 1 s, write batches of 1000 commands or 500 ms, no garbage collection,
  // no volume flush on open; on a runtime of its own. Errors: the folder's
  // error unchanged, the store's under "can't open the file store in
  // {folder}". `limits`: what one peer may hold of the provider.
  static Task<support::Result<std::shared_ptr<Files>>> open(const std::filesystem::path& folder,
                                                            varrow_blobs::provider::Limits limits = {});
  // Over a store that is already running.
  explicit Files(varrow_blobs::api::Store store, varrow_blobs::provider::Limits limits = {});
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  const varrow_blobs::api::Store& store() const { return store_; }
  const varrow_blobs::net_protocol::BlobsProtocol& protocol() const { return protocol_; }

  // Adds `content` as a one-entry collection named by the last component
  // of safe(`name`), or "file" when that refuses it, and tags it. The
  // summary record {"files": 1, "hash", "name", "size"}. Errors: the
  // store's.
  Task<support::Result<nlohmann::json>> add_bytes(std::vector<std::uint8_t> content,
                                                  std::string_view name) const;
  // Stores the collection of `entries` (whose blobs the caller keeps alive
  // until this returns) and tags it; the summary record {"files": files,
  // "hash", "name": name, "size": size}. Errors: the store's.
  Task<support::Result<nlohmann::json>> finish(std::string name, std::vector<Entry> entries,
                                               std::uint64_t size, std::uint64_t files) const;
  // Tags a collection made by `add`, then lets its temporary tags go; the
  // summary record, with "not_kept" (Added::not_kept) when paths were left
  // out. Errors: the tag request's.
  Task<support::Result<nlohmann::json>> finish(Added added) const;

  // The file or folder at `path` (canonical, relative to the working
  // folder) as a collection: a file is one entry named by its name; a
  // folder gives every regular file below it, hidden names and links
  // skipped, named "folder/sub/file" and sorted by name. Imports copy the
  // files one after another. Errors: the resolving error under "no file or
  // folder {path}", "not a file or a folder" for the root, "{canonical} has
  // no files", a listing or import error.
  Task<support::Result<Added>> add(std::string_view path) const;

  // Every shared collection, in tag order: {"files": its entry count,
  // "hash", "name": its first entry's name up to the first "/"}. A tagged
  // collection that does not load is left out. Errors: the tag listing's.
  Task<support::Result<nlohmann::json>> all() const;
  // A collection's entries in order. Errors: "invalid hash sequence",
  // "empty hash seq", "names and links length mismatch", a decoding error,
  // the store's read error for a blob not complete here.
  Task<support::Result<std::vector<Entry>>> list(const Hash& collection) const;
  // The first entry named `name` (the first entry for an empty name) and
  // its whole content. Errors: list's, "no such file in it", the export's.
  Task<support::Result<std::pair<std::string, support::SharedBytes>>> bytes(
      const Hash& collection, std::string_view name) const;
  // Whether the collection and every blob it names are complete here; any
  // failure on the way is false.
  Task<bool> has(const Hash& collection) const;

  // Saves the collection into `folder` under a free name for its top item
  // (the first entry's first component), each entry below it at its
  // cleaned name; gives the saved item's path, which holds all of it from
  // the moment it exists. Errors: list's, "an empty collection", "a name
  // that isn't safe" (the first entry), "a name that isn't safe: {quoted
  // name}", folder creation and export errors (nothing stays).
  Task<support::Result<std::filesystem::path>> export_(const Hash& collection,
                                                       const std::filesystem::path& folder) const;

  // Tags a collection held here, as a fetch does, so that it is listed as
  // shared (a tag already there stays as it is). Errors: the tag request's.
  Task<support::Status> tag(const Hash& collection) const;

  // Brings what is missing of the collection from the peer behind
  // `connection` (one request for exactly the absent ranges, every blob
  // verified) and tags it, so that it is listed as shared here too. The
  // fetch's payload bytes received. A fetch that fails drops what it left
  // partial here that no tag keeps (the store runs without a collector, so
  // nothing else would). Errors: the fetch's, the tag's.
  Task<support::Result<std::uint64_t>> fetch(
      std::shared_ptr<varrow_blobs::get::GetStreamPair> connection, const Hash& collection) const;

  // Serves another device's blob requests on `connection` until it ends.
  Task<void> answer(varrow::endpoint::Connection connection) const;

 private:
  // Runs `fn(args...)` on the walks' thread (as support::async::on_pool).
  template <class Fn, class... Args>
  auto off_thread(Fn fn, Args&&... args) const;
  // Deletes the blobs of the collection that are partial here and that no
  // tag, temporary tag or tagged collection keeps; best effort.
  Task<void> drop_partial(const Hash& collection) const;
  Task<support::Status> export_entry(const Hash& blob, const std::filesystem::path& target) const;
  // Writes every entry into `part` (the claimed top file or folder) and
  // flushes the folders written.
  Task<support::Status> export_into(const std::vector<Entry>& entries,
                                    const std::filesystem::path& part) const;

  varrow_blobs::api::Store store_;
  varrow_blobs::net_protocol::BlobsProtocol protocol_;
  // The file-system walks, checks and folder creations.
  std::unique_ptr<boost::asio::thread_pool> walks_;
};

}  // namespace qiv_p2p_files
