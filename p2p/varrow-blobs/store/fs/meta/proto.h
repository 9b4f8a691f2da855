// The commands of the metadata actor, with their reply channels: the
// internal ones of the store engine (Get, Set, Update, Dump, Snapshot) and
// the client requests the store actor forwards unchanged (blob status and
// delete, the tag commands, sync, shutdown, clear protected), plus the items
// of the two listings. Replies of client requests that can fail carry the
// store's error (`store_error`). Values move between tasks; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/async/oneshot.h"
#include "support/error.h"
#include "support/io_error.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/meta/entry_state.h"
#include "varrow-blobs/store/fs/meta/tables.h"
#include "varrow-blobs/tag.h"

namespace varrow_blobs::store::fs::meta {

template <class T>
using Reply = support::async::OneshotSender<T>;

// The store's error as its client sees it: "Error::Io", caused by an I/O
// error of `kind` with `text`.
support::Error store_error(support::IoKind kind, std::string text);

struct BlobStatus {
  enum class Kind : std::uint8_t { NotFound, Partial, Complete };
  Kind kind = Kind::NotFound;
  std::optional<std::uint64_t> size;  // Partial: when validated; Complete: always
  bool operator==(const BlobStatus&) const = default;
};

struct BlobStatusRequest { Hash hash; Reply<BlobStatus> tx; };
struct ClearProtectedRequest { Reply<support::Status> tx; };
struct BlobDeleteRequest { std::vector<Hash> hashes; bool force = false; Reply<support::Status> tx; };
struct SetTagRequest { Tag name; HashAndFormat value; Reply<support::Status> tx; };
struct DeleteTagsRequest { std::optional<Tag> from, to; Reply<support::Result<std::uint64_t>> tx; };
struct RenameTagRequest { Tag from, to; Reply<support::Status> tx; };
struct CreateTagRequest { HashAndFormat value; Reply<support::Result<Tag>> tx; };
struct SyncDbRequest { Reply<support::Status> tx; };
struct ShutdownRequest { Reply<std::monostate> tx; };

// The entry with its inline payloads, none when the hash has no entry, or
// the actor's error.
using GetResult = support::Result<std::optional<EntryState>>;
struct Get { Hash hash; Reply<GetResult> tx; };
struct Dump { Reply<support::Status> tx; };
struct Set { Hash hash; EntryState state; Reply<support::Status> tx; };
struct Update { Hash hash; EntryState state; std::optional<Reply<support::Status>> tx; };
struct Snapshot { Reply<ReadOnlyTables> tx; };

using ReadOnlyCommand = std::variant<Get, Dump, BlobStatusRequest, ClearProtectedRequest>;
using ReadWriteCommand = std::variant<Update, Set, BlobDeleteRequest, SetTagRequest, DeleteTagsRequest,
                                      RenameTagRequest, CreateTagRequest>;
using TopLevelCommand = std::variant<SyncDbRequest, ShutdownRequest, Snapshot>;
using Command = std::variant<ReadOnlyCommand, ReadWriteCommand, TopLevelCommand>;

// Debug text for trace diagnostics.
std::string debug(const Command& cmd);

struct ListDone {};
// One blob hash, the end, or the error that ended the listing.
using ListBlobsItem = std::variant<Hash, ListDone, support::Error>;

struct TagInfo {
  Tag name;
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  bool operator==(const TagInfo&) const = default;
};
using ListTagsItem = std::variant<TagInfo, ListDone, support::Error>;

struct ListTagsRequest {
  std::optional<Tag> from, to;
  bool raw = true;
  bool hash_seq = true;
};

}  // namespace varrow_blobs::store::fs::meta
